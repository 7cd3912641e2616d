// An init script for Chromium pages: Chromium here renders WebGL in software,
// and this makes it look like a GPU to the page (contexts come without a
// performance caveat, the renderer has a hardware name), so the page draws as
// it does on one.
export function pretendGPU() {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, attributes = {}) {
    const { failIfMajorPerformanceCaveat, ...rest } = attributes;
    return getContext.call(this, type, rest);
  };
  const getParameter = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (name) {
    return name === 0x9246 ? 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11)' : getParameter.call(this, name);
  };
}
