// WebGL without a usable GPU (virtual machines, remote desktops, servers)
// runs on a software rasteriser, where every pixel of the ray march is CPU
// time. These names are how the common ones report themselves.
const SOFTWARE = /llvmpipe|softpipe|lavapipe|swiftshader|swrast|software|basic render|gdi generic/i;

// What browsers that hide the renderer's name report instead (WebKit says
// "Apple GPU" whatever draws).
const HIDDEN = /^(apple gpu|webkit webgl)?$/i;

// A GPU draws the ray march in a few ms per million pixels, a software
// rasteriser in a hundred or more. Below FEWEST_PIXELS a timing says nothing.
const SOFTWARE_MS_PER_MEGAPIXEL = 40;
const FEWEST_PIXELS = 10000;

export function isSoftwareRenderer(name) {
  return SOFTWARE.test(String(name ?? ''));
}

// Whether the context draws in software, as far as it says: true or false,
// or null when it hides the renderer.
export function namedSoftware(gl) {
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL) ?? '') : '';
  return HIDDEN.test(name) ? null : isSoftwareRenderer(name);
}

// Whether draw(), timed over the whole drawing buffer once the work before it
// is done, is as slow as a software rasteriser.
export function drawsSlowly(gl, draw) {
  const pixels = gl.drawingBufferWidth * gl.drawingBufferHeight;
  if (pixels < FEWEST_PIXELS) return false;
  gl.finish();
  const start = performance.now();
  draw();
  gl.finish();
  return (performance.now() - start) / (pixels / 1e6) > SOFTWARE_MS_PER_MEGAPIXEL;
}
