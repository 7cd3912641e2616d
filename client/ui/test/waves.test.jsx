import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import WaveBackground, { hexToRgb, stepsForDetail } from '../src/waves/WaveBackground.jsx';
import { createFrameCost, delayAfter, frameInterval } from '../src/waves/pacing.js';
import { isSoftwareRenderer } from '../src/waves/softwareGL.js';

describe('hexToRgb', () => {
  it.each([
    ['#041018', [4 / 255, 16 / 255, 24 / 255]],
    ['7ed8ff', [126 / 255, 216 / 255, 1]],
    ['#7ED8FF', [126 / 255, 216 / 255, 1]],
    ['#000000', [0, 0, 0]],
    ['#fff', [1, 1, 1]],
    ['red', [1, 1, 1]],
    ['#12345g', [1, 1, 1]],
    ['##123456', [1, 1, 1]],
    ['#1234567', [1, 1, 1]],
    ['', [1, 1, 1]],
  ])('%j gives %j', (text, rgb) => {
    expect(hexToRgb(text)).toEqual(rgb);
  });
});

describe('stepsForDetail', () => {
  it.each([
    ['low', 40],
    ['medium', 70],
    ['high', 110],
    ['ultra', 70],
    ['', 70],
    [undefined, 70],
  ])('%j gives %i steps', (detail, steps) => {
    expect(stepsForDetail(detail)).toBe(steps);
  });
});

// A WebGL2 context that accepts every call, records uniform uploads and lets a
// test make the shader compile fail.
// renderer: what its unmasked renderer string says; null: no such string.
// drawMs: how far each draw moves the clock of slowClock.
const slowClock = { now: 0 };
function fakeGL(canvas, { compiles = true, renderer, drawMs = 0 } = {}) {
  const uniforms = {};
  const lost = { value: false };
  const gl = {
    canvas,
    get drawingBufferWidth() {
      return canvas.width;
    },
    get drawingBufferHeight() {
      return canvas.height;
    },
    getShaderParameter: () => compiles,
    getProgramParameter: () => true,
    getUniformLocation: (_, name) => name,
    getAttribLocation: () => 0,
    uniform1f: (name, v) => (uniforms[name] = v),
    uniform1i: (name, v) => (uniforms[name] = v),
    uniform2fv: (name, v) => (uniforms[name] = [...v]),
    uniform3fv: (name, v) => (uniforms[name] = [...v]),
    getExtension(name) {
      if (name === 'WEBGL_lose_context') return { loseContext: () => (lost.value = true) };
      if (name === 'WEBGL_debug_renderer_info' && renderer !== null) return { UNMASKED_RENDERER_WEBGL: 0x9246 };
      return null;
    },
    getParameter: (p) => (p === 0x9246 ? renderer : null),
    draws: 0,
    finishes: 0,
    finish() {
      gl.finishes += 1;
    },
    drawArrays() {
      gl.draws += 1;
      slowClock.now += drawMs;
    },
  };
  return { gl: new Proxy(gl, { get: (t, k) => (k in t ? t[k] : typeof k === 'string' && /^[A-Z_]+$/.test(k) ? 1 : () => null) }), uniforms, lost };
}

describe('isSoftwareRenderer', () => {
  it.each([
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['ANGLE (Mesa, llvmpipe (LLVM 15.0.6 256 bits), OpenGL 4.5)', true],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['Gallium 0.4 on softpipe', true],
    ['Software Rasterizer', true],
    ['ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0)', true],
    ['GDI Generic', true],
    ['ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)', false],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)', false],
    ['', false],
    [null, false],
  ])('%j: %s', (name, software) => {
    expect(isSoftwareRenderer(name)).toBe(software);
  });
});

describe('frame pace', () => {
  it.each([
    [{ software: false, focused: true }, 0],
    [{ software: true, focused: true }, 1000 / 24],
    [{ software: false, focused: false }, 125],
    [{ software: true, focused: false }, 125],
    // In software a frame's cost stretches the pace past the caps.
    [{ software: true, focused: true, cost: 1 }, 1000 / 24],
    [{ software: true, focused: true, cost: 20 }, 20 / 0.03],
    [{ software: true, focused: false, cost: 0.2 }, 125],
    [{ software: true, focused: false, cost: 20 }, 20 / 0.002],
    [{ software: false, focused: true, cost: 20 }, 0],
    [{ software: false, focused: false, cost: 20 }, 125],
  ])('%j: at least %f ms between frames', (state, ms) => {
    expect(frameInterval(state)).toBeCloseTo(ms, 6);
  });

  it('takes the cost of a frame from the quickest of the latest eight timings', () => {
    const cost = createFrameCost();
    expect(cost.value).toBe(0);
    cost.add(12);
    expect(cost.value).toBe(12);
    cost.add(90);
    expect(cost.value).toBe(12);
    for (let i = 0; i < 7; i += 1) cost.add(30 + i);
    expect(cost.value).toBe(30);
    cost.add(8);
    expect(cost.value).toBe(8);
  });

  it.each([
    [1000, 1010, 125, 115],
    [1000, 1125, 125, 0],
    [1000, 1300, 125, 0],
    [1000, 1000, 0, 0],
    [1000, 1000, 1000 / 24, 42],
  ])('frame at %i, now %i, interval %i: wait %i ms', (drawn, now, interval, wait) => {
    expect(delayAfter(drawn, now, interval)).toBe(wait);
  });
});

