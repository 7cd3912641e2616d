import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { local, takeLocalKey } from '../src/api.js';
import { fakeFetch } from './fakeFetch.js';

const KEY = 'ab'.repeat(32);

function open(address) {
  window.history.replaceState(null, '', address);
}

describe('local API key', () => {
  beforeEach(() => {
    sessionStorage.clear();
    localStorage.clear();
  });
  afterEach(() => vi.unstubAllGlobals());

  it('is taken from the fragment once, wiped from the address and sent with every local request', async () => {
    open(`/?x=1#${KEY}`);
    expect(takeLocalKey()).toBe(KEY);
    expect(window.location.hash).toBe('');
    expect(window.location.search).toBe('?x=1');
    expect(sessionStorage.getItem('korvo_local_key')).toBe(KEY);
    expect(JSON.stringify({ ...localStorage })).not.toContain(KEY);

    const net = fakeFetch({ 'POST /local/connect': { body: { ok: true } } });
    vi.stubGlobal('fetch', net.fetch);
    await local('/local/connect', { method: 'POST', token: 't' });
    expect(net.calls[0].headers['X-Korvo-Key']).toBe(KEY);
    expect(net.calls[0].headers.Authorization).toBe('Bearer t');
  });

  it('survives a reload from session storage', () => {
    open(`/#${KEY}`);
    takeLocalKey();
    open('/');
    expect(takeLocalKey()).toBe(KEY);
  });

  it('ignores fragments that are not a key', () => {
    for (const hash of ['#', '#abc', `#${KEY}0`, `#${KEY.toUpperCase()}`, `#x${KEY.slice(1)}`]) {
      sessionStorage.clear();
      open(`/${hash}`);
      expect(takeLocalKey()).toBe('');
      expect(window.location.hash).toBe(hash === '#' ? '' : hash);
    }
  });
});
