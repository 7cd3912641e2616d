import { delayAfter } from './pacing.js';

// Calls draw(stamp) on animation frames between start and stop. When
// interval() is above 0, the next frame is asked for only after that many ms
// since the last one, so the page sleeps in between instead of waking on
// every display refresh.
export function createLoop(draw, interval) {
  let frame = 0;
  let timer = 0;
  const run = (stamp) => {
    frame = 0;
    draw(stamp);
    const wait = interval();
    if (wait <= 0) {
      frame = requestAnimationFrame(run);
      return;
    }
    timer = setTimeout(() => {
      timer = 0;
      frame = requestAnimationFrame(run);
    }, delayAfter(stamp, performance.now(), wait));
  };
  return {
    start() {
      if (frame === 0 && timer === 0) frame = requestAnimationFrame(run);
    },
    stop() {
      if (frame !== 0) cancelAnimationFrame(frame);
      if (timer !== 0) clearTimeout(timer);
      frame = 0;
      timer = 0;
    },
  };
}