const GPU = 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)';
const LLVMPIPE = 'llvmpipe (LLVM 15.0.6, 256 bits)';

describe('WaveBackground', () => {
  let frames;
  let observers;
  let made;

  // caveat: no context is had without a major performance caveat.
  // stillness: what prefers-reduced-motion answers, no matchMedia when undefined.
  function setUpWorld({
    ratio,
    compiles = true,
    box = { width: 420, height: 760 },
    renderer = GPU,
    caveat = false,
    focused = true,
    stillness,
    drawMs,
  } = {}) {
    frames = new Map();
    observers = [];
    let next = 1;
    vi.stubGlobal('WebGL2RenderingContext', function WebGL2RenderingContext() {});
    vi.stubGlobal('devicePixelRatio', ratio);
    vi.stubGlobal('requestAnimationFrame', (cb) => {
      frames.set(next, cb);
      return next++;
    });
    vi.stubGlobal('cancelAnimationFrame', (id) => frames.delete(id));
    for (const kind of ['ResizeObserver', 'IntersectionObserver']) {
      vi.stubGlobal(
        kind,
        class {
          constructor(cb) {
            this.cb = cb;
            this.kind = kind;
            this.connected = true;
            observers.push(this);
          }
          observe() {}
          disconnect() {
            this.connected = false;
          }
        },
      );
    }
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (_, attributes) {
      if (caveat && attributes.failIfMajorPerformanceCaveat) return null;
      made = fakeGL(this, { compiles, renderer, drawMs });
      return made.gl;
    });
    vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
    if (drawMs !== undefined) vi.spyOn(performance, 'now').mockImplementation(() => slowClock.now);
    if (stillness !== undefined) {
      const query = new EventTarget();
      query.matches = stillness;
      vi.stubGlobal('matchMedia', (text) => (text === '(prefers-reduced-motion: reduce)' ? query : null));
    }
    vi.spyOn(HTMLDivElement.prototype, 'getBoundingClientRect').mockImplementation(() => box);
  }

  function runFrame(stamp) {
    const [id, cb] = [...frames][0];
    frames.delete(id);
    cb(stamp);
  }

  afterEach(() => {
    vi.useRealTimers();
    cleanup();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it('sizes the drawing buffer by the capped pixel ratio, halved in software (named or timed), at least 1 × 1', () => {
    const software = { renderer: LLVMPIPE };
    for (const [ratio, box, gl, buffer, shown] of [
      [3, { width: 420.7, height: 760.2 }, {}, [840, 1520], ['420px', '760px']],
      [undefined, { width: 420, height: 760 }, {}, [420, 760], ['420px', '760px']],
      [1, { width: 0, height: 0 }, {}, [1, 1], ['1px', '1px']],
      [1, { width: 420, height: 760 }, software, [210, 380], ['420px', '760px']],
      [1, { width: 420, height: 760 }, { renderer: null, caveat: true }, [210, 380], ['420px', '760px']],
      [1, { width: 420, height: 760 }, { renderer: null }, [420, 760], ['420px', '760px']],
      [1, { width: 420, height: 760 }, { renderer: 'Apple GPU', drawMs: 2 }, [420, 760], ['420px', '760px']],
      [1, { width: 420, height: 760 }, { renderer: 'Apple GPU', drawMs: 50 }, [210, 380], ['420px', '760px']],
      [1, { width: 420, height: 760 }, { renderer: null, drawMs: 50 }, [210, 380], ['420px', '760px']],
      [1, { width: 420, height: 760 }, { renderer: GPU, drawMs: 50 }, [420, 760], ['420px', '760px']],
      [1, { width: 40, height: 40 }, { renderer: 'Apple GPU', drawMs: 50 }, [40, 40], ['40px', '40px']],
      [2, { width: 420, height: 760 }, software, [420, 760], ['420px', '760px']],
      [1, { width: 1, height: 1 }, software, [1, 1], ['1px', '1px']],
    ]) {
      setUpWorld({ ratio, box, ...gl });
      const { container, unmount } = render(<WaveBackground />);
      const canvas = container.querySelector('canvas');
      expect([canvas.width, canvas.height]).toEqual(buffer);
      expect([canvas.style.width, canvas.style.height]).toEqual(shown);
      expect(made.uniforms.iResolution).toEqual(buffer);
      unmount();
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    }
  });

  it('asks for a context without a performance caveat first; a software one keeps its drawing buffer', () => {
    for (const [world, asked, preserved] of [
      [{}, [true], false],
      [{ renderer: null }, [true], false],
      [{ caveat: true }, [true, undefined], true],
      [{ renderer: LLVMPIPE }, [true, undefined], true],
      [{ renderer: 'Apple GPU', drawMs: 50 }, [true, undefined], true],
    ]) {
      setUpWorld({ ratio: 1, ...world });
      const getContext = vi.spyOn(HTMLCanvasElement.prototype, 'getContext');
      const { unmount } = render(<WaveBackground />);
      const calls = getContext.mock.calls;
      expect(calls.map(([type, a]) => [type, a.failIfMajorPerformanceCaveat])).toEqual(asked.map((f) => ['webgl2', f]));
      expect(calls.at(-1)[1]).toMatchObject({
        alpha: true,
        premultipliedAlpha: true,
        antialias: false,
        depth: true,
        stencil: false,
        preserveDrawingBuffer: preserved,
        powerPreference: 'default',
      });
      unmount();
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    }
  });

  it('applies props to the uniforms before the first frame and follows prop changes', () => {
    setUpWorld({ ratio: 1 });
    const { rerender } = render(<WaveBackground horizonColor="#041018" detail="high" grain={false} zoom={0} />);
    runFrame(1000);
    expect(made.uniforms.uHorizonColor).toEqual([4 / 255, 16 / 255, 24 / 255]);
    expect(made.uniforms.uWaveColor).toEqual([1, 159 / 255, 252 / 255]);
    expect(made.uniforms.uSteps).toBe(110);
    expect(made.uniforms.uGrain).toBe(0);
    expect(made.uniforms.uZoom).toBe(0);
    rerender(<WaveBackground horizonColor="red" detail="low" grain />);
    runFrame(1016);
    expect(made.uniforms.uHorizonColor).toEqual([1, 1, 1]);
    expect(made.uniforms.uSteps).toBe(40);
    expect(made.uniforms.uGrain).toBe(1);
  });

  it('smooths the pointer, and drifts back to the centre when the pointer is not followed', () => {
    setUpWorld({ ratio: 1 });
    const { rerender } = render(<WaveBackground />);
    act(() => {
      window.dispatchEvent(Object.assign(new Event('pointermove'), { clientX: window.innerWidth, clientY: 0 }));
    });
    runFrame(16);
    expect(made.uniforms.uMouse[0]).toBeCloseTo(0.525);
    expect(made.uniforms.uMouse[1]).toBeCloseTo(0.525);
    rerender(<WaveBackground mouseInteraction={false} />);
    runFrame(32);
    expect(made.uniforms.uMouse[0]).toBeCloseTo(0.525 - 0.025 * 0.05);
    expect(made.uniforms.uEnableMouse).toBe(0);
  });

  it('in software eases the pointer by the time between frames, as at the display rate', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    setUpWorld({ ratio: 1, renderer: LLVMPIPE });
    render(<WaveBackground />);
    act(() => {
      window.dispatchEvent(Object.assign(new Event('pointermove'), { clientX: window.innerWidth, clientY: 0 }));
    });
    runFrame(1000);
    expect(made.uniforms.uMouse).toEqual([expect.closeTo(0.525), expect.closeTo(0.525)]);
    vi.runOnlyPendingTimers();
    runFrame(1500);
    const eased = 1 - 0.475 * 0.95 ** 30;
    expect(made.uniforms.uMouse).toEqual([expect.closeTo(eased), expect.closeTo(eased)]);
  });

  it('requests frames only while visible and on screen, and releases everything on unmount', () => {
    setUpWorld({ ratio: 1 });
    const removed = vi.spyOn(document, 'removeEventListener');
    const { container, unmount } = render(<WaveBackground />);
    expect(frames.size).toBe(1);
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(frames.size).toBe(0);
    hidden.mockReturnValue(false);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(frames.size).toBe(1);
    const screenObserver = observers.find((o) => o.kind === 'IntersectionObserver');
    screenObserver.cb([{ isIntersecting: false }]);
    expect(frames.size).toBe(0);
    screenObserver.cb([{ isIntersecting: true }]);
    expect(frames.size).toBe(1);

    unmount();
    expect(frames.size).toBe(0);
    expect(observers.every((o) => !o.connected)).toBe(true);
    expect(removed).toHaveBeenCalledWith('visibilitychange', expect.any(Function));
    expect(container.querySelector('canvas')).toBeNull();
    expect(made.lost.value).toBe(true);
  });

  it('draws at the display rate on a GPU, 24 a second in software, 8 without focus', () => {
    for (const [gl, focused, gap] of [
      [GPU, true, 0],
      [LLVMPIPE, true, 1000 / 24],
      [GPU, false, 125],
      [LLVMPIPE, false, 125],
    ]) {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
      setUpWorld({ ratio: 1, renderer: gl, focused });
      const { unmount } = render(<WaveBackground />);
      expect(frames.size).toBe(1);
      runFrame(performance.now());
      if (gap === 0) {
        expect(frames.size).toBe(1);
      } else {
        expect(frames.size).toBe(0);
        vi.advanceTimersByTime(Math.ceil(gap) - 1);
        expect(frames.size).toBe(0);
        vi.advanceTimersByTime(1);
        expect(frames.size).toBe(1);
      }
      unmount();
      vi.useRealTimers();
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    }
  });

  it('in software waits for each frame, and spaces frames by what they took; on a GPU neither', () => {
    for (const [gl, focused, gap] of [
      [LLVMPIPE, true, 20 / 0.03],
      [LLVMPIPE, false, 20 / 0.002],
      [GPU, true, 0],
      [GPU, false, 125],
    ]) {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      setUpWorld({ ratio: 1, renderer: gl, focused, drawMs: 20 });
      const { unmount } = render(<WaveBackground />);
      const before = made.gl.finishes;
      runFrame(slowClock.now);
      expect(made.gl.finishes - before).toBe(gl === LLVMPIPE ? 1 : 0);
      if (gap === 0) {
        expect(frames.size).toBe(1);
      } else {
        vi.advanceTimersByTime(Math.ceil(gap) - 21);
        expect(frames.size).toBe(0);
        vi.advanceTimersByTime(1);
        expect(frames.size).toBe(1);
      }
      unmount();
      vi.useRealTimers();
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    }
  });

  it('follows focus: slows down on blur, and draws at once when focus returns', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    setUpWorld({ ratio: 1 });
    const removed = vi.spyOn(window, 'removeEventListener');
    const { unmount } = render(<WaveBackground />);
    window.dispatchEvent(new Event('blur'));
    runFrame(performance.now());
    expect(frames.size).toBe(0);
    vi.advanceTimersByTime(50);
    window.dispatchEvent(new Event('focus'));
    expect(frames.size).toBe(1);
    vi.advanceTimersByTime(200);
    expect(frames.size).toBe(1);
    runFrame(performance.now());
    expect(frames.size).toBe(1);
    unmount();
    expect(removed).toHaveBeenCalledWith('focus', expect.any(Function));
    expect(removed).toHaveBeenCalledWith('blur', expect.any(Function));
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps the waves still with reduced motion, drawn again only on resize', () => {
    setUpWorld({ ratio: 1, stillness: true });
    render(<WaveBackground />);
    expect(made.gl.draws).toBe(1);
    expect(frames.size).toBe(0);
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('focus'));
    expect(frames.size).toBe(0);
    observers.find((o) => o.kind === 'ResizeObserver').cb([]);
    expect(made.gl.draws).toBe(2);
    expect(frames.size).toBe(0);

    const query = matchMedia('(prefers-reduced-motion: reduce)');
    query.matches = false;
    query.dispatchEvent(new Event('change'));
    expect(frames.size).toBe(1);
    query.matches = true;
    query.dispatchEvent(new Event('change'));
    expect(frames.size).toBe(0);
  });

  it('leaves the layer empty when the shaders do not compile', () => {
    setUpWorld({ ratio: 1, compiles: false });
    const { container } = render(<WaveBackground />);
    expect(container.querySelector('canvas')).toBeNull();
    expect(frames.size).toBe(0);
    expect(made.lost.value).toBe(true);
  });

  it('leaves the layer empty without WebGL2', () => {
    const { container } = render(<WaveBackground />);
    expect(container.firstChild.childElementCount).toBe(0);
  });
});
