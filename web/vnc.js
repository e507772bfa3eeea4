// The share-link VNC viewer. Unlike the terminal and RDP pages, the relay is no client here: it pipes one
// WebSocket to the VNC server, and noVNC speaks RFB itself in this page. The VNC password (and a user name
// where the security type needs one) is therefore typed here and travels through the relay to the server;
// it is held only until the session connects, never stored.
//
// The import is what orders this module after the client library, which evaluates with a top-level await.
import { RFB } from '/web/novnc.js';
import { el, pageChrome, sessionId, socketAddress, socketProtocols, startWithTicket } from '/web/common.js';

window.__zembrVncBooted = true;

const LOST_TEXT = 'The connection to the relay was lost. The link may have expired.';
const REJECTED_TEXT = 'The server rejected those credentials.';
const PASSWORD_TITLE = 'This VNC server needs a password';
const USER_TITLE = 'This VNC server needs a username and password';

const chrome = pageChrome();
const { overlay, retry, setState, showOverlay } = chrome;
const screen = el('screen');
const auth = el('auth');
const authForm = el('auth-form');
const authTitle = el('auth-title');
const authUser = el('auth-user');
const authPass = el('auth-pass');
const authErr = el('auth-err');
const verify = el('verify');
const verifyFp = el('verify-fp');
const verifyOk = el('verify-ok');
const verifyNo = el('verify-no');

let ticket = null;
let client = null;
let closedByUs = false;
// Held from the moment it is typed until the session connects, so that Reconnect after a lost handshake
// need not ask again; never written anywhere.
let pendingPassword = null;
let requestedTypes = ['password'];
// The prompt answers the handshake that asked (no new connection) rather than starting a fresh one.
let resumeInPlace = false;
let route = '';

function errorText(e) {
  if (e && typeof e.message === 'string' && e.message !== '') return e.message;
  return String(e);
}

function hexPairs(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(':');
}

// What the verification panel shows for the server's public key: its SHA-256 where the browser can hash
// (secure origins only), else the key itself.
async function fingerprint(key) {
  const bytes = key instanceof Uint8Array ? key : new Uint8Array(key || []);
  if (bytes.length === 0) return 'unavailable';
  const subtle = window.crypto && window.crypto.subtle;
  if (!subtle || typeof subtle.digest !== 'function') return hexPairs(bytes);
  try {
    return 'SHA256 ' + hexPairs(new Uint8Array(await subtle.digest('SHA-256', bytes)));
  } catch (e) {
    return hexPairs(bytes);
  }
}

// A refused upgrade looks the same to a script whatever the reason; the relay answers a plain GET of the
// route after the same checks, so its body says why. Nothing to say on success or a network failure.
async function diagnose() {
  let res;
  try {
    res = await window.fetch(window.location.origin + route, {
      headers: { Authorization: 'Bearer ' + ticket },
      cache: 'no-store',
    });
  } catch (e) {
    return null;
  }
  if (res.ok) return null;
  let body = '';
  try {
    body = (await res.text()).trim();
  } catch (e) {
    body = '';
  }
  return body !== '' ? body : 'The relay refused the connection (HTTP ' + res.status + ').';
}

function dropClient() {
  const c = client;
  client = null;
  if (c === null) return;
  try {
    c.disconnect();
  } catch (e) {
    // already closed
  }
}

// The credential prompt, either answering the running handshake or, after a rejection, for a fresh
// connection. Disconnects are not reported while it is shown.
function showPrompt(inHandshake, error) {
  if (!inHandshake) dropClient();
  closedByUs = true;
  resumeInPlace = inHandshake;
  const needsUser = requestedTypes.includes('username');
  authUser.hidden = !needsUser;
  authUser.required = needsUser;
  authTitle.textContent = needsUser ? USER_TITLE : PASSWORD_TITLE;
  authErr.textContent = error || '';
  authErr.hidden = !error;
  authPass.value = '';
  verify.hidden = true;
  overlay.hidden = true;
  auth.hidden = false;
  if (needsUser && authUser.value === '') authUser.focus();
  else authPass.focus();
}

