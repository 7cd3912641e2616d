import { useEffect, useRef, useState } from 'react';
import { TOKEN_KEY, fetchMe, local, messageForStatus, postCredentials } from './api.js';
import { NODE_LABEL } from './config.js';
import { useLinkState } from './linkState.js';
import Waves from './Waves.jsx';

export const routeOptions = [
  { mode: 'proxy', label: 'Браузер' },
  { mode: 'foreign', label: 'Зарубежное' },
  { mode: 'full', label: 'Весь трафик' },
];

const hints = {
  proxy: 'Только программы, которые умеют системный прокси.',
  foreign: 'VPN для зарубежных сайтов, .ru напрямую. Нужен администратор.',
  full: 'Весь трафик в Хельсинки. Нужен администратор.',
};

// Under the hint while connected in a mode that wants TUN but runs without it:
// the core could not start its TUN inbound and the system proxy carries only
// the programs that honour it.
const NO_TUN = 'TUN недоступен: через VPN идут только программы, которые умеют системный прокси.';

// The power button and the status line for each connection state; "retry"
// is the executable's own attempt to bring a lost connection back, "blocked"
// what follows when it gives up in a mode with the leak guard: the guard stays
// up and nothing leaves until the user disconnects.
const stateLines = {
  off: 'Отключено',
  wait: 'Подключение…',
  on: 'Подключено',
  retry: 'Переподключение…',
  blocked: 'Отключено',
};
const powerClasses = { off: 'power', wait: 'power', on: 'power on', retry: 'power retry', blocked: 'power' };
// The states a press of the power button ends with a disconnect.
const linked = (conn) => conn === 'on' || conn === 'retry' || conn === 'blocked';

// Under the reason of the loss while the leak guard holds the traffic back.
export const BLOCKED = 'Интернет заблокирован, чтобы трафик не ушёл мимо VPN. Нажми кнопку, чтобы отключиться.';

// Shown when the executable's loopback server gives no reply at all.
export const NO_REPLY = 'Приложение не ответило. Попробуйте ещё раз.';

