import { vi } from 'vitest';
import { SERVICE_BASE_URL } from '../src/config.js';

// A stand-in for fetch that answers from a table keyed by "METHOD path" and
// records every request. A handler may be a reply, a function returning one,
// or a function returning a promise (to hold a reply back). A reply with
// `raw` sends that text as the body; `fail` rejects like a request that got no
// reply at all.
export function fakeFetch(routes) {
  const calls = [];
  const fetch = vi.fn(async (url, init = {}) => {
    const method = init.method || 'GET';
    const service = url.startsWith(SERVICE_BASE_URL);
    const path = service ? url.slice(SERVICE_BASE_URL.length) : url;
    const call = {
      url,
      service,
      method,
      path,
      headers: init.headers || {},
      body: init.body === undefined ? undefined : JSON.parse(init.body),
    };
    calls.push(call);
    const handler = routes[`${method} ${path}`];
    const reply = typeof handler === 'function' ? await handler(call) : handler;
    if (!reply || reply.fail) throw new TypeError('Failed to fetch');
    const text = reply.raw ?? JSON.stringify(reply.body ?? {});
    return new Response(text, { status: reply.status ?? 200 });
  });
  const to = (method, path) => calls.filter((c) => c.method === method && c.path === path);
  return { fetch, calls, to };
}

export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}
