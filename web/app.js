// The share-link terminal: one SSH session held by the relay, rendered with xterm.js. The relay is the SSH
// client; this script only shows the output, sends keystrokes and sizes, and reports how the session went.
(function () {
  'use strict';

  var TICKET_KEY = 'zembrask.ticket';
  var SESSION_KEY = 'zembrask.session_id';
  var SUBPROTOCOL = 'zembrask';
  var TICKET_PREFIX = 'zembrask.ticket.';
  var RESIZE_DELAY_MS = 120;
  var MIN_COLS = 20;
  var MIN_ROWS = 5;
  var FLOOR_COLS = 80;
  var FLOOR_ROWS = 24;
  var UPGRADE_CLOSED_TEXT = 'The connection closed before it was established. ' +
    'The ticket may have expired, or the relay may have refused the upgrade.';

  var dot = document.getElementById('dot');
  var statusText = document.getElementById('status');
  var termEl = document.getElementById('term');
  var overlay = document.getElementById('overlay');
  var overlayTitle = document.getElementById('overlay-title');
  var overlayMsg = document.getElementById('overlay-msg');
  var retry = document.getElementById('retry');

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

  // Session storage can be missing or refuse (private modes, storage switched off): the tab then simply
  // forgets its ticket and session ID on reload.
  function storageGet(key) {
    try {
      return window.sessionStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      window.sessionStorage.setItem(key, value);
    } catch (e) {
      // ignored: see above
    }
  }

  function setState(state, text) {
    dot.className = state;
    statusText.textContent = text;
  }

  function showOverlay(title, message, withButton) {
    overlayTitle.textContent = title;
    overlayMsg.textContent = message;
    retry.hidden = !withButton;
    overlay.hidden = false;
  }

  // The ticket travels in the link's last segment; it leaves the address bar (and so the history and any
  // later Referer) at once and stays in this tab's storage, so a reload still finds it.
  function takeTicket() {
    var m = /^\/s\/(.+)$/.exec(window.location.pathname);
    if (m) {
      var t;
      try {
        t = decodeURIComponent(m[1]);
      } catch (e) {
        t = m[1];  // broken escapes: the relay judges the ticket as it stands
      }
      storageSet(TICKET_KEY, t);
      window.history.replaceState(null, '', '/s/');
      return t;
    }
    return storageGet(TICKET_KEY);
  }

  // Stable across reloads of the tab, so the relay re-attaches it to its running session.
  function sessionId() {
    var id = storageGet(SESSION_KEY);
    if (id) return id;
    if (window.crypto && typeof window.crypto.randomUUID === 'function') {
      id = window.crypto.randomUUID();
    } else {
      // randomUUID exists only on secure origins (HTTPS or loopback).
      id = 'sid-' + Date.now().toString(16) + '-' + Math.random().toString(16).slice(2);
    }
    storageSet(SESSION_KEY, id);
    return id;
  }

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
    var msg;
    try {
      msg = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (msg === null || typeof msg !== 'object') return;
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
      var reason = typeof msg.message === 'string' && msg.message !== '' ? msg.message : 'No reason given.';
      setState('closed', started ? 'Ended' : 'Refused');
      showOverlay(started ? 'The relay ended this session' : 'The relay refused this session', reason, false);
      sock.close();
    }
  }

  function onClosed(code) {
    if (closedByUs) return;
    setState('closed', 'Disconnected');
    showOverlay('Disconnected',
      code === 1006 ? UPGRADE_CLOSED_TEXT : 'The session ended (code ' + code + ').', true);
  }

  function connect() {
    started = false;
    overlay.hidden = true;
    setState('connecting', 'Connecting…');
    var scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    var url = scheme + '//' + window.location.host + '/v1/broker/connect' +
      '?session_id=' + encodeURIComponent(sessionId()) +
      '&cols=' + term.cols + '&rows=' + term.rows;
    var sock;
    try {
      sock = new WebSocket(url, [TICKET_PREFIX + ticket, SUBPROTOCOL]);
    } catch (e) {
      // A ticket that cannot be a subprotocol: as far as this page can tell, the relay refused it.
      ws = null;
      onClosed(1006);
      return;
    }
    sock.binaryType = 'arraybuffer';
    ws = sock;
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

  ticket = takeTicket();
  if (!ticket) {
    setState('closed', 'No access ticket');
    showOverlay('This link is missing its access ticket',
      'Open the share link you were given. If you reloaded after the tab was closed, ask for a new link ' +
      '\u2014 tickets are short-lived by design.', false);
    return;
  }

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

  retry.addEventListener('click', function () {
    closedByUs = false;
    connect();
  });

  connect();
})();
