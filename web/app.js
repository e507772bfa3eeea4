// The share-link terminal: one SSH session held by the relay, rendered with xterm.js. The relay is the SSH
// client; this module only shows the output, sends keystrokes and sizes, and reports how the session went.
// xterm.js and its fit add-on are plain scripts before it: they define the globals Terminal and FitAddon.
import { openSocket, pageChrome, parseMessage, reasonText, sessionId, startWithTicket } from '/web/common.js';

var RESIZE_DELAY_MS = 120;
var MIN_COLS = 20;
var MIN_ROWS = 5;
var FLOOR_COLS = 80;
var FLOOR_ROWS = 24;
var UPGRADE_CLOSED_TEXT = 'The connection closed before it was established. ' +
  'The ticket may have expired, or the relay may have refused the upgrade.';

var termEl = document.getElementById('term');
var chrome = pageChrome();
var setState = chrome.setState;
var showOverlay = chrome.showOverlay;

var ticket = null;
var ws = null;
var closedByUs = false;
var started = false;
var resizeTimer = null;
var term = null;
var fitAddon = null;
// What this socket was last told, so that a change that leaves the cell size as it was sends nothing.
var sentCols = 0;
var sentRows = 0;
var encoder = new TextEncoder();

// Fits the terminal to its container. A container that is not laid out yet (a background tab) measures
// next to nothing; the relay creates the remote terminal at the size the connect URL names, so such a
// size is replaced by 80x24 and the fit does not count.
function fitTerminal() {
  try {
    fitAddon.fit();
  } catch (e) {
    // no measurable container yet
  }
  if (term.cols < MIN_COLS || term.rows < MIN_ROWS) {
    term.resize(FLOOR_COLS, FLOOR_ROWS);
    return false;
  }
  return true;
}

function socketOpen() {
  return ws !== null && ws.readyState === WebSocket.OPEN;
}

function sendResize() {
  if (!socketOpen()) return;
  if (term.cols === sentCols && term.rows === sentRows) return;
  sentCols = term.cols;
  sentRows = term.rows;
  ws.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
}

// A window drag reports a stream of sizes; only the last one, 120 ms after it, is fitted and sent.
function scheduleFit() {
  if (resizeTimer !== null) window.clearTimeout(resizeTimer);
  resizeTimer = window.setTimeout(function () {
    resizeTimer = null;
    if (fitTerminal()) sendResize();
  }, RESIZE_DELAY_MS);
}

// The backlog is bytes: decoded without any text decoding, so a character cut at its edge still renders.
function base64Bytes(b64) {
  var bin = window.atob(b64);
  var out = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function onText(sock, data) {
  var msg = parseMessage(data);
  if (msg === null) return;
  if (msg.type === 'backlog') {
    started = true;
    var bytes;
    try {
      bytes = base64Bytes(typeof msg.data_b64 === 'string' ? msg.data_b64 : '');
    } catch (e) {
      return;
    }
    if (bytes.length > 0) term.write(bytes);
  } else if (msg.type === 'error') {
    closedByUs = true;
    setState('closed', started ? 'Ended' : 'Refused');
    showOverlay(started ? 'The relay ended this session' : 'The relay refused this session', reasonText(msg.message),
      false);
    sock.close();
  }
}

function onClosed(code) {
  if (closedByUs) return;
  chrome.showClosed(code, UPGRADE_CLOSED_TEXT);
}

function connect() {
  started = false;
  chrome.hideOverlay();
  setState('connecting', 'Connecting…');
  var sock = openSocket('/v1/broker/connect?session_id=' + encodeURIComponent(sessionId()) +
    '&cols=' + term.cols + '&rows=' + term.rows, ticket);
  ws = sock;
  if (sock === null) {
    onClosed(1006);
    return;
  }
  sentCols = 0;
  sentRows = 0;
  sock.onopen = function () {
    if (ws !== sock) return;
    setState('open', 'Connected');
    term.focus();
    sendResize();
  };
  sock.onmessage = function (ev) {
    if (ws !== sock) return;
    if (typeof ev.data === 'string') onText(sock, ev.data);
    else term.write(new Uint8Array(ev.data));
  };
  // Errors are not reported on their own: a close always follows.
  sock.onclose = function (ev) {
    if (ws !== sock) return;
    ws = null;
    onClosed(ev.code);
  };
}

// The terminal and its first connection; without a ticket the page makes neither.
function start() {
  term = new Terminal({
    cursorBlink: true,
    fontFamily: 'Consolas, "SF Mono", "DejaVu Sans Mono", monospace',
    fontSize: 14,
    scrollback: 5000,
    theme: { background: '#20242f', foreground: '#f0f6fc', cursor: '#6b8eff' },
  });
  fitAddon = new FitAddon.FitAddon();
  term.loadAddon(fitAddon);
  term.open(termEl);
  fitTerminal();

  term.onData(function (data) {
    if (socketOpen()) ws.send(encoder.encode(data));
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(scheduleFit).observe(termEl);
  window.addEventListener('resize', scheduleFit);

  chrome.retry.addEventListener('click', function () {
    closedByUs = false;
    connect();
  });

  connect();
}

startWithTicket('/s/', chrome, {
  status: 'No access ticket',
  title: 'This link is missing its access ticket',
  message: 'Open the share link you were given. If you reloaded after the tab was closed, ask for a new link ' +
    '\u2014 tickets are short-lived by design.',
}, function (t) {
  ticket = t;
  start();
});
