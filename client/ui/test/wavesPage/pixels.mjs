// The wave background drawn in full (as on a GPU) and in the reduced form
// software rendering gets (a buffer of half the width and height, scaled up
// to the canvas), in Chromium, at the same moment and without grain. The two
// pictures must look alike: mean absolute difference of each colour channel
// at most 6 of 255. Prints the figures; saves both pictures with --out DIR.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { build, preview } from 'vite';
import { pretendGPU } from './pretendGPU.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const out = process.argv[2] === '--out' ? process.argv[3] : null;
const SIZE = { width: 420, height: 760 };
const FRAME_AT = 7300; // ms after set-up: iTime 7.3
const LIMIT = 6;

// Time stands at 0 and the page's animation frames run only when the test
// calls runFrame, with the stamp it gives.
function stillClock() {
  const queue = new Map();
  let next = 1;
  performance.now = () => 0;
  window.requestAnimationFrame = (cb) => {
    queue.set(next, cb);
    return next++;
  };
  window.cancelAnimationFrame = (id) => queue.delete(id);
  window.pendingFrames = () => queue.size;
  window.runFrame = (stamp) => {
    const callbacks = [...queue.values()];
    queue.clear();
    for (const cb of callbacks) cb(stamp);
  };
}

async function draw(browser, url, gpu) {
  const page = await browser.newPage({ viewport: SIZE, deviceScaleFactor: 1 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(stillClock);
  if (gpu) await page.addInitScript(pretendGPU);
  await page.goto(url);
  const canvas = page.locator('canvas');
  await canvas.waitFor();
  await page.waitForFunction(() => window.pendingFrames() > 0, null, { polling: 50 });
  await page.evaluate((stamp) => window.runFrame(stamp), FRAME_AT);
  const buffer = await canvas.evaluate((c) => [c.width, c.height]);
  const png = await canvas.screenshot();
  await page.close();
  assert.deepEqual(errors, []);
  return { buffer, png };
}

// Per channel (red, green, blue): mean absolute difference of the two
// pictures, in 1/255; and how many colours the first one has.
function compare([a, b]) {
  const pixels = async (base64) => {
    const blob = new Blob([Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0))]);
    const bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    return g.getImageData(0, 0, bitmap.width, bitmap.height).data;
  };
  return Promise.all([pixels(a), pixels(b)]).then(([p, q]) => {
    const sum = [0, 0, 0];
    const colours = new Set();
    for (let i = 0; i < p.length; i += 4) {
      for (let c = 0; c < 3; c++) sum[c] += Math.abs(p[i + c] - q[i + c]);
      colours.add((p[i] << 16) | (p[i + 1] << 8) | p[i + 2]);
    }
    const n = p.length / 4;
    return { mean: sum.map((s) => s / n), colours: colours.size, same: p.length === q.length };
  });
}

const work = mkdtempSync(join(tmpdir(), 'korvo-waves-'));
let server;
let browser;
try {
  const dist = join(work, 'dist');
  const config = { root: here, configFile: join(here, '../../vite.config.js'), logLevel: 'error' };
  await build({ ...config, build: { outDir: dist, emptyOutDir: true } });
  server = await preview({ ...config, build: { outDir: dist }, preview: { host: '127.0.0.1', port: 0 } });
  const url = server.resolvedUrls.local[0];

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--enable-unsafe-swiftshader', '--no-first-run'],
  });
  const full = await draw(browser, url, true);
  const reduced = await draw(browser, url, false);
  if (out) {
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, 'waves-full.png'), full.png);
    writeFileSync(join(out, 'waves-reduced.png'), reduced.png);
  }
  assert.deepEqual(full.buffer, [420, 760], 'full drawing buffer');
  assert.deepEqual(reduced.buffer, [210, 380], 'software rendering is detected and gets half the buffer');

  const page = await browser.newPage();
  const result = await page.evaluate(compare, [full.png.toString('base64'), reduced.png.toString('base64')]);
  assert.ok(result.same, 'both pictures have the size of the canvas');
  assert.ok(result.colours > 64, `the full drawing has only ${result.colours} colours`);
  const figures = result.mean.map((m) => m.toFixed(2)).join(' / ');
  console.log(`full against reduced, mean absolute difference (R / G / B, of 255): ${figures}`);
  assert.ok(result.mean.every((m) => m <= LIMIT), `a channel differs by more than ${LIMIT}/255 on average`);
} finally {
  await browser?.close();
  await server?.close();
  rmSync(work, { recursive: true, force: true });
}
