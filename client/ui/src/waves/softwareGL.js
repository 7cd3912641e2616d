// WebGL without a usable GPU (virtual machines, remote desktops, servers)
// runs on a software rasteriser, where every pixel of the ray march is CPU
// time. These names are how the common ones report themselves.
const SOFTWARE = /llvmpipe|softpipe|lavapipe|swiftshader|swrast|software|basic render|gdi generic/i;

export function isSoftwareRenderer(name) {
  return SOFTWARE.test(String(name ?? ''));
}

// caveat: the context could only be had by accepting a major performance
// caveat, which browsers report for software rendering.
export function runsInSoftware(gl, caveat) {
  if (caveat) return true;
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  return info ? isSoftwareRenderer(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : false;
}
