// The few WebGL2 pieces the wave background needs: a renderer owning the
// context, a shader program with its uniforms, a mesh and the triangle that
// covers the viewport.

export function createRenderer(attributes = {}) {
  const canvas = document.createElement('canvas');
  const gl = canvas.getContext('webgl2', attributes);
  if (!gl) return null;
  gl.clearColor(0, 0, 0, 0);
  const renderer = {
    gl,
    canvas,
    // ratio: drawing-buffer pixels per CSS pixel; the canvas is shown at
    // width × height whatever its buffer.
    setSize(width, height, ratio) {
      canvas.width = Math.max(1, Math.floor(width * ratio));
      canvas.height = Math.max(1, Math.floor(height * ratio));
      canvas.style.width = `${width}px`;
      canvas.style.height = `${height}px`;
      gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
    },
    render(mesh) {
      gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
      gl.enable(gl.DEPTH_TEST);
      gl.depthFunc(gl.LEQUAL);
      gl.enable(gl.CULL_FACE);
      gl.cullFace(gl.BACK);
      gl.frontFace(gl.CCW);
      gl.disable(gl.BLEND);
      mesh.draw();
    },
  };
  return renderer;
}

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(shader);
    gl.deleteShader(shader);
    throw new Error(`shader: ${log}`);
  }
  return shader;
}

// uniforms: name -> { value }, value a number, a boolean, or an array of 2 or 3
// numbers. The arrays are uploaded as they are at each draw, so callers update
// them in place.
export function createProgram(gl, { vertex, fragment, uniforms }) {
  const vs = compile(gl, gl.VERTEX_SHADER, vertex);
  let fs;
  try {
    fs = compile(gl, gl.FRAGMENT_SHADER, fragment);
  } catch (err) {
    gl.deleteShader(vs);
    throw err;
  }
  const program = gl.createProgram();
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.linkProgram(program);
  gl.deleteShader(vs);
  gl.deleteShader(fs);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    const log = gl.getProgramInfoLog(program);
    gl.deleteProgram(program);
    throw new Error(`program: ${log}`);
  }
  const locations = Object.keys(uniforms).map((name) => [
    uniforms[name],
    gl.getUniformLocation(program, name),
  ]);
  return {
    gl,
    program,
    uniforms,
    use() {
      gl.useProgram(program);
      for (const [uniform, location] of locations) {
        if (location === null) continue;
        const v = uniform.value;
        if (typeof v === 'boolean') gl.uniform1i(location, v ? 1 : 0);
        else if (typeof v === 'number') gl.uniform1f(location, v);
        else if (v.length === 2) gl.uniform2fv(location, v);
        else gl.uniform3fv(location, v);
      }
    },
    remove() {
      gl.deleteProgram(program);
    },
  };
}

export function createTriangle() {
  return { position: new Float32Array([-1, -1, 3, -1, -1, 3]), count: 3 };
}

export function createMesh(gl, { geometry, program }) {
  const vao = gl.createVertexArray();
  const buffer = gl.createBuffer();
  gl.bindVertexArray(vao);
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, geometry.position, gl.STATIC_DRAW);
  const location = gl.getAttribLocation(program.program, 'position');
  if (location >= 0) {
    gl.enableVertexAttribArray(location);
    gl.vertexAttribPointer(location, 2, gl.FLOAT, false, 0, 0);
  }
  gl.bindVertexArray(null);
  return {
    program,
    draw() {
      program.use();
      gl.bindVertexArray(vao);
      gl.drawArrays(gl.TRIANGLES, 0, geometry.count);
      gl.bindVertexArray(null);
    },
    remove() {
      gl.deleteVertexArray(vao);
      gl.deleteBuffer(buffer);
    },
  };
}
