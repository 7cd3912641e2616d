// Serves a built page from 127.0.0.1 and measures, in headless Chromium with
// frame-rate limits off, the time between animation frames of the wave
// background, drawn in full as on a GPU (Chromium here renders in software,
// where the background would draw less). Usage: node page_frames.mjs <dist> <profile-dir>
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pretendGPU } from '../client/ui/test/wavesPage/pretendGPU.js';

const ui = fileURLToPath(new URL('../client/ui/package.json', import.meta.url));
const { chromium } = createRequire(ui)('playwright-core');
const [dist, profile] = process.argv.slice(2);

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
const server = createServer(async (req, res) => {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  if (path.startsWith('/local/')) {
    res.writeHead(503, { 'Content-Type': 'application/json' }).end('{}');
    return;
  }
  try {
    const file = join(dist, normalize(path === '/' ? '/index.html' : path));
    const body = await readFile(file);
    res.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 420, height: 760 },
  deviceScaleFactor: 1,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--enable-unsafe-swiftshader', '--disable-gpu-vsync', '--disable-frame-rate-limit',
  ],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(pretendGPU);
  await page.goto(url);
  await page.waitForSelector('.waves canvas', { timeout: 15000 });
  const result = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const stamps = [];
        const step = (t) => {
          stamps.push(t);
          if (stamps.length < 71) requestAnimationFrame(step);
          else resolve(stamps);
        };
        requestAnimationFrame(step);
      }),
  );
  const deltas = result.slice(11).map((t, i) => t - result[10 + i]).sort((a, b) => a - b);
  const median = deltas[Math.floor(deltas.length / 2)];
  const canvas = await page.$eval('.waves canvas', (c) => `${c.width}x${c.height}`);
  console.log(`wave frame time, ${canvas}, medium: median ${median.toFixed(2)} ms over ${deltas.length} frames` +
    ` (p10 ${deltas[Math.floor(deltas.length * 0.1)].toFixed(2)}, p90 ${deltas[Math.floor(deltas.length * 0.9)].toFixed(2)})`);
} finally {
  await context.close();
  server.close();
}
