import { createMesh, createProgram, createRenderer, createTriangle } from './gl.js';
import { fragmentSource, vertexSource } from './shaders.js';
import { drawsSlowly, namedSoftware } from './softwareGL.js';

const contextAttributes = {
  alpha: true,
  premultipliedAlpha: true,
  antialias: false,
  depth: true,
  stencil: false,
  preserveDrawingBuffer: false,
  powerPreference: 'default',
};

// In software the background draws fewer frames than the display shows; its
// drawing buffer is kept, so the canvas still reads back as shown between them.
const softwareAttributes = { ...contextAttributes, preserveDrawingBuffer: true };

function creationUniforms() {
  return {
    iResolution: { value: [1, 1] },
    iTime: { value: 0 },
    uSpeed: { value: 0.4 },
    uAmplitude: { value: 2.5 },
    uWaveScale: { value: 0.6 },
    uWaveRatio: { value: 0.9 },
    uSwell: { value: 35 },
    uTurbulence: { value: 20 },
    uTilt: { value: 1.11 },
    uZoom: { value: 1 },
    uHeight: { value: 5.5 },
    uFogDepth: { value: 15 },
    uSteps: { value: 70 },
    uBrightness: { value: 1 },
    uOpacity: { value: 1 },
    uGrain: { value: 1 },
    uGrainIntensity: { value: 0.05 },
    uMouse: { value: [0.5, 0.5] },
    uParallax: { value: 0.5 },
    uEnableMouse: { value: true },
    uHorizonColor: { value: [1, 1, 1] },
    uWaveColor: { value: [1, 1, 1] },
    uCrestColor: { value: [1, 1, 1] },
  };
}

// The context, program and mesh; null when WebGL2 or the shaders are not
// available.
function buildScene(attributes) {
  const renderer = createRenderer(attributes);
  if (!renderer) return null;
  const { gl } = renderer;
  let program;
  try {
    program = createProgram(gl, { vertex: vertexSource, fragment: fragmentSource, uniforms: creationUniforms() });
    return { renderer, program, mesh: createMesh(gl, { geometry: createTriangle(), program }) };
  } catch {
    program?.remove();
    loseContext(gl);
    return null;
  }
}

export function loseContext(gl) {
  gl.getExtension('WEBGL_lose_context')?.loseContext();
}

// Drawing-buffer pixels per CSS pixel. In software the ray march runs on a
// buffer of half the width and height, which the page scales up to the
// canvas's full size.
export function pixelRatio(software) {
  return Math.min(window.devicePixelRatio || 1, 2) * (software ? 0.5 : 1);
}

// Sizes the drawing buffer to the container at ratio, and the shader's
// resolution to the buffer.
export function fit({ renderer, program }, container, ratio) {
  const box = container.getBoundingClientRect();
  const width = Math.max(1, Math.floor(box.width));
  const height = Math.max(1, Math.floor(box.height));
  renderer.setSize(width, height, ratio);
  const resolution = program.uniforms.iResolution.value;
  resolution[0] = renderer.gl.drawingBufferWidth;
  resolution[1] = renderer.gl.drawingBufferHeight;
}

// Whether a scene built without a performance caveat draws in software: as
// its renderer's name says, or, when the browser hides the name, as one frame
// at the container's size takes.
function drawsInSoftware(scene, container) {
  const named = namedSoftware(scene.renderer.gl);
  if (named !== null) return named;
  fit(scene, container, pixelRatio(false));
  scene.renderer.render(scene.mesh);
  return drawsSlowly(scene.renderer.gl, () => scene.renderer.render(scene.mesh));
}

// The scene for container and whether it draws in software; null when none
// can be built. A context without a major performance caveat is asked for
// first: where none can be had, the browser has only software rendering to
// offer.
export function createScene(container) {
  const fast = buildScene({ ...contextAttributes, failIfMajorPerformanceCaveat: true });
  if (fast && !drawsInSoftware(fast, container)) return { scene: fast, software: false };
  if (fast) loseContext(fast.renderer.gl);
  const scene = buildScene(softwareAttributes);
  return scene && { scene, software: true };
}
