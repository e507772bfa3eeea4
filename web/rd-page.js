// The RDP component page: the browser speaks RDP itself, through the relay's RDCleanPath proxy on
// /v1/web-rdp. The relay checks the one-time session token in the proxy address, reaches the target named
// when the token was minted, does the TLS handshake and pins the certificate; this module only starts the
// component, hands it the login typed into the bar, and shows how far the connection got.
import { socketAddress } from './common.js';

// The relay ignores the destination and the proxy auth token: the target is the token's, and the token in
// the proxy address is what it checks. The component insists on both, so they get fixed values.
const DESTINATION = 'rdp-target:3389';
const AUTH_TOKEN = 'zembrask-web-rdp';
const PROXY_PATH = '/v1/web-rdp';
const LOG_LEVEL = 'info';
const MIN_WIDTH = 640;
const MIN_HEIGHT = 400;
// The component's failure kinds, by their number.
const KINDS = ['General', 'WrongPassword', 'LogonFailure', 'AccessDenied', 'RDCleanPath', 'ProxyConnect',
  'NegotiationFailure'];

// The session token from the address fragment, read anew each time (it is never stored or removed);
// empty when the fragment has none.
export function sessionToken(hash) {
  try {
    return new URLSearchParams(String(hash).replace(/^#/, '')).get('token') ?? '';
  } catch (e) {
    return '';
  }
}

// The proxy's WebSocket address on the page's own origin, with the token as the query.
export function proxyAddress(origin, token) {
  return socketAddress(token ? PROXY_PATH + '?token=' + encodeURIComponent(token) : PROXY_PATH, new URL(origin));
}

// What a failure says: its message when it has one, else a text made of what it offers (the component's
// failures carry only a kind and a back trace), then " | " and the back trace when there is one.
export function failureText(err) {
  const text = failureMessage(err);
  let trace = '';
  if (err !== null && typeof err === 'object' && typeof err.backtrace === 'function') {
    try {
      const t = err.backtrace();
      if (t !== undefined && t !== null) trace = String(t);
    } catch (e) {
      // no back trace to show
    }
  }
  return trace ? text + ' | ' + trace : text;
}

// The message alone: the failure's own, else its kind, else its text form.
export function failureMessage(err) {
  let text = '';
  if (typeof err === 'string') {
    text = err;
  } else if (err !== null && typeof err === 'object') {
    if (typeof err.message === 'string' && err.message !== '') text = err.message;
    if (!text && typeof err.kind === 'function') {
      try {
        const kind = err.kind();
        text = KINDS[kind] ?? 'failure kind ' + String(kind);
      } catch (e) {
        // no kind to show
      }
    }
  }
  if (!text) {
    try {
      text = String(err);
    } catch (e) {
      text = 'unknown failure';
    }
  }
  return text;
}

export function startPage({ component, backend }) {
  const statusText = document.getElementById('status');
  const mount = document.getElementById('mount');
  const user = document.getElementById('user');
  const pass = document.getElementById('pass');
  const domain = document.getElementById('domain');
  const go = document.getElementById('go');

  let ui = null;
  let element = null;
  // Connect may be pressed again at any time: only the latest attempt writes the status, so an older
  // session that ends or fails later does not overwrite what the newer one shows.
  let attempt = 0;

  function setStatus(text) {
    statusText.textContent = text;
  }

  function desktopSize() {
    const top = Math.round(element.getBoundingClientRect().top);
    return {
      width: Math.max(MIN_WIDTH, Math.round(window.innerWidth)),
      height: Math.max(MIN_HEIGHT, Math.round(window.innerHeight - top)),
    };
  }

  async function connect() {
    if (!ui) {
      setStatus('not ready yet');
      return;
    }
    const token = sessionToken(window.location.hash);
    if (!token) {
      setStatus('missing session token');
      return;
    }
    const mine = ++attempt;
    const show = (text) => { if (mine === attempt) setStatus(text); };
    try {
      show('connecting…');
      const config = ui.configBuilder()
        .withDestination(DESTINATION)
        .withProxyAddress(proxyAddress(window.location.origin, token))
        .withAuthToken(AUTH_TOKEN)
        .withUsername(user.value)
        .withPassword(pass.value)
        .withServerDomain(domain.value || '')
        .withDesktopSize(desktopSize())
        .build();
      const session = await ui.connect(config);
      try {
        ui.setVisibility(true);
      } catch (e) {
        // not the connection's failure: the session goes on, so the user is not told
      }
      show('connected');
      if (session && typeof session.run === 'function') {
        await session.run();
        show('session ended');
      }
    } catch (err) {
      show('❌ ' + failureText(err));
    }
  }

  go.addEventListener('click', () => { connect(); });

  (async () => {
    try {
      await component();
      const rdp = await backend();
      await rdp.init(LOG_LEVEL);
      element = document.createElement('iron-remote-desktop');
      element.setAttribute('scale', 'fit');
      // The component reads its backend when it is created inside the page, so it is set before the append.
      element.module = rdp.Backend;
      element.addEventListener('ready', (event) => {
        ui = (event.detail && event.detail.irgUserInteraction) || null;
        setStatus(ui ? 'ready — enter the host login and Connect' : 'ready but no interaction API');
        if (!sessionToken(window.location.hash)) setStatus('no session token in the URL (#token=…)');
      });
      mount.appendChild(element);
    } catch (err) {
      setStatus('init failed: ' + failureMessage(err));
    }
  })();
}
