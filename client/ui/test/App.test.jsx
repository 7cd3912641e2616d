import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import App, { BLOCKED, NO_REPLY } from '../src/App.jsx';
import { messageForStatus } from '../src/api.js';
import { deferred, fakeFetch } from './fakeFetch.js';

const USER = { email: 'anna@example.test' };
const PASSWORD = 'correct-horse';

// Start-up replies of an executable that is not connected and has no account.
const base = {
  'GET /local/health': { body: { connected: false, mode: 'proxy', admin: false } },
  'GET /local/session': { body: { email: '', password: '', token: '' } },
  'POST /local/session': { body: { ok: true } },
};

// An account whose token "good" the service accepts.
const signedIn = {
  ...base,
  'GET /local/session': { body: { email: USER.email, password: PASSWORD, token: 'good' } },
  'GET /api/me': (c) =>
    c.headers.Authorization === 'Bearer good' ? { body: { user: USER } } : { status: 401, body: {} },
};

let net;
function start(routes) {
  net = fakeFetch(routes);
  vi.stubGlobal('fetch', net.fetch);
  return render(<App />);
}

const field = (placeholder) => screen.getByPlaceholderText(placeholder);
const power = () => screen.getByRole('button', { name: /Подключить|Отключить/ });
const errorText = () => document.querySelector('.err')?.textContent ?? '';

