// The page against the real executable, the stand-in service and the stand-in
// core, driven in Chromium.
//   node e2e.mjs --korvo PATH --devservice PATH --dist DIR --out DIR
// Expects a loopback-only network (run.sh provides one) and an X display for
// the executable's own window.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const ui = fileURLToPath(new URL('../../../client/ui/package.json', import.meta.url));
const { chromium } = createRequire(ui)('playwright-core');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['korvo', 'devservice', 'dist', 'out']) {
  if (!args[name]) throw new Error(`missing --${name}`);
}

const PAGE = 'http://127.0.0.1:47821/';
const HOSTILE_PORT = 47890;
const EMAIL = 'page-e2e@example.test';
const PASSWORD = 'page-e2e-password';

const work = mkdtempSync(join(tmpdir(), 'korvo-page-e2e-'));
mkdirSync(args.out, { recursive: true });
const children = [];

function start(name, file, argv, env) {
  const child = spawn(file, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.on('exit', (code, signal) => {
    if (!child.stopping) console.error(`${name} exited (${code ?? signal}):\n${output}`);
  });
  children.push(child);
  return { child, output: () => output };
}

async function waitFor(what, probe, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await probe()) return;
    } catch {
      // not up yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function centre(locator) {
  const b = await locator.boundingBox();
  return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];
}

// Clicks and keys in the executable's window through the X server.
function inWindow() {
  const xdotool = (...a) => execFileSync('xdotool', a.map(String)).toString();
  const id = xdotool('search', '--sync', '--onlyvisible', '--name', '^Korvo$').trim().split('\n')[0];
  return {
    click([x, y]) {
      xdotool('mousemove', '--window', id, x, y, 'click', '1');
    },
    // The web process takes keys after the window has: let them land before
    // a click moves the focus.
    type(text) {
      xdotool('type', '--delay', 30, text);
      execFileSync('sleep', ['1']);
    },
    shot(file) {
      execFileSync('import', ['-window', id, file]);
    },
    pixel([x, y]) {
      return pixelOf(execFileSync('import', ['-window', id, '-crop', `1x1+${x}+${y}`, 'txt:-']));
    },
  };
}

// The colour of the one pixel in ImageMagick's txt: output, as [r, g, b].
function pixelOf(txt) {
  const m = /#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})/.exec(txt.toString());
  return m ? m.slice(1).map((h) => parseInt(h, 16)) : [];
}

