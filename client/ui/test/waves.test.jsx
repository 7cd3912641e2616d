import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import WaveBackground, { hexToRgb, stepsForDetail } from '../src/waves/WaveBackground.jsx';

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
function fakeGL(canvas, { compiles = true } = {}) {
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
    getExtension: (name) => (name === 'WEBGL_lose_context' ? { loseContext: () => (lost.value = true) } : null),
    draws: 0,
    drawArrays() {
      gl.draws += 1;
    },
  };
  return { gl: new Proxy(gl, { get: (t, k) => (k in t ? t[k] : typeof k === 'string' && /^[A-Z_]+$/.test(k) ? 1 : () => null) }), uniforms, lost };
}

describe('WaveBackground', () => {
  let frames;
  let observers;
  let made;

  function setUpWorld({ ratio, compiles = true, box = { width: 420, height: 760 } } = {}) {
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
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
      made = fakeGL(this, { compiles });
      return made.gl;
    });
    vi.spyOn(HTMLDivElement.prototype, 'getBoundingClientRect').mockImplementation(() => box);
  }

  function runFrame(stamp) {
    const [id, cb] = [...frames][0];
    frames.delete(id);
    cb(stamp);
  }

  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it('sizes the drawing buffer by the capped pixel ratio, at least 1 × 1', () => {
    for (const [ratio, box, buffer, shown] of [
      [3, { width: 420.7, height: 760.2 }, [840, 1520], ['420px', '760px']],
      [undefined, { width: 420, height: 760 }, [420, 760], ['420px', '760px']],
      [1, { width: 0, height: 0 }, [1, 1], ['1px', '1px']],
    ]) {
      setUpWorld({ ratio, box });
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