function onDisconnect(clean) {
  client = null;
  if (closedByUs) return;
  setState('closed', 'Disconnected');
  verify.hidden = true;
  if (clean) {
    showOverlay('Session ended', 'The VNC server closed the connection.', true);
    return;
  }
  diagnose().then((text) => {
    if (client !== null) return;  // a new connection started meanwhile
    showOverlay('Disconnected', text || LOST_TEXT, true);
  });
}

function connect(password, username) {
  overlay.hidden = true;
  auth.hidden = true;
  verify.hidden = true;
  closedByUs = false;
  resumeInPlace = false;
  pendingPassword = password ?? null;
  setState('connecting', 'Connecting…');
  const options = { wsProtocols: socketProtocols(ticket), shared: true };
  if (password != null || username != null) {
    options.credentials = { password: password ?? '' };
    if (username != null) options.credentials.username = username;
  }
  let c;
  try {
    c = new RFB(screen, socketAddress(route), options);
    c.scaleViewport = true;
    c.clipViewport = false;
  } catch (e) {
    client = null;
    showOverlay('Could not start the viewer', errorText(e), true);
    return;
  }
  client = c;
  // Events of a client this page has already dropped say nothing about the current one.
  const on = (type, handler) => c.addEventListener(type, (ev) => {
    if (client === c) handler(ev.detail || {});
  });
  on('connect', () => {
    setState('open', 'Connected');
    auth.hidden = true;
    pendingPassword = null;
    c.focus();
  });
  on('credentialsrequired', (d) => {
    requestedTypes = Array.isArray(d.types) && d.types.length > 0 ? d.types : ['password'];
    setState('connecting', 'Credentials required');
    showPrompt(true, null);
  });
  on('securityfailure', (d) => {
    closedByUs = true;
    setState('closed', 'Authentication failed');
    showPrompt(false, typeof d.reason === 'string' && d.reason !== '' ? d.reason : REJECTED_TEXT);
  });
  on('serververification', (d) => {
    setState('connecting', 'Verify the server');
    fingerprint(d.publickey).then((fp) => {
      if (client !== c) return;
      verifyFp.textContent = fp;
      auth.hidden = true;
      overlay.hidden = true;
      verify.hidden = false;
      verifyOk.focus();
    });
  });
  on('desktopname', (d) => {
    if (typeof d.name === 'string' && d.name !== '') document.title = d.name + ' \u2014 Zembrask';
  });
  on('disconnect', (d) => onDisconnect(d.clean === true));
}

authForm.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const creds = { password: authPass.value };
  if (requestedTypes.includes('username')) creds.username = authUser.value;
  auth.hidden = true;
  if (resumeInPlace && client !== null) {
    try {
      closedByUs = false;
      setState('connecting', 'Authenticating…');
      pendingPassword = creds.password;
      client.sendCredentials(creds);
      return;
    } catch (e) {
      // the running client cannot take them: start afresh below
    }
  }
  connect(creds.password, creds.username);
});

verifyOk.addEventListener('click', () => {
  verify.hidden = true;
  setState('connecting', 'Connecting…');
  try {
    client.approveServer();
  } catch (e) {
    showOverlay('Could not continue', errorText(e), true);
  }
});

verifyNo.addEventListener('click', () => {
  closedByUs = true;
  dropClient();
  verify.hidden = true;
  setState('closed', 'Not verified');
  showOverlay('Server not approved', 'You did not approve the server\u2019s key, so no session was opened.', true);
});

retry.addEventListener('click', () => connect(pendingPassword));

// noVNC lets go of every key it has sent as pressed when the window loses the focus, but not when only its
// canvas does (a click on the bar) nor when the tab is hidden without that: a key then let go never
// reaches the canvas, and the VNC server keeps it held (a Shift stuck down turns the next typing into
// capitals). Its release runs on the window's blur event, so the page raises one in those cases too; with
// nothing held it sends nothing.
function releaseKeys() {
  if (client !== null) window.dispatchEvent(new Event('blur'));
}
screen.addEventListener('focusout', releaseKeys);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') releaseKeys();
});

startWithTicket('/v/', chrome, {
  status: 'No ticket',
  title: 'This link is incomplete',
  message: 'Open the share link you were sent. If you reloaded after closing the tab, ask for a new link.',
}, (t) => {
  ticket = t;
  route = '/v1/broker/vnc?session_id=' + encodeURIComponent(sessionId());
  connect();
});