let context;
let page;
let win;
try {
  const service = start('devservice', args.devservice, ['--port', '47880', '--data', join(work, 'service'), '--dist', args.dist]);
  await waitFor('devservice', async () => /listening/.test(service.output()));

  start('korvo', args.korvo, [], {
    XDG_CONFIG_HOME: join(work, 'config'),
    HOME: join(work, 'home'),
    GSETTINGS_BACKEND: 'memory',
  });
  await waitFor('the executable', async () => (await fetch(PAGE)).ok);
  // The key the executable left for the user's own tools; its window got it in the URL.
  const key = readFileSync(join(work, 'config', 'Korvo', 'local-key'), 'utf8');
  assert.match(key, /^[0-9a-f]{64}$/);
  const localJSON = async (path) =>
    (await fetch(new URL(path, PAGE), { headers: { 'X-Korvo-Key': key } })).json();
  assert.equal((await fetch(new URL('/local/health', PAGE))).status, 403, 'no key, no answer');

  context = await chromium.launchPersistentContext(join(work, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 420, height: 760 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--enable-unsafe-swiftshader',
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30000);
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  await page.goto(`${PAGE}#${key}`);
  await page.getByRole('button', { name: 'Войти' }).waitFor();
  assert.equal(new URL(page.url()).hash, '', 'the key is wiped from the address bar');
  assert.equal(await page.evaluate(() => JSON.stringify(localStorage).includes(sessionStorage.getItem('korvo_local_key'))), false);
  await page.screenshot({ path: join(args.out, 'signin.png') });
  // Chromium lays the page out as the window does (same size, fonts served
  // with the page), so its element centres are where the window is clicked.
  const signInAt = {
    email: await centre(page.getByPlaceholder('email')),
    password: await centre(page.getByPlaceholder('пароль от 8 символов')),
    submit: await centre(page.getByRole('button', { name: 'Войти' })),
  };
  // The window's page reads the stored session once, when it starts: it must
  // show its sign-in screen before the account below exists, or it signs in
  // by itself. Two spots as Chromium drew them: the sign-in button beside its
  // label, and the dark top corner (a view not drawn yet is all white).
  win = inWindow();
  const button = await page.getByRole('button', { name: 'Войти' }).boundingBox();
  const spots = [[Math.round(button.x + 6), Math.round(button.y + button.height / 2)], [5, 5]];
  const drawn = spots.map(([x, y]) =>
    pixelOf(execFileSync('convert', [join(args.out, 'signin.png'), '-crop', `1x1+${x}+${y}`, 'txt:-'])),
  );
  const near = (a, b) => a.length === 3 && a.every((v, i) => Math.abs(v - b[i]) <= 24);
  await waitFor('the window\'s sign-in screen', async () => spots.every((p, i) => near(win.pixel(p), drawn[i])), 60000);

  // Sign up.
  await page.getByRole('button', { name: 'Регистрация' }).click();
  await page.getByPlaceholder('email').fill(EMAIL);
  await page.getByPlaceholder('пароль от 8 символов').fill(PASSWORD);
  await page.getByRole('button', { name: 'Создать аккаунт' }).click();
  await page.locator('p.state', { hasText: 'Отключено' }).waitFor();
  await page.locator('p.meta', { hasText: EMAIL }).waitFor();
  assert.equal(await page.locator('.routes .route.on').textContent(), 'Браузер');
  const mainAt = {
    power: await centre(page.getByRole('button', { name: 'Подключить' })),
    foreign: await centre(page.getByRole('button', { name: 'Зарубежное' })),
    proxy: await centre(page.getByRole('button', { name: 'Браузер' })),
    logOut: await centre(page.getByRole('button', { name: 'Выйти' })),
  };

  // Connect in "proxy" and back.
  await page.getByRole('button', { name: 'Подключить' }).click();
  await page.locator('p.state', { hasText: 'Подключено' }).waitFor({ timeout: 90000 });
  assert.equal(await page.locator('.err').count(), 0, 'no error after connecting');
  const health = await localJSON('/local/health');
  assert.equal(health.connected, true);
  assert.equal(health.mode, 'proxy');
  await page.screenshot({ path: join(args.out, 'connected.png') });

  // Another site in the same browser tries to end the connection: an image, a
  // frame and a no-cors fetch of /local/disconnect, and a form post.
  const target = `${PAGE}local/disconnect`;
  const hostile = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><img src="${target}"><iframe src="${target}"></iframe>
      <form method="post" action="${target}" target="f"><input name="a"></form><iframe name="f"></iframe>
      <script>
        fetch('${target}', { mode: 'no-cors', method: 'POST' }).catch(() => {});
        fetch('${target}', { mode: 'no-cors' }).catch(() => {});
        document.forms[0].submit();
      </script>`);
  });
  await new Promise((r) => hostile.listen(HOSTILE_PORT, '127.0.0.1', r));
  const attacker = await context.newPage();
  const attacked = [];
  attacker.on('response', (r) => {
    if (r.url().startsWith(target)) attacked.push(r.status());
  });
  await attacker.goto(`http://127.0.0.1:${HOSTILE_PORT}/`);
  await waitFor('the hostile requests', async () => attacked.length >= 4, 15000);
  await attacker.waitForTimeout(500);
  await attacker.close();
  hostile.close();
  assert.ok(attacked.every((s) => s === 403), `hostile requests answered ${attacked}`);
  assert.equal((await localJSON('/local/health')).connected, true, 'still connected after the hostile page');

  // The wave canvas has drawn something: copy the drawing buffer right after
  // the background's own frame, before the compositor lets it go.
  const opaque = await page.evaluate(
    () =>
      new Promise((resolve) => {
        requestAnimationFrame(() => {
          const source = document.querySelector('.waves canvas');
          if (!source) return resolve(-1);
          const copy = document.createElement('canvas');
          copy.width = source.width;
          copy.height = source.height;
          const g = copy.getContext('2d');
          g.drawImage(source, 0, 0);
          const { data } = g.getImageData(0, 0, copy.width, copy.height);
          let n = 0;
          for (let i = 3; i < data.length; i += 4) if (data[i] >= 128) n += 1;
          resolve(n / (copy.width * copy.height));
        });
      }),
  );
  assert.ok(opaque > 0.1, `wave canvas mostly transparent (${opaque})`);

  await page.getByRole('button', { name: 'Отключить' }).click();
  await page.locator('p.state', { hasText: 'Отключено' }).waitFor();

  // Route mode.
  await page.getByRole('button', { name: 'Зарубежное' }).click();
  await page.locator('.routes .route.on', { hasText: 'Зарубежное' }).waitFor();
  assert.match(await page.locator('p.hint').textContent(), /^VPN для зарубежных сайтов, \.ru напрямую\. Нужен администратор\./);
  assert.equal((await localJSON('/local/health')).mode, 'foreign');
  await page.getByRole('button', { name: 'Браузер' }).click();
  await page.locator('.routes .route.on', { hasText: 'Браузер' }).waitFor();

  // Sign out and back in.
  await page.getByRole('button', { name: 'Выйти' }).click();
  await page.getByRole('button', { name: 'Создать аккаунт' }).waitFor();
  await page.getByRole('button', { name: 'Вход' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('korvo_token')), null);
  assert.equal(await page.getByPlaceholder('email').inputValue(), EMAIL);
  await page.getByPlaceholder('пароль от 8 символов').fill(PASSWORD);
  await page.getByRole('button', { name: 'Войти' }).click();
  await page.locator('p.meta', { hasText: EMAIL }).waitFor();
  assert.ok(await page.evaluate(() => localStorage.getItem('korvo_token')));

  // A reload restores the account.
  await page.reload();
  await page.locator('p.meta', { hasText: EMAIL }).waitFor();

  // The executable's own word on the connection, followed without a click:
  // the power button's classes are recorded as they change.
  const register = async (email) => {
    await page.getByRole('button', { name: 'Регистрация' }).click();
    await page.getByPlaceholder('email').fill(email);
    await page.getByPlaceholder('пароль от 8 символов').fill(PASSWORD);
    await page.getByRole('button', { name: 'Создать аккаунт' }).click();
    await page.locator('p.meta', { hasText: email }).waitFor();
  };
  const signUpAs = async (email) => {
    await page.getByRole('button', { name: 'Выйти' }).click();
    await register(email);
  };
  const recordPower = () =>
    page.evaluate(() => {
      window.powerClasses = [];
      const note = () => {
        const c = document.querySelector('button.power')?.className ?? '';
        if (window.powerClasses.at(-1) !== c) window.powerClasses.push(c);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
      note();
    });
  const powerClasses = () => page.evaluate(() => window.powerClasses);

  await signUpAs('dies@example.test');
  await recordPower();
  await page.getByRole('button', { name: 'Подключить' }).click();
  await waitFor('the core that dies once to be replaced', async () => (await powerClasses()).join(',').endsWith('power retry,power on'), 60000);
  assert.deepEqual(await powerClasses(), ['power', 'power on', 'power retry', 'power on'], 'dies@: connected, reconnecting, connected');
  assert.equal(await page.locator('.err').count(), 0, 'no error after coming back');

  // Hidden, the page asks nothing; shown again, it asks at once.
  const stateReads = () => requests.filter((u) => u.endsWith('/local/state')).length;
  const showPage = (visibility) =>
    page.evaluate((v) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
      document.dispatchEvent(new Event('visibilitychange'));
    }, visibility);
  await showPage('hidden');
  const hiddenFrom = stateReads();
  await page.waitForTimeout(5000);
  assert.equal(stateReads(), hiddenFrom, 'no /local/state while hidden');
  await showPage('visible');
  await waitFor('a read once visible', async () => stateReads() > hiddenFrom, 1000);
  await page.getByRole('button', { name: 'Отключить' }).click();
  await page.locator('p.state', { hasText: 'Отключено' }).waitFor();

  await signUpAs('diesalways@example.test');
  await recordPower();
  await page.getByRole('button', { name: 'Подключить' }).click();
  await page.locator('p.err', { hasText: 'соединение потеряно: ' }).waitFor({ timeout: 90000 });
  assert.equal(await page.locator('p.err').textContent(), 'соединение потеряно: ядро завершилось: код 1');
  assert.equal(await page.locator('p.state').textContent(), 'Отключено');
  const seen = await powerClasses();
  assert.equal(seen.at(-1), 'power', 'diesalways@ ends disconnected');
  assert.ok(seen.includes('power on'), `diesalways@ was connected first (${seen})`);
  assert.equal((await localJSON('/local/health')).connected, false);
  await page.getByRole('button', { name: 'Выйти' }).click();
  await page.getByRole('button', { name: 'Создать аккаунт' }).waitFor();

  // Signing out while a connect is on its way ends it: slow@'s core listens
  // only after 3 s, and the connection must never come up after the sign-out.
  await register('slow@example.test');
  await page.getByRole('button', { name: 'Подключить' }).click();
  await page.locator('p.state', { hasText: 'Подключение…' }).waitFor();
  await page.getByRole('button', { name: 'Выйти' }).click();
  await page.getByRole('button', { name: 'Создать аккаунт' }).waitFor();
  const states = [];
  const stateNow = async () => {
    const { state } = await localJSON('/local/state');
    if (states.at(-1) !== state) states.push(state);
    return state;
  };
  await waitFor('the connect to end after the sign-out', async () => (await stateNow()) === 'disconnected', 30000).catch(
    (err) => {
      throw new Error(`${err.message}; slow@ went ${states}`);
    },
  );
  // Well past the moment the slow core would have listened.
  const watchUntil = Date.now() + 8000;
  while (Date.now() < watchUntil) {
    assert.equal(await stateNow(), 'disconnected', `slow@ after the sign-out: ${states}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal((await localJSON('/local/health')).connected, false, 'slow@ not connected after the sign-out');

  // The same flow in the executable's own window, which got the key in its URL.
  const before = (await localJSON('/local/session')).token;
  win.click(signInAt.email);
  win.type(EMAIL);
  win.click(signInAt.password);
  win.type(PASSWORD);
  win.click(signInAt.submit);
  await waitFor('the window to sign in', async () => {
    const { token } = await localJSON('/local/session');
    return token !== '' && token !== before;
  });
  await new Promise((r) => setTimeout(r, 1000));
  win.click(mainAt.power);
  await waitFor('the window to connect', async () => (await localJSON('/local/health')).connected, 90000);
  // "connected" turns true before the tunnel check has answered the page.
  await new Promise((r) => setTimeout(r, 3000));
  win.click(mainAt.power);
  await waitFor('the window to disconnect', async () => !(await localJSON('/local/health')).connected);
  win.click(mainAt.foreign);
  await waitFor('the window to pick "foreign"', async () => (await localJSON('/local/health')).mode === 'foreign');
  win.click(mainAt.proxy);
  await waitFor('the window to pick "proxy"', async () => (await localJSON('/local/health')).mode === 'proxy');
  win.click(mainAt.logOut);
  await waitFor('the window to sign out', async () => {
    const s = await localJSON('/local/session');
    return s.token === '' && s.email === EMAIL;
  });
  win.shot(join(args.out, 'window.png'));

  const outside = requests.filter((u) => new URL(u).hostname !== '127.0.0.1');
  assert.ok(!requests.some((u) => u.includes(key)), 'the key never appears in a request');
  assert.deepEqual(outside, [], 'requests to other hosts');
  assert.ok(requests.some((u) => u.startsWith('http://127.0.0.1:47880/api/')), 'service requests seen');
  assert.ok(requests.some((u) => /\/assets\/[^/]+\.woff2$/.test(u)), 'fonts served with the page');
  assert.deepEqual(pageErrors, []);
  console.log(`page e2e: ok (${requests.length} requests, all to 127.0.0.1)`);
} catch (err) {
  await page?.screenshot({ path: join(args.out, 'failure.png') }).catch(() => {});
  try {
    win?.shot(join(args.out, 'window-failure.png'));
  } catch {
    // no window to show
  }
  throw err;
} finally {
  await context?.close().catch(() => {});
  for (const child of children) {
    child.stopping = true;
    child.kill('SIGTERM');
  }
  rmSync(work, { recursive: true, force: true });
}
