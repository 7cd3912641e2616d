import { useEffect, useRef } from 'react';
import { createLoop } from './loop.js';
import { createFrameCost, frameInterval } from './pacing.js';
import { createScene, fit, loseContext, pixelRatio } from './scene.js';

export function hexToRgb(text) {
  const m = /^#?([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(String(text));
  if (!m) return [1, 1, 1];
  return [parseInt(m[1], 16) / 255, parseInt(m[2], 16) / 255, parseInt(m[3], 16) / 255];
}

export function stepsForDetail(detail) {
  if (detail === 'low') return 40;
  if (detail === 'high') return 110;
  return 70;
}

const instances = new WeakMap();
const DISPLAY_FRAME_MS = 1000 / 60;

function applyProps(container, p) {
  const record = instances.get(container);
  if (!record) return;
  const u = record.program.uniforms;
  u.uHorizonColor.value = hexToRgb(p.horizonColor);
  u.uWaveColor.value = hexToRgb(p.waveColor);
  u.uCrestColor.value = hexToRgb(p.crestColor);
  u.uSpeed.value = p.speed;
  u.uAmplitude.value = p.amplitude;
  u.uWaveScale.value = p.waveScale;
  u.uWaveRatio.value = p.waveRatio;
  u.uSwell.value = p.swell;
  u.uTurbulence.value = p.turbulence;
  u.uTilt.value = p.tilt;
  u.uZoom.value = p.zoom;
  u.uHeight.value = p.height;
  u.uFogDepth.value = p.fogDepth;
  u.uSteps.value = stepsForDetail(p.detail);
  u.uBrightness.value = p.brightness;
  u.uOpacity.value = p.opacity;
  u.uEnableMouse.value = Boolean(p.mouseInteraction);
  u.uParallax.value = p.parallaxStrength;
  u.uGrain.value = p.grain ? 1 : 0;
  u.uGrainIntensity.value = p.grainIntensity;
  record.mouseInteraction = Boolean(p.mouseInteraction);
}

// Builds the context, program and loop inside container. Returns the tear-down,
// or null when WebGL2 or the shaders are not available: the layer then stays empty.
function setUp(container, props) {
  if (typeof window.WebGL2RenderingContext === 'undefined') return null;
  const created = createScene(container);
  if (!created) return null;
  const { scene, software } = created;
  const { renderer, program, mesh } = scene;
  const { gl, canvas } = renderer;
  canvas.style.width = '100%';
  canvas.style.height = '100%';
  canvas.style.display = 'block';
  container.appendChild(canvas);

  const record = { renderer, program, mesh, mouseInteraction: true };
  instances.set(container, record);
  applyProps(container, props);

  const u = program.uniforms;
  const ratio = pixelRatio(software);
  const resize = () => {
    fit(scene, container, ratio);
    renderer.render(mesh);
  };
  const sizeObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(resize) : null;
  sizeObserver?.observe(container);
  resize();

  const target = [0.5, 0.5];
  const mouse = u.uMouse.value;
  const onPointerMove = (e) => {
    target[0] = e.clientX / window.innerWidth;
    target[1] = 1 - e.clientY / window.innerHeight;
  };
  const onPointerLeave = () => {
    target[0] = 0.5;
    target[1] = 0.5;
  };
  window.addEventListener('pointermove', onPointerMove, { passive: true });
  window.addEventListener('pointerleave', onPointerLeave);

  const startTime = performance.now();
  let onScreen = true;
  let visible = !document.hidden;
  let focused = document.hasFocus();
  // With reduced motion the picture stays still: the resize step draws it.
  const stillness = window.matchMedia?.('(prefers-reduced-motion: reduce)');

  // The pointer is eased 5 % of the way a frame at the display's rate. In
  // software, where frames come far apart, each eases as far as the frames
  // at that rate would have since the last one.
  let lastStamp = null;
  const easing = (stamp) => {
    const elapsed = lastStamp === null ? DISPLAY_FRAME_MS : stamp - lastStamp;
    lastStamp = stamp;
    if (!software) return 0.05;
    return 1 - 0.95 ** (elapsed / DISPLAY_FRAME_MS);
  };

  const frame = (stamp) => {
    u.iTime.value = (stamp - startTime) * 0.001;
    const follow = record.mouseInteraction;
    const ease = easing(stamp);
    mouse[0] += ((follow ? target[0] : 0.5) - mouse[0]) * ease;
    mouse[1] += ((follow ? target[1] : 0.5) - mouse[1]) * ease;
    if (!software) {
      renderer.render(mesh);
      return;
    }
    // A frame has to be finished before it is shown, so waiting for it here
    // costs little and times what the rasteriser took.
    const begun = performance.now();
    renderer.render(mesh);
    gl.finish();
    cost.add(performance.now() - begun);
  };
  const cost = createFrameCost();
  const loop = createLoop(frame, () => frameInterval({ software, focused, cost: cost.value }));
  const update = () => (onScreen && visible && !stillness?.matches ? loop.start() : loop.stop());

  const screenObserver =
    typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(
          (entries) => {
            onScreen = entries[entries.length - 1].isIntersecting;
            update();
          },
          { threshold: 0 },
        )
      : null;
  screenObserver?.observe(container);
  const onVisibility = () => {
    visible = !document.hidden;
    update();
  };
  // Focus back: the frame waiting out the unfocused pace comes at once.
  const onFocus = () => {
    focused = true;
    loop.stop();
    update();
  };
  const onBlur = () => {
    focused = false;
  };
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  stillness?.addEventListener('change', update);
  update();

  return () => {
    loop.stop();
    sizeObserver?.disconnect();
    screenObserver?.disconnect();
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('blur', onBlur);
    stillness?.removeEventListener('change', update);
    window.removeEventListener('pointermove', onPointerMove);
    window.removeEventListener('pointerleave', onPointerLeave);
    instances.delete(container);
    try {
      container.removeChild(canvas);
    } catch {
      // Already detached.
    }
    loseContext(gl);
  };
}

export default function WaveBackground({
  horizonColor = '#5227FF',
  waveColor = '#FF9FFC',
  crestColor = '#FFFFFF',
  speed = 0.4,
  amplitude = 2.5,
  waveScale = 0.6,
  waveRatio = 0.9,
  swell = 35,
  turbulence = 20,
  tilt = 1.11,
  zoom = 1,
  height = 5.5,
  fogDepth = 15,
  detail = 'medium',
  brightness = 1,
  opacity = 1,
  mouseInteraction = true,
  parallaxStrength = 0.5,
  grain = true,
  grainIntensity = 0.05,
  className = '',
}) {
  const containerRef = useRef(null);
  const props = {
    horizonColor, waveColor, crestColor, speed, amplitude, waveScale, waveRatio, swell,
    turbulence, tilt, zoom, height, fogDepth, detail, brightness, opacity,
    mouseInteraction, parallaxStrength, grain, grainIntensity,
  };
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => setUp(containerRef.current, latest.current) ?? undefined, []);

  useEffect(() => {
    applyProps(containerRef.current, latest.current);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, Object.values(props));

  return <div ref={containerRef} className={className} />;
}