function typeCredentials(email, password) {
  fireEvent.change(field('email'), { target: { value: email } });
  fireEvent.change(field('пароль от 8 символов'), { target: { value: password } });
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('messageForStatus', () => {
  it.each([
    [409, '', 'Такой email уже есть. Войдите или укажите другой.'],
    [409, 'email taken', 'Такой email уже есть. Войдите или укажите другой.'],
    [401, '', 'Неверный email или пароль.'],
    [401, undefined, 'Неверный email или пароль.'],
    [401, 'токен устарел', 'токен устарел'],
    [500, '', 'Не вышло. Попробуйте ещё раз.'],
    [500, 'ядро не стартовало', 'ядро не стартовало'],
    [200, undefined, 'Не вышло. Попробуйте ещё раз.'],
  ])('status %i with text %j', (status, text, expected) => {
    expect(messageForStatus(status, text)).toBe(expected);
  });
});

describe('sign-in view', () => {
  it('refuses a 7-character password on both tabs without sending anything', async () => {
    start(base);
    await screen.findByText('Вход');
    for (const [tab, submit] of [
      ['Вход', 'Войти'],
      ['Регистрация', 'Создать аккаунт'],
    ]) {
      fireEvent.click(screen.getByText(tab));
      expect(errorText()).toBe('');
      typeCredentials(USER.email, '1234567');
      fireEvent.click(screen.getByRole('button', { name: submit }));
      expect(errorText()).toBe('Пароль от 8 символов.');
    }
    expect(net.calls.filter((c) => c.service)).toEqual([]);
  });

  it.each([
    ['login', 'Вход', 200, { body: {} }, 'Не вышло. Попробуйте ещё раз.'],
    ['login', 'Вход', 201, { body: { user: USER } }, 'Не вышло. Попробуйте ещё раз.'],
    ['login', 'Вход', 200, { body: { token: 't', error: 'нет пользователя' } }, 'нет пользователя'],
    ['login', 'Вход', 200, { raw: '<html>oops</html>' }, 'Не вышло. Попробуйте ещё раз.'],
    ['login', 'Вход', 401, { body: {} }, 'Неверный email или пароль.'],
    ['register', 'Регистрация', 409, { body: { error: 'exists' } }, 'Такой email уже есть. Войдите или укажите другой.'],
  ])('%s (tab %s) replying %i %j shows its message', async (kind, tab, status, reply, expected) => {
    start({ ...base, [`POST /api/${kind}`]: { status, ...reply } });
    fireEvent.click(await screen.findByText(tab));
    typeCredentials(USER.email, PASSWORD);
    fireEvent.submit(document.querySelector('form'));
    await waitFor(() => expect(errorText()).toBe(expected));
    expect(document.querySelector('.primary').disabled).toBe(false);
    expect(localStorage.getItem('korvo_token')).toBeNull();
    expect(net.to('POST', '/local/session')).toEqual([]);
  });

  it('signs up, stores the token and the account, and opens the main view', async () => {
    start({
      ...base,
      'POST /api/register': { status: 201, body: { token: 'good', user: USER } },
      'GET /api/me': { body: { user: USER } },
    });
    fireEvent.click(await screen.findByText('Регистрация'));
    typeCredentials(USER.email, PASSWORD);
    fireEvent.submit(document.querySelector('form'));
    await screen.findByText('Отключено');
    expect(net.to('POST', '/api/register')[0].body).toEqual({ email: USER.email, password: PASSWORD });
    expect(net.to('POST', '/api/register')[0].headers['Content-Type']).toBe('application/json');
    expect(localStorage.getItem('korvo_token')).toBe('good');
    await waitFor(() => expect(net.to('GET', '/api/me')).toHaveLength(1));
    expect(net.to('POST', '/local/session')[0].body).toEqual({ token: 'good', email: USER.email, password: PASSWORD });
    expect(screen.getByText(USER.email)).toBeTruthy();
    expect(screen.getByText('Helsinki')).toBeTruthy();
  });
});

describe('start-up', () => {
  it('asks health and session at once and waits for the session before showing a view', async () => {
    const health = deferred();
    const session = deferred();
    start({ ...signedIn, 'GET /local/health': () => health.promise, 'GET /local/session': () => session.promise });
    expect(net.calls.map((c) => `${c.method} ${c.url}`)).toEqual(['GET /local/health', 'GET /local/session']);
    expect(screen.getByText('Секунда…').className).toBe('meta dim');
    await act(async () => session.resolve(signedIn['GET /local/session']));
    await screen.findByText('Отключено');
    await act(async () => health.resolve({ body: { connected: true, mode: 'full', admin: true } }));
    expect(screen.getByText('Подключено')).toBeTruthy();
  });

  it('drops a stored token the service refuses and signs in again with the stored account', async () => {
    localStorage.setItem('korvo_token', 'stale');
    start({
      ...base,
      'GET /local/session': { body: { email: USER.email, password: PASSWORD, token: 'old' } },
      'GET /api/me': (c) =>
        c.headers.Authorization === 'Bearer new' ? { body: { user: USER } } : { status: 401, body: { error: 'no' } },
      'POST /api/login': { body: { token: 'new', user: USER } },
    });
    await screen.findByText('Отключено');
    // The view may show before the new token's check has gone out.
    await waitFor(() =>
      expect(net.to('GET', '/api/me').map((c) => c.headers.Authorization)).toEqual(['Bearer old', 'Bearer new']),
    );
    expect(net.to('POST', '/api/login')[0].body).toEqual({ email: USER.email, password: PASSWORD });
    expect(localStorage.getItem('korvo_token')).toBe('new');
    await waitFor(() =>
      expect(net.to('POST', '/local/session').map((c) => c.body)).toEqual([
        { token: 'new', email: USER.email, password: PASSWORD },
      ]),
    );
    expect(errorText()).toBe('');
  });

  it('does not sign in automatically with a stored password under 8 characters', async () => {
    start({
      ...base,
      'GET /local/session': { body: { email: USER.email, password: 'short77', token: 'old' } },
      'GET /api/me': { status: 401, body: {} },
    });
    await waitFor(() => expect(localStorage.getItem('korvo_token')).toBeNull());
    await screen.findByText('Войти');
    expect(field('email').value).toBe(USER.email);
    expect(field('пароль от 8 символов').value).toBe('short77');
    expect(net.to('POST', '/api/login')).toEqual([]);
    expect(errorText()).toBe('');
  });

  it('keeps the local-storage token when the session store has none', async () => {
    localStorage.setItem('korvo_token', 'good');
    start({ ...signedIn, 'GET /local/session': { body: { email: '', password: '', token: '' } } });
    await screen.findByText('Отключено');
    expect(net.to('GET', '/api/me')[0].headers.Authorization).toBe('Bearer good');
  });

  it('starts as off, proxy and signed out when neither start-up request gets a reply', async () => {
    start({ 'GET /local/health': { fail: true }, 'GET /local/session': { fail: true } });
    await screen.findByText('Войти');
    expect(net.calls.filter((c) => c.service)).toEqual([]);
  });

  it('stops signing in automatically when the service refuses the token it just gave', async () => {
    start({
      ...base,
      'GET /local/session': { body: { email: USER.email, password: PASSWORD, token: '' } },
      'POST /api/login': { body: { token: 'new', user: USER } },
      'GET /api/me': { status: 401, body: {} },
    });
    await waitFor(() => expect(net.to('GET', '/api/me')).toHaveLength(1));
    await screen.findByText('Войти');
    await new Promise((r) => setTimeout(r, 50));
    expect(net.to('POST', '/api/login')).toHaveLength(1);
  });
});

describe('main view', () => {
  it('opens connected from the health reply and disconnects on a power press', async () => {
    start({
      ...signedIn,
      'GET /local/health': { body: { connected: true, mode: 'full', admin: true } },
      'POST /local/disconnect': { body: { ok: true } },
    });
    await screen.findByText('Подключено');
    expect(power().className).toBe('power on');
    expect(power().getAttribute('aria-label')).toBe('Отключить');
    expect(screen.getByText('Весь трафик').className).toBe('route on');
    expect(document.querySelector('.hint').textContent).toBe('Весь трафик в Хельсинки. Нужен администратор.');
    fireEvent.click(power());
    await screen.findByText('Отключено');
    expect(net.to('POST', '/local/disconnect')).toHaveLength(1);
    expect(net.to('POST', '/local/connect')).toEqual([]);
  });

  it('connects with the bearer token, showing the wait state in between', async () => {
    const connect = deferred();
    start({ ...signedIn, 'POST /local/connect': () => connect.promise });
    fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    expect(screen.getByText('Подключение…')).toBeTruthy();
    expect(power().disabled).toBe(true);
    expect(net.to('POST', '/local/connect')[0].headers.Authorization).toBe('Bearer good');
    expect(net.to('POST', '/local/connect')[0].url).toBe('/local/connect');
    await act(async () => connect.resolve({ body: { connected: true, mode: 'proxy', ok: true } }));
    expect(screen.getByText('Подключено')).toBeTruthy();
  });

  it.each([
    ['wait', () => deferred().promise],
    ['on', { body: { connected: true, mode: 'proxy', ok: true } }],
  ])('refuses a route change while %s without asking the executable', async (_, connect) => {
    start({ ...signedIn, 'POST /local/connect': connect });
    fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    fireEvent.click(screen.getByText('Весь трафик'));
    await waitFor(() => expect(errorText()).toBe('Сначала отключись'));
    expect(net.to('POST', '/local/mode')).toEqual([]);
    expect(screen.getByText('Браузер').className).toBe('route on');
  });

  it.each([
    [{ status: 200, body: { mode: 'foreign', ok: true } }, '', 'Зарубежное'],
    [{ status: 409, body: { error: 'сначала отключись' } }, 'сначала отключись', 'Браузер'],
    [{ status: 400, body: { error: '' } }, 'не сменить режим', 'Браузер'],
    [{ status: 500, raw: 'not json' }, 'не сменить режим', 'Браузер'],
    [{ fail: true }, 'не сменить режим', 'Браузер'],
  ])('a mode reply %j shows %j', async (reply, message, current) => {
    start({ ...signedIn, 'POST /local/mode': reply });
    fireEvent.click(await screen.findByText('Зарубежное'));
    await waitFor(() => expect(net.to('POST', '/local/mode')).toHaveLength(1));
    expect(net.to('POST', '/local/mode')[0].body).toEqual({ mode: 'foreign' });
    await waitFor(() => expect(screen.getByText(current).className).toBe('route on'));
    expect(errorText()).toBe(message);
    if (current === 'Зарубежное') {
      expect(document.querySelector('.hint').textContent).toBe(
        'VPN для зарубежных сайтов, .ru напрямую. Нужен администратор. Запустится запрос прав.',
      );
    }
  });

  it.each([
    [{ status: 401, body: {} }, 'Неверный email или пароль.'],
    [{ status: 502, body: { error: 'api: connection refused' } }, 'api: connection refused'],
    [{ status: 500, raw: 'Internal Server Error' }, 'Не вышло. Попробуйте ещё раз.'],
    [{ fail: true }, NO_REPLY],
  ])('a failed connect %j shows %j and leaves the button usable', async (reply, message) => {
    start({ ...signedIn, 'POST /local/connect': reply });
    fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    await waitFor(() => expect(errorText()).toBe(message));
    expect(screen.getByText('Отключено')).toBeTruthy();
    expect(power().disabled).toBe(false);
    expect(localStorage.getItem('korvo_token')).toBe('good');
  });

  it('logs out: disconnects, forgets the token and does not sign straight back in', async () => {
    start({
      ...signedIn,
      'GET /local/health': { body: { connected: true, mode: 'proxy', admin: false } },
      'POST /local/disconnect': { body: { ok: true } },
      'POST /api/login': { body: { token: 'again', user: USER } },
      'GET /api/me': (c) => (c.headers.Authorization === 'Bearer again' || c.headers.Authorization === 'Bearer good'
        ? { body: { user: USER } } : { status: 401, body: {} }),
    });
    await screen.findByText('Подключено');
    expect(localStorage.getItem('korvo_token')).toBe('good');
    fireEvent.click(screen.getByText('Выйти'));
    await screen.findByText('Войти');
    expect(net.to('POST', '/local/disconnect')).toHaveLength(1);
    expect(localStorage.getItem('korvo_token')).toBeNull();
    await waitFor(() =>
      expect(net.to('POST', '/local/session').map((c) => c.body)).toEqual([
        { token: '', email: USER.email, password: '' },
      ]),
    );
    expect(field('email').value).toBe(USER.email);
    expect(field('пароль от 8 символов').value).toBe(PASSWORD);
    await new Promise((r) => setTimeout(r, 50));
    expect(net.to('POST', '/api/login')).toEqual([]);

    fireEvent.submit(document.querySelector('form'));
    await screen.findByText('Отключено');
    expect(localStorage.getItem('korvo_token')).toBe('again');
    await waitFor(() => expect(net.to('GET', '/api/me').at(-1).headers.Authorization).toBe('Bearer again'));
    expect(screen.getByText(USER.email)).toBeTruthy();
  });
});

describe('signing out', () => {
  const settle = () => act(() => new Promise((r) => setTimeout(r, 50)));

  // An executable whose /local/state answers `current.state` (held back while
  // `current.held` is set), whose disconnect ends any link, and whose connect
  // answers once `connect` resolves.
  function startIn(current, connect) {
    return start({
      ...signedIn,
      'GET /local/health': { body: { connected: current.state !== 'disconnected', mode: 'full', admin: true } },
      'GET /local/state': () => current.held ?? { body: { state: current.state, reason: 'узел не отвечает', tries: 0 } },
      'POST /local/connect': () => connect.promise,
      'POST /local/disconnect': () => {
        current.state = 'disconnected';
        return { body: { ok: true } };
      },
      'POST /api/login': { body: { token: 'good', user: USER } },
    });
  }

  it.each([
    // what the executable says, whether a connect is pressed and held, the line then, disconnects sent
    ['disconnected', false, 'Отключено', 0],
    ['disconnected', true, 'Подключение…', 1],
    ['connected', false, 'Подключено', 1],
    ['reconnecting', false, 'Переподключение…', 1],
    ['blocked', false, 'Отключено', 1],
  ])('in %s (connect held: %j, showing %j) sends %i disconnects and comes back off', async (state, press, line, sent) => {
    const current = { state };
    const connect = deferred();
    startIn(current, connect);
    await waitFor(() => expect(net.to('GET', '/local/state')).toHaveLength(1));
    if (press) fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    await screen.findByText(line);
    if (state === 'blocked') expect(screen.getByText(BLOCKED)).toBeTruthy();

    fireEvent.click(screen.getByText('Выйти'));
    await screen.findByText('Войти');
    expect(net.to('POST', '/local/disconnect')).toHaveLength(sent);
    // A connect that was on its way answers only now, as a connect the
    // disconnect did not reach in time would.
    await act(async () => connect.resolve({ body: { connected: true, mode: 'full', ok: true } }));
    await settle();
    expect(screen.queryByText('Подключено')).toBeNull();

    // Signed in again before any state read answers, the page still holds
    // itself disconnected: the late reply left nothing behind.
    current.held = deferred().promise;
    fireEvent.submit(document.querySelector('form'));
    await screen.findByText(USER.email);
    expect(document.querySelector('.state').textContent).toBe('Отключено');
    expect(power().getAttribute('aria-label')).toBe('Подключить');
    expect(screen.queryByText(BLOCKED)).toBeNull();
    expect(net.to('POST', '/local/connect')).toHaveLength(press ? 1 : 0);
  });

  it('drops a state read that answers "connected" only after the sign-out', async () => {
    const current = { state: 'connected' };
    startIn(current, deferred());
    await screen.findByText('Подключено');
    await waitFor(() => expect(net.to('GET', '/local/state')).toHaveLength(1));
    const late = deferred();
    current.held = late.promise;
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    expect(net.to('GET', '/local/state')).toHaveLength(2);

    fireEvent.click(screen.getByText('Выйти'));
    await screen.findByText('Войти');
    current.held = deferred().promise;
    await act(async () => late.resolve({ body: { state: 'connected', reason: '', tries: 0 } }));
    await settle();
    fireEvent.submit(document.querySelector('form'));
    await screen.findByText(USER.email);
    expect(document.querySelector('.state').textContent).toBe('Отключено');
  });
});

describe('administrator rights for a connect', () => {
  const NEED_ADMIN = { status: 403, body: { error: 'нужен администратор', needAdmin: true } };
  const ASKING = 'Нужны права администратора для этого режима';
  const hint = () => document.querySelector('.hint').textContent;
  const settle = () => act(() => new Promise((r) => setTimeout(r, 50)));

  // Replies in turn, the last one for every later request.
  const inTurn = (...replies) => {
    let next = 0;
    return () => replies[Math.min(next++, replies.length - 1)];
  };

  // A signed-in, disconnected executable in full mode without the rights.
  function startNeedingAdmin(routes) {
    return start({
      ...signedIn,
      'GET /local/health': { body: { connected: false, mode: 'full', admin: false } },
      ...routes,
    });
  }
  const posts = () =>
    net.calls.filter((c) => c.method === 'POST' && c.path !== '/local/session').map((c) => c.path);

  it('connects again once with the same token after the rights are granted', async () => {
    startNeedingAdmin({
      'POST /local/connect': inTurn(NEED_ADMIN, { body: { connected: true, mode: 'full', ok: true } }),
      'POST /local/elevate': { body: { admin: true, ok: true } },
    });
    await screen.findByText('Отключено');
    expect(hint()).toBe('Весь трафик в Хельсинки. Нужен администратор. Запустится запрос прав.');
    fireEvent.click(power());
    await screen.findByText('Подключено');
    await settle();
    expect(posts()).toEqual(['/local/connect', '/local/elevate', '/local/connect']);
    expect(net.to('POST', '/local/connect').map((c) => c.headers.Authorization)).toEqual(['Bearer good', 'Bearer good']);
    expect(errorText()).toBe('');
    expect(hint()).toBe('Весь трафик в Хельсинки. Нужен администратор.');
    expect(power().className).toBe('power on');
  });

  it.each([
    ['needs the rights again', NEED_ADMIN, 'нужен администратор'],
    ['needs the rights again, without a text', { status: 403, body: { needAdmin: true } }, 'Не вышло. Попробуйте ещё раз.'],
    ['fails', { status: 502, body: { error: 'api: connection refused' } }, 'api: connection refused'],
    ['gets no reply', { fail: true }, NO_REPLY],
  ])('stops after one more connect when that one %s', async (_, second, message) => {
    startNeedingAdmin({
      'POST /local/connect': inTurn(NEED_ADMIN, second),
      'POST /local/elevate': { body: { admin: true, ok: true } },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    await waitFor(() => expect(errorText()).toBe(message));
    await settle();
    expect(posts()).toEqual(['/local/connect', '/local/elevate', '/local/connect']);
    expect(screen.getByText('Отключено')).toBeTruthy();
    expect(power().disabled).toBe(false);
  });

  it.each([
    [{ status: 500, body: { error: 'запрос прав отклонён' } }, 'запрос прав отклонён'],
    [{ status: 500, raw: 'Internal Server Error' }, 'Не вышло. Попробуйте ещё раз.'],
  ])('an elevate reply %j shows %j and leaves the page without the rights', async (reply, message) => {
    startNeedingAdmin({ 'POST /local/connect': NEED_ADMIN, 'POST /local/elevate': reply });
    fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    await waitFor(() => expect(errorText()).toBe(message));
    await settle();
    expect(posts()).toEqual(['/local/connect', '/local/elevate']);
    expect(screen.getByText('Отключено')).toBeTruthy();
    expect(power().disabled).toBe(false);
    expect(hint()).toBe('Весь трафик в Хельсинки. Нужен администратор. Запустится запрос прав.');
  });

  it.each([
    ['a restart', { body: { ok: true, restarting: true } }],
    ['a bare ok', { body: { ok: true } }],
    ['no reply', { fail: true }],
  ])('waits for the restart after %s', async (_, reply) => {
    const elevate = deferred();
    startNeedingAdmin({ 'POST /local/connect': NEED_ADMIN, 'POST /local/elevate': () => elevate.promise });
    fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    await waitFor(() => expect(net.to('POST', '/local/elevate')).toHaveLength(1));
    await waitFor(() => expect(errorText()).toBe(ASKING));
    await act(async () => elevate.resolve(reply));
    await screen.findByText('Отключено');
    await settle();
    expect(posts()).toEqual(['/local/connect', '/local/elevate']);
    expect(errorText()).toBe(ASKING);
    expect(hint()).toBe('Весь трафик в Хельсинки. Нужен администратор. Запустится запрос прав.');
  });

  // Presses the button on a client without rights whose next connect would
  // succeed; the prompt stays up until the returned reply is resolved.
  async function pressWithThePromptUp() {
    const elevate = deferred();
    startNeedingAdmin({
      'POST /local/connect': inTurn(NEED_ADMIN, { body: { connected: true, mode: 'full', ok: true } }),
      'POST /local/elevate': () => elevate.promise,
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
    await waitFor(() => expect(net.to('POST', '/local/elevate')).toHaveLength(1));
    return elevate;
  }

  it('keeps the button waiting while the prompt is up, so a second press asks nothing', async () => {
    const elevate = await pressWithThePromptUp();
    expect(screen.getByText('Подключение…')).toBeTruthy();
    expect(power().disabled).toBe(true);
    fireEvent.click(power());
    await settle();
    expect(posts()).toEqual(['/local/connect', '/local/elevate']);
    await act(async () => elevate.resolve({ body: { admin: true, ok: true } }));
    await screen.findByText('Подключено');
    expect(posts()).toEqual(['/local/connect', '/local/elevate', '/local/connect']);
  });

  it('does not connect again when the user signed out while the prompt was up', async () => {
    const elevate = await pressWithThePromptUp();
    fireEvent.click(screen.getByText('Выйти'));
    await screen.findByText('Войти');
    await act(async () => elevate.resolve({ body: { admin: true, ok: true } }));
    await settle();
    expect(posts()).toEqual(['/local/connect', '/local/elevate', '/local/disconnect']);
    expect(errorText()).toBe('');
  });
});

describe('connection state from the executable', () => {
  let visibility;
  beforeEach(() => {
    visibility = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  });
  afterEach(() => {
    vi.useRealTimers();
    delete document.visibilityState;
  });

  // A connected executable whose /local/state answers `current.state`.
  function startConnected(current) {
    return start({
      ...signedIn,
      'GET /local/health': { body: { connected: current.state !== 'blocked', mode: 'proxy', admin: false } },
      'GET /local/state': () => ({ body: { state: current.state, reason: current.reason ?? '', tries: 0 } }),
      'POST /local/disconnect': () => {
        current.state = 'disconnected';
        return { body: { ok: true } };
      },
      'POST /local/connect': () => {
        current.state = 'connected';
        return { body: { connected: true, mode: 'proxy', ok: true } };
      },
    });
  }
  const tick = () => act(async () => vi.advanceTimersByTime(2000));

  it('pulses while reconnecting, stays pressable, and comes back connected', async () => {
    const current = { state: 'reconnecting' };
    startConnected(current);
    await screen.findByText('Переподключение…');
    expect(power().className).toBe('power retry');
    expect(power().disabled).toBe(false);
    expect(power().getAttribute('aria-label')).toBe('Отключить');
    current.state = 'connected';
    await tick();
    expect(screen.getByText('Подключено')).toBeTruthy();
    expect(power().className).toBe('power on');
    expect(errorText()).toBe('');
  });

  it('stops the tries on a press while reconnecting', async () => {
    startConnected({ state: 'reconnecting' });
    await screen.findByText('Переподключение…');
    fireEvent.click(power());
    await screen.findByText('Отключено');
    expect(net.to('POST', '/local/disconnect')).toHaveLength(1);
    expect(errorText()).toBe('');
  });

  it('says the connection was lost, with the first line of the reason, after a give-up', async () => {
    const current = { state: 'connected' };
    startConnected(current);
    await screen.findByText('Подключено');
    current.state = 'disconnected';
    current.reason = 'ядро завершилось: сигнал 9 (SIGKILL)\ncore: last words';
    await tick();
    expect(screen.getByText('Отключено')).toBeTruthy();
    expect(power().className).toBe('power');
    expect(errorText()).toBe('соединение потеряно: ядро завершилось: сигнал 9 (SIGKILL)');
  });

  describe('blocked', () => {
    const REASON = 'ядро завершилось: код 1\ncore: last words';
    const blockedText = () => document.querySelector('.blocked')?.textContent ?? null;

    it.each([
      // the state the page is in first (at start-up "blocked" is the first read), its line
      ['connected', 'Подключено'],
      ['reconnecting', 'Переподключение…'],
      ['blocked', 'Отключено'],
    ])('from %s: shows the reason, then the blocked text, with the button pressable', async (first, line) => {
      const current = { state: first, reason: first === 'blocked' ? REASON : '' };
      startConnected(current);
      await screen.findByText(line);
      Object.assign(current, { state: 'blocked', reason: REASON });
      await tick();
      await tick();
      expect(document.querySelector('.state').textContent).toBe('Отключено');
      expect(errorText()).toBe('соединение потеряно: ядро завершилось: код 1');
      expect(blockedText()).toBe(BLOCKED);
      expect(document.querySelector('.err').nextElementSibling.className).toBe('blocked');
      expect(power().disabled).toBe(false);
      expect(power().getAttribute('aria-label')).toBe('Отключить');
    });

    it('a press disconnects, never connects, and leaves it off; a second press connects', async () => {
      const current = { state: 'connected' };
      startConnected(current);
      await screen.findByText('Подключено');
      Object.assign(current, { state: 'blocked', reason: REASON });
      await tick();
      await waitFor(() => expect(blockedText()).toBe(BLOCKED));

      fireEvent.click(power());
      await waitFor(() => expect(blockedText()).toBeNull());
      expect(net.to('POST', '/local/disconnect')).toHaveLength(1);
      expect(net.to('POST', '/local/connect')).toEqual([]);
      expect(document.querySelector('.state').textContent).toBe('Отключено');
      expect(power().getAttribute('aria-label')).toBe('Подключить');
      expect(errorText()).toBe('');
      // The executable keeps the reason of the loss with its "disconnected".
      await tick();
      expect(blockedText()).toBeNull();
      expect(errorText()).toBe('');

      fireEvent.click(power());
      await screen.findByText('Подключено');
      expect(net.to('POST', '/local/connect')).toHaveLength(1);
      expect(net.to('POST', '/local/disconnect')).toHaveLength(1);
    });

    it('stays blocked, asking again on the next press, when the disconnect gets no reply', async () => {
      const current = { state: 'blocked', reason: REASON };
      start({
        ...signedIn,
        'GET /local/state': () => ({ body: { state: current.state, reason: current.reason, tries: 0 } }),
        'POST /local/disconnect': { fail: true },
      });
      await waitFor(() => expect(blockedText()).toBe(BLOCKED));
      fireEvent.click(power());
      await waitFor(() => expect(errorText()).toBe(NO_REPLY));
      expect(blockedText()).toBe(BLOCKED);
      fireEvent.click(power());
      await waitFor(() => expect(net.to('POST', '/local/disconnect')).toHaveLength(2));
      expect(net.to('POST', '/local/connect')).toEqual([]);
    });
  });

  it('reads every 2 s while visible, never while hidden, and at once when shown again', async () => {
    startConnected({ state: 'connected' });
    await screen.findByText('Подключено');
    await waitFor(() => expect(net.to('GET', '/local/state')).toHaveLength(1));
    await tick();
    expect(net.to('GET', '/local/state')).toHaveLength(2);
    visibility = 'hidden';
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    await tick();
    await tick();
    expect(net.to('GET', '/local/state')).toHaveLength(2);
    visibility = 'visible';
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    expect(net.to('GET', '/local/state')).toHaveLength(3);
  });

  describe('without TUN', () => {
    const NO_TUN = 'TUN недоступен: через VPN идут только программы, которые умеют системный прокси.';
    const notice = () => screen.queryByText(NO_TUN);
    const settle = () => act(() => new Promise((r) => setTimeout(r, 50)));

    // The reply of /local/state for `current`; a `tun` left undefined is not
    // sent at all, as when no connection is up.
    const stateBody = (current) => ({ reason: '', state: current.state, tries: 0, tun: current.tun });

    // A signed-in, disconnected executable with the rights, in `mode`, whose
    // connect brings the link up with `current.upTun` as the TUN outcome. A
    // `current.held` promise holds the state replies back until it resolves.
    function startOff(mode, current) {
      return start({
        ...signedIn,
        'GET /local/health': { body: { connected: false, mode, admin: true } },
        'GET /local/state': async () => {
          if (current.held) await current.held;
          return { body: stateBody(current) };
        },
        'POST /local/connect': () => {
          current.state = 'connected';
          current.tun = current.upTun;
          return { body: { connected: true, mode, ok: true } };
        },
        'POST /local/disconnect': () => {
          current.state = 'disconnected';
          current.tun = undefined;
          return { body: { ok: true } };
        },
      });
    }

    // Connects and waits for the state read that follows the connect; the 2 s
    // timer never fires here, so that read is the page's own.
    async function connect() {
      const before = net.to('GET', '/local/state').length;
      fireEvent.click(await screen.findByRole('button', { name: 'Подключить' }));
      await screen.findByText('Подключено');
      await waitFor(() => expect(net.to('GET', '/local/state').length).toBeGreaterThan(before));
      await settle();
    }

    it.each([
      ['full', false, true],
      ['full', true, false],
      ['proxy', false, false],
      ['foreign', false, true],
    ])('connected in %s with tun %j: the notice shows %j at once and goes on a disconnect', async (mode, tun, shown) => {
      startOff(mode, { state: 'disconnected', upTun: tun });
      await connect();
      expect(notice() !== null).toBe(shown);
      if (shown) {
        expect(notice().className).toBe('hint note');
        expect(notice().previousElementSibling).toBe(document.querySelector('.hint'));
      }
      fireEvent.click(power());
      await screen.findByText('Отключено');
      expect(notice()).toBeNull();
    });

    it('follows every state read: shown only while up with tun false', async () => {
      const current = { state: 'connected' };
      start({
        ...signedIn,
        'GET /local/health': { body: { connected: true, mode: 'foreign', admin: true } },
        'GET /local/state': () => ({ body: stateBody(current) }),
      });
      await screen.findByText('Подключено');
      for (const [state, tun, line, shown] of [
        ['connected', undefined, 'Подключено', false],
        ['connected', false, 'Подключено', true],
        ['reconnecting', false, 'Переподключение…', true],
        ['reconnecting', undefined, 'Переподключение…', false],
        ['connected', true, 'Подключено', false],
        ['connected', false, 'Подключено', true],
        ['disconnected', undefined, 'Отключено', false],
      ]) {
        Object.assign(current, { state, tun });
        await tick();
        expect(screen.getByText(line)).toBeTruthy();
        expect([state, tun, notice() !== null]).toEqual([state, tun, shown]);
      }
    });

    it("keeps an earlier connection's tun false off a new connect until the executable answers", async () => {
      const current = { state: 'disconnected', upTun: false };
      startOff('full', current);
      await connect();
      expect(notice()).not.toBeNull();
      fireEvent.click(power());
      await screen.findByText('Отключено');

      const held = deferred();
      current.held = held.promise;
      current.upTun = true;
      fireEvent.click(power());
      await screen.findByText('Подключено');
      await settle();
      expect(notice()).toBeNull();
      await act(async () => held.resolve());
      await settle();
      expect(notice()).toBeNull();
      expect(screen.getByText('Подключено')).toBeTruthy();
    });
  });
});
