export const vertexSource = `#version 300 es
in vec2 position;
void main() {
  gl_Position = vec4(position, 0.0, 1.0);
}
`;

export const fragmentSource = `#version 300 es
precision highp float;

uniform vec2 iResolution;
uniform float iTime;
uniform float uSpeed;
uniform float uAmplitude;
uniform float uWaveScale;
uniform float uWaveRatio;
uniform float uSwell;
uniform float uTurbulence;
uniform float uTilt;
uniform float uZoom;
uniform float uHeight;
uniform float uFogDepth;
uniform float uSteps;
uniform float uBrightness;
uniform float uOpacity;
uniform float uGrain;
uniform float uGrainIntensity;
uniform vec2 uMouse;
uniform float uParallax;
uniform bool uEnableMouse;
uniform vec3 uHorizonColor;
uniform vec3 uWaveColor;
uniform vec3 uCrestColor;

out vec4 fragColor;

const float MAX_DIST = 20000.0;

vec2 freq;
vec4 tc;

float hash21(vec2 p) {
  vec3 q = fract(vec3(p.x, p.y, p.x) * 0.1031);
  q += dot(q, q.yzx + 33.33);
  return fract((q.x + q.y) * q.z);
}

// Height of r above the wave surface; negative below it.
float plasma(vec3 r) {
  float mx = r.x + tc.x;
  mx += uSwell * sin((r.y + mx) / 20.0 + tc.y);
  float my = r.y - tc.z;
  my += uTurbulence * cos(r.x / 23.0 + tc.w);
  return r.z - (sin(mx * freq.x) * uAmplitude + sin(my * freq.y) * uAmplitude + uHeight);
}

float raymarch(vec3 origin, vec3 d) {
  float dist = 0.0;
  for (int i = 0; i < 128; i++) {
    if (float(i) >= uSteps) break;
    float s = plasma(origin + dist * d);
    if (abs(s) < 0.1) break;
    dist += 0.9 * s;
    if (isnan(dist) || !(abs(dist) < MAX_DIST)) return MAX_DIST;
  }
  return dist;
}

vec3 turnX(vec3 d, float a) {
  float c = cos(a), s = sin(a);
  return vec3(d.x, c * d.y + s * d.z, -s * d.y + c * d.z);
}

vec3 turnY(vec3 d, float a) {
  float c = cos(a), s = sin(a);
  return vec3(c * d.x - s * d.z, d.y, s * d.x + c * d.z);
}

void main() {
  float T = iTime * uSpeed;
  freq = vec2(uWaveScale / 7.0, uWaveScale * uWaveRatio / 3.0);
  tc = vec4(T / 0.13, T / 0.81, T / 0.2, T / 0.71);
  float vfov = (3.14159 / 2.3) / max(uZoom, 0.05);
  vec3 camera = vec3(0.0, 0.0, 30.0);

  vec2 uv = gl_FragCoord.xy / iResolution - 0.5;
  uv.x *= iResolution.x / iResolution.y;
  uv.y *= -1.0;
  float ulen = length(uv);

  vec3 d = turnX(vec3(0.0, 0.0, -1.0), vfov * ulen);
  vec2 cs = ulen > 0.00001 ? uv / ulen : vec2(1.0, 0.0);
  d = vec3(cs.x * d.x + cs.y * d.y, -cs.y * d.x + cs.x * d.y, d.z);
  d = turnY(d, uTilt);
  if (uEnableMouse) {
    d = turnY(d, (uMouse.x - 0.5) * uParallax * 0.4);
    d = turnX(d, (uMouse.y - 0.5) * uParallax * 0.4);
  }

  float dist = raymarch(camera, d);
  vec3 pos = camera + dist * d;
  float t = clamp(uFogDepth / max(dist, 0.001), 0.0, 1.0);

  vec3 body = mix(uWaveColor, uCrestColor, clamp(pos.z * 0.08 + 0.5, 0.0, 1.0));
  vec3 col = clamp(mix(uHorizonColor, body, t) * uBrightness, 0.0, 1.0);

  float alpha = t * uOpacity;
  if (uGrain > 0.5) {
    float g = hash21(gl_FragCoord.xy + mod(iTime, 64.0) * 11.0);
    alpha += (g - 0.5) * uGrainIntensity;
  }
  alpha = clamp(alpha, 0.0, 1.0);
  fragColor = vec4(col * alpha, alpha);
}
`;
