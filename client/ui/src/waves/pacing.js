// How often the background draws. A GPU draws at the display's rate; a
// software rasteriser is held to a rate a background can afford, and a window
// the user is not looking at to less still.
const SOFTWARE_FPS = 24;
const UNFOCUSED_FPS = 8;

// Shortest time between two drawn frames, in ms; 0 leaves it to the display.
export function frameInterval({ software, focused }) {
  if (!focused) return 1000 / UNFOCUSED_FPS;
  if (software) return 1000 / SOFTWARE_FPS;
  return 0;
}

// How long to wait, at `now`, before asking for the frame after one drawn at
// `drawn`; whole ms, rounded up, as timers drop fractions.
export function delayAfter(drawn, now, interval) {
  return Math.max(0, Math.ceil(drawn + interval - now));
}
