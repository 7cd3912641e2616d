import { SERVICE_BASE_URL } from './config.js';

export const TOKEN_KEY = 'korvo_token';

export function messageForStatus(status, text) {
  if (status === 409) return 'Такой email уже есть. Войдите или укажите другой.';
  const own = typeof text === 'string' ? text : '';
  if (status === 401) return own || 'Неверный email или пароль.';
  return own || 'Не вышло. Попробуйте ещё раз.';
}

// A reply body that is not a JSON object counts as an empty one.
async function readBody(response) {
  try {
    const value = JSON.parse(await response.text());
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

const ok = (status) => status >= 200 && status <= 299;
const isObject = (v) => v !== null && typeof v === 'object';

class ReplyError extends Error {}

export async function postCredentials(kind, email, password) {
  const response = await fetch(`${SERVICE_BASE_URL}/api/${kind}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  const body = await readBody(response);
  if (ok(response.status) && typeof body.token === 'string' && body.token !== '' && isObject(body.user)) {
    return { token: body.token, user: body.user };
  }
  throw new ReplyError(messageForStatus(response.status, body.error));
}

export async function fetchMe(token) {
  const response = await fetch(`${SERVICE_BASE_URL}/api/me`, {
    headers: { Authorization: `Bearer ${token}` },
  });
  const body = await readBody(response);
  if (ok(response.status) && isObject(body.user)) return body.user;
  throw new ReplyError(messageForStatus(response.status, body.error));
}

// The executable opens its page at "/#<key>": the key of its local API, drawn
// at every start. A fragment is never sent in a request, so only this page
// learns it. It is taken once, wiped from the address bar, and kept in session
// storage (never local storage) so that a reload still has it.
const LOCAL_KEY_STORE = 'korvo_local_key';
const LOCAL_KEY = /^#([0-9a-f]{64})$/;
let localKey = null;

export function takeLocalKey(win = window) {
  const match = LOCAL_KEY.exec(win.location.hash);
  if (match) {
    win.sessionStorage.setItem(LOCAL_KEY_STORE, match[1]);
    win.history.replaceState(win.history.state, '', win.location.pathname + win.location.search);
  }
  localKey = win.sessionStorage.getItem(LOCAL_KEY_STORE) ?? '';
  return localKey;
}

// Requests to the executable's loopback server, relative to the page's origin,
// each with the local API key.
// Resolves with the status and the JSON body; rejects only when no reply came.
export async function local(path, { method = 'GET', token, json } = {}) {
  if (localKey === null) takeLocalKey();
  const init = { method, headers: { 'X-Korvo-Key': localKey } };
  if (token !== undefined) init.headers.Authorization = `Bearer ${token}`;
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  const response = await fetch(path, init);
  return { status: response.status, ok: ok(response.status), body: await readBody(response) };
}
