// How often the background draws. A GPU draws at the display's rate. A
// software rasteriser is held to a rate a background can afford, and to a
// share of the time it takes to draw a frame there, so that a slow machine
// draws fewer frames rather than giving the background a core. A window the
// user is not looking at gets less still.
const SOFTWARE_FPS = 24;
const UNFOCUSED_FPS = 8;

// Share of the wall clock a software rasteriser may spend drawing the
// background, with and without the focus. A frame costs the web view about
// one and a half times the draw's own time in CPU (the rasteriser's threads,
// the repaint after it), so these hold it near a twentieth of one core, and
// at a few thousandths without the focus, where the page's own polling and
// painting already cost more.
const SOFTWARE_SHARE = 0.03;
const UNFOCUSED_SHARE = 0.002;

// How many of the latest timings the cost of a frame is taken from.
const TIMINGS_KEPT = 8;

// Shortest time between two drawn frames, in ms; 0 leaves it to the display.
// cost: ms a frame takes to draw in software (0 when not known yet).
export function frameInterval({ software, focused, cost = 0 }) {
  const cap = !focused ? 1000 / UNFOCUSED_FPS : software ? 1000 / SOFTWARE_FPS : 0;
  if (!software) return cap;
  return Math.max(cap, cost / (focused ? SOFTWARE_SHARE : UNFOCUSED_SHARE));
}

// The cost of a frame: the quickest of the latest timings. A draw that had
// to wait for other programs' work says more about them than about the frame.
export function createFrameCost() {
  const recent = [];
  return {
    add(ms) {
      recent.push(ms);
      if (recent.length > TIMINGS_KEPT) recent.shift();
    },
    get value() {
      return recent.length > 0 ? Math.min(...recent) : 0;
    },
  };
}

// How long to wait, at `now`, before asking for the frame after one drawn at
// `drawn`; whole ms, rounded up, as timers drop fractions.
export function delayAfter(drawn, now, interval) {
  return Math.max(0, Math.ceil(drawn + interval - now));
}