function readStoredToken() {
  try {
    return localStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function storeToken(token) {
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage may be unavailable; the session store still keeps the account.
  }
}

function saveSession(token, email, password) {
  return local('/local/session', { method: 'POST', json: { token, email, password } }).catch(() => {});
}

export default function App() {
  const [token, setToken] = useState(readStoredToken);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [ready, setReady] = useState(false);
  const [tab, setTab] = useState('login');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [user, setUser] = useState(null);
  const [conn, setConn] = useState('off');
  const [mode, setMode] = useState('proxy');
  const [admin, setAdmin] = useState(false);
  // Whether the core runs its TUN inbound, from the latest /local/state; null
  // when that read did not say (it says only while a connection is up).
  const [tun, setTun] = useState(null);

  // The account check reads the fields as they are when it runs.
  const fields = useRef({ email: '', password: '' });
  fields.current = { email, password };
  // Cleared by a typed sign-in. Set by "Выйти", so the stored credentials do not
  // sign the user straight back in, and when a token from an automatic sign-in is
  // refused, so a service that keeps refusing cannot start an endless loop.
  const autoSignIn = useRef({ allowed: true, lastToken: '' });
  // What the state reads compare with; a disconnect the user asked for is
  // not a lost connection.
  const connNow = useRef(conn);
  connNow.current = conn;
  const leaving = useRef(false);
  // Counts the connect attempts and the sign-outs: an attempt whose number is
  // no longer the latest was ended by a sign-out and must not touch the page.
  const attempt = useRef(0);

  const signedIn = ready && token !== '' && user !== null;
  const readState = useLinkState(signedIn, ({ state, reason, tun: runsTun }) => {
    setTun(typeof runsTun === 'boolean' ? runsTun : null);
    const was = connNow.current;
    if (was === 'wait' || leaving.current) return;
    if (state === 'connected') setConn('on');
    if (state === 'reconnecting') setConn('retry');
    const lost = (state === 'disconnected' && was !== 'off') || (state === 'blocked' && was !== 'blocked');
    if (!lost) return;
    setConn(state === 'blocked' ? 'blocked' : 'off');
    if (typeof reason === 'string' && reason !== '') {
      setError(`соединение потеряно: ${reason.split('\n')[0]}`);
    }
  });

  // A disconnect the user asked for: the state reads meanwhile are not taken
  // for a lost connection. Resolves with the reply, or null when none came.
  async function askDisconnect() {
    leaving.current = true;
    try {
      return await local('/local/disconnect', { method: 'POST' });
    } catch {
      return null;
    } finally {
      leaving.current = false;
    }
  }

  useEffect(() => {
    local('/local/health')
      .then(({ body }) => {
        if (body.connected === true) setConn('on');
        if (typeof body.mode === 'string' && body.mode !== '') setMode(body.mode);
        if (typeof body.admin === 'boolean') setAdmin(body.admin);
      })
      .catch(() => {});
    local('/local/session')
      .then(({ body }) => {
        if (typeof body.email === 'string' && body.email !== '') {
          setEmail(body.email);
          fields.current.email = body.email;
        }
        if (typeof body.password === 'string' && body.password !== '') {
          setPassword(body.password);
          fields.current.password = body.password;
        }
        if (typeof body.token === 'string' && body.token !== '') {
          storeToken(body.token);
          setToken(body.token);
        }
      })
      .catch(() => {})
      .finally(() => setReady(true));
  }, []);

  useEffect(() => {
    if (!ready) return;
    if (token === '') {
      const { email: e, password: p } = fields.current;
      if (e !== '' && p.length >= 8 && autoSignIn.current.allowed) {
        postCredentials('login', e, p)
          .then((result) => {
            autoSignIn.current.lastToken = result.token;
            storeToken(result.token);
            setToken(result.token);
            setUser(result.user);
            saveSession(result.token, e, p);
          })
          .catch(() => setUser(null));
      } else {
        setUser(null);
      }
      return;
    }
    fetchMe(token)
      .then((me) => {
        setUser(me);
        if (typeof me.email === 'string') setEmail(me.email);
      })
      .catch(() => {
        if (token === autoSignIn.current.lastToken) autoSignIn.current.allowed = false;
        storeToken('');
        setToken('');
        setUser(null);
      });
  }, [ready, token]);

  async function submitCredentials(event) {
    event.preventDefault();
    setError('');
    if (password.length < 8) {
      setError('Пароль от 8 символов.');
      return;
    }
    setBusy(true);
    try {
      const result = await postCredentials(tab, email, password);
      autoSignIn.current = { allowed: true, lastToken: '' };
      storeToken(result.token);
      setToken(result.token);
      setUser(result.user);
      await saveSession(result.token, email, password);
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  }

  async function togglePower() {
    if (token === '' || conn === 'wait') return;
    if (linked(conn)) {
      if ((await askDisconnect()) === null) {
        // Whether the connection went down is unknown; stay as it was so a
        // second press can try again.
        setError(NO_REPLY);
        return;
      }
      setConn('off');
      setError('');
      return;
    }
    const mine = ++attempt.current;
    const ended = () => attempt.current !== mine;
    setConn('wait');
    setTun(null);
    setError('');
    const connect = () => local('/local/connect', { method: 'POST', token }).catch(() => null);
    let reply = await connect();
    if (ended()) return;
    if (reply !== null && reply.body.needAdmin === true) {
      // The button stays in the wait state while the rights prompt is up, so
      // a second press cannot ask for them again.
      setError('Нужны права администратора для этого режима');
      const rights = await local('/local/elevate', { method: 'POST' }).catch(() => null);
      const admitted = rights !== null && rights.ok && rights.body.admin === true;
      if (admitted) setAdmin(true);
      // Signing out while the prompt was up ends the attempt here.
      if (ended()) return;
      if (rights !== null && !rights.ok) {
        setConn('off');
        setError(messageForStatus(rights.status, rights.body.error));
        return;
      }
      if (!admitted) {
        // A restart with the rights is on its way (or no reply came, which is
        // how that restart can look from here): the page waits for it.
        setConn('off');
        return;
      }
      // A root helper now runs for this process: the same connect goes once
      // more. A second needAdmin is shown as a failure, not asked about again.
      setError('');
      reply = await connect();
      if (ended()) return;
    }
    if (reply === null) {
      setConn('off');
      setError(NO_REPLY);
      return;
    }
    if (!reply.ok || reply.body.needAdmin === true) {
      setConn('off');
      setError(messageForStatus(reply.status, reply.body.error));
      return;
    }
    setConn('on');
    // The connect reply does not say whether TUN came up; /local/state does.
    readState();
  }

  async function chooseMode(next) {
    if (conn !== 'off') {
      setError('Сначала отключись');
      return;
    }
    let reply;
    try {
      reply = await local('/local/mode', { method: 'POST', json: { mode: next } });
    } catch {
      setError('не сменить режим');
      return;
    }
    if (!reply.ok) {
      const text = reply.body.error;
      setError(typeof text === 'string' && text !== '' ? text : 'не сменить режим');
      return;
    }
    if (typeof reply.body.mode === 'string' && reply.body.mode !== '') setMode(reply.body.mode);
  }

  async function logOut() {
    // A connect still on its way is ended with the rest: its reply, when it
    // comes, changes nothing.
    attempt.current += 1;
    if (conn !== 'off') {
      // Signing out goes on even without a reply: the account data is the page's own.
      await askDisconnect();
    }
    autoSignIn.current.allowed = false;
    storeToken('');
    setToken('');
    setUser(null);
    setConn('off');
    setError('');
    // The stored password is dropped, so a later start does not sign back in.
    await saveSession('', email, '');
  }

  let view;
  if (!ready) {
    view = <p className="meta dim">Секунда…</p>;
  } else if (token === '' || !user) {
    view = (
      <>
        <div className="tabs">
          {[
            ['login', 'Вход'],
            ['register', 'Регистрация'],
          ].map(([name, label]) => (
            <button
              key={name}
              type="button"
              className={tab === name ? 'tab on' : 'tab'}
              onClick={() => {
                setTab(name);
                setError('');
              }}
            >
              {label}
            </button>
          ))}
        </div>
        <form className="form" onSubmit={submitCredentials}>
          <input
            type="email"
            required
            autoComplete="email"
            placeholder="email"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
          <input
            type="password"
            required
            autoComplete={tab === 'register' ? 'new-password' : 'current-password'}
            placeholder="пароль от 8 символов"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          <button className="primary" type="submit" disabled={busy}>
            {busy ? 'Секунда…' : tab === 'register' ? 'Создать аккаунт' : 'Войти'}
          </button>
        </form>
        {error !== '' && <p className="err">{error}</p>}
      </>
    );
  } else {
    let hint = hints[mode] ?? '';
    if (mode !== 'proxy' && !admin) hint += ' Запустится запрос прав.';
    const proxyOnly = (conn === 'on' || conn === 'retry') && mode !== 'proxy' && tun === false;
    view = (
      <>
        <p className="state">{stateLines[conn]}</p>
        <button
          type="button"
          className={powerClasses[conn]}
          disabled={conn === 'wait'}
          aria-label={linked(conn) ? 'Отключить' : 'Подключить'}
          onClick={togglePower}
        >
          <span />
        </button>
        <p className="meta">{user.email}</p>
        <p className="meta dim">{NODE_LABEL}</p>
        <div className="routes">
          {routeOptions.map((option) => (
            <button
              key={option.mode}
              type="button"
              className={option.mode === mode ? 'route on' : 'route'}
              onClick={() => chooseMode(option.mode)}
            >
              {option.label}
            </button>
          ))}
        </div>
        <p className="hint">{hint}</p>
        {proxyOnly && <p className="hint note">{NO_TUN}</p>}
        {error !== '' && <p className="err">{error}</p>}
        {conn === 'blocked' && <p className="blocked">{BLOCKED}</p>}
        <button type="button" className="ghost" onClick={logOut}>
          Выйти
        </button>
      </>
    );
  }

  return (
    <div className="app">
      <Waves />
      <div className="veil" />
      <div className="shell">
        <p className="logo">KORVO</p>
        {view}
      </div>
    </div>
  );
}
