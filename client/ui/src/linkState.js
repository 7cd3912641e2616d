import { useCallback, useEffect, useRef } from 'react';
import { local } from './api.js';

export const STATE_PERIOD_MS = 2000;

// Reads the executable's /local/state while active: every 2 s while the page
// is visible, at once when it becomes visible again, never while it is hidden.
// Each answer goes to apply. The returned function reads at once (when active
// and visible) and starts the 2 s count again from there, for a change the page
// made itself and wants to see the executable's view of without waiting.
export function useLinkState(active, apply) {
  const latest = useRef(apply);
  latest.current = apply;
  const now = useRef(() => {});
  useEffect(() => {
    if (!active) return undefined;
    let timer = null;
    // An answer that comes after the reads have stopped (a sign-out) is dropped.
    let live = true;
    const read = () => {
      local('/local/state')
        .then(({ ok, body }) => {
          if (ok && live) latest.current(body);
        })
        .catch(() => {});
    };
    const follow = () => {
      clearInterval(timer);
      timer = null;
      if (document.visibilityState === 'hidden') return;
      read();
      timer = setInterval(read, STATE_PERIOD_MS);
    };
    follow();
    now.current = follow;
    document.addEventListener('visibilitychange', follow);
    return () => {
      live = false;
      clearInterval(timer);
      now.current = () => {};
      document.removeEventListener('visibilitychange', follow);
    };
  }, [active]);
  return useCallback(() => now.current(), []);
}
