// The share-link remote desktop: one RDP session held by the relay, shown in a canvas. The relay is the RDP
// client; this script only paints the rectangles it sends, scales the picture into the window, and sends
// keyboard and mouse input back as JSON events in remote-desktop pixels.
import { openSocket, pageChrome, parseMessage, reasonText, sessionId, startWithTicket } from '/web/common.js';

var BAR_HEIGHT = 34;
var MIN_WIDTH = 640;
var MIN_HEIGHT = 480;
var RESIZE_DELAY_MS = 200;
var FRAME_VERSION = 1;
var RECT_HEADER = 12;
var UPGRADE_CLOSED_TEXT = 'The connection closed before it was established. ' +
  'The ticket may have expired, or the relay refused the upgrade.';

// KeyboardEvent.code to the make code of PC scan code set 1. Keys whose make code carries the 0xE0
// prefix are in EXTENDED_KEYS with the byte after it; the relay sets the prefix from the flag.
var KEYS = {
  Escape: 0x01, Digit1: 0x02, Digit2: 0x03, Digit3: 0x04, Digit4: 0x05, Digit5: 0x06, Digit6: 0x07,
  Digit7: 0x08, Digit8: 0x09, Digit9: 0x0a, Digit0: 0x0b, Minus: 0x0c, Equal: 0x0d, Backspace: 0x0e,
  Tab: 0x0f, KeyQ: 0x10, KeyW: 0x11, KeyE: 0x12, KeyR: 0x13, KeyT: 0x14, KeyY: 0x15, KeyU: 0x16,
  KeyI: 0x17, KeyO: 0x18, KeyP: 0x19, BracketLeft: 0x1a, BracketRight: 0x1b, Enter: 0x1c,
  ControlLeft: 0x1d, KeyA: 0x1e, KeyS: 0x1f, KeyD: 0x20, KeyF: 0x21, KeyG: 0x22, KeyH: 0x23, KeyJ: 0x24,
  KeyK: 0x25, KeyL: 0x26, Semicolon: 0x27, Quote: 0x28, Backquote: 0x29, ShiftLeft: 0x2a,
  Backslash: 0x2b, KeyZ: 0x2c, KeyX: 0x2d, KeyC: 0x2e, KeyV: 0x2f, KeyB: 0x30, KeyN: 0x31, KeyM: 0x32,
  Comma: 0x33, Period: 0x34, Slash: 0x35, ShiftRight: 0x36, NumpadMultiply: 0x37, AltLeft: 0x38,
  Space: 0x39, CapsLock: 0x3a, F1: 0x3b, F2: 0x3c, F3: 0x3d, F4: 0x3e, F5: 0x3f, F6: 0x40, F7: 0x41,
  F8: 0x42, F9: 0x43, F10: 0x44, NumLock: 0x45, ScrollLock: 0x46, Numpad7: 0x47, Numpad8: 0x48,
  Numpad9: 0x49, NumpadSubtract: 0x4a, Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d, NumpadAdd: 0x4e,
  Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51, Numpad0: 0x52, NumpadDecimal: 0x53, F11: 0x57, F12: 0x58,
};
var EXTENDED_KEYS = {
  NumpadEnter: 0x1c, ControlRight: 0x1d, NumpadDivide: 0x35, AltRight: 0x38, Home: 0x47, ArrowUp: 0x48,
  PageUp: 0x49, ArrowLeft: 0x4b, ArrowRight: 0x4d, End: 0x4f, ArrowDown: 0x50, PageDown: 0x51,
  Insert: 0x52, Delete: 0x53, MetaLeft: 0x5b, MetaRight: 0x5c, ContextMenu: 0x5d,
};
var BUTTONS = ['left', 'middle', 'right'];

var canvas = document.getElementById('screen');
var chrome = pageChrome();
var setState = chrome.setState;
var showOverlay = chrome.showOverlay;
var ctx = canvas.getContext('2d', { alpha: false });

var ticket = null;
var ws = null;
var closedByUs = false;
var remoteWidth = 0;
var remoteHeight = 0;
var resizeTimer = null;
// Keys sent to this connection as pressed and not yet as released, by code. A key let go once the canvas
// has lost the focus (a click elsewhere, another window, a hidden tab) brings the canvas no key-up, so
// the page sends those releases itself when the focus goes; else the remote desktop keeps the key held
// (a Shift stuck down turns the next typing into capitals).
var heldKeys = {};

// The desktop size this window asks for: what it can show below the bar, never below 640 by 480.
function wantedWidth() {
  return Math.max(MIN_WIDTH, Math.floor(window.innerWidth));
}
function wantedHeight() {
  return Math.max(MIN_HEIGHT, Math.floor(window.innerHeight - BAR_HEIGHT));
}

function socketOpen() {
  return ws !== null && ws.readyState === WebSocket.OPEN;
}

function send(msg) {
  if (!socketOpen()) return false;
  ws.send(JSON.stringify(msg));
  return true;
}

// Input means something to the relay only in desktop pixels, so none goes out before the first "ready".
function sendInput(msg) {
  return remoteWidth > 0 && remoteHeight > 0 && send(msg);
}

// The canvas keeps the desktop's resolution; only its displayed size follows the window, scaled down to
// fit (never up) and centred by the stage.
function layout() {
  if (remoteWidth <= 0 || remoteHeight <= 0) return;
  var scale = Math.min(window.innerWidth / remoteWidth, (window.innerHeight - BAR_HEIGHT) / remoteHeight, 1);
  canvas.style.width = Math.round(remoteWidth * scale) + 'px';
  canvas.style.height = Math.round(remoteHeight * scale) + 'px';
}

// A window drag reports a stream of sizes; only the last one, 200 ms after it, is laid out and sent.
function scheduleResize() {
  if (resizeTimer !== null) window.clearTimeout(resizeTimer);
  resizeTimer = window.setTimeout(function () {
    resizeTimer = null;
    layout();
    send({ type: 'resize', width: wantedWidth(), height: wantedHeight() });
  }, RESIZE_DELAY_MS);
}

function clamp(v, max) {
  return v < 0 ? 0 : (v > max ? max : v);
}

// A pointer position over the displayed canvas, in desktop pixels.
function remotePoint(ev) {
  var r = canvas.getBoundingClientRect();
  var w = r.width || 1;
  var h = r.height || 1;
  return {
    x: clamp(Math.round((ev.clientX - r.left) * remoteWidth / w), remoteWidth - 1),
    y: clamp(Math.round((ev.clientY - r.top) * remoteHeight / h), remoteHeight - 1),
  };
}

// Paints one frame batch: version, rectangle count, then per rectangle x, y, w, h and a pixel length
// (little-endian) followed by that many bytes of RGBA. Every length is checked against what is left
// before it is used. Returns null, or the text of the first check that failed (what was painted before
// it stays). The pixels are already the canvas's layout, so each rectangle is a view of the message's
// own buffer, neither copied nor converted.
function drawBatch(buf) {
  var view = new DataView(buf);
  var size = buf.byteLength;
  if (size < 3) return 'frame message too short';
  var version = view.getUint8(0);
  if (version !== FRAME_VERSION) return 'unsupported frame version ' + version;
  var count = view.getUint16(1, true);
  var pos = 3;
  for (var i = 0; i < count; i++) {
    if (size - pos < RECT_HEADER) return 'frame ended mid-header';
    var x = view.getUint16(pos, true);
    var y = view.getUint16(pos + 2, true);
    var w = view.getUint16(pos + 4, true);
    var h = view.getUint16(pos + 6, true);
    var length = view.getUint32(pos + 8, true);
    pos += RECT_HEADER;
    if (size - pos < length) return 'frame ended mid-pixels';
    if (w !== 0 && h !== 0) {
      var need = w * h * 4;
      if (length < need) return 'rect pixel run is shorter than its dimensions';
      ctx.putImageData(new ImageData(new Uint8ClampedArray(buf, pos, need), w, h), x, y);
    }
    pos += length;  // bytes beyond w x h x 4 are skipped
  }
  return null;
}

// The page itself ends the connection: its close is then not reported, and nothing it still brings is
// shown.
function endByUs(sock, status, title, message) {
  closedByUs = true;
  setState('closed', status);
  showOverlay(title, message, false);
  sock.close();
}

function onReady(msg) {
  remoteWidth = msg.width;
  remoteHeight = msg.height;
  canvas.width = remoteWidth;  // a new size clears the canvas
  canvas.height = remoteHeight;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, remoteWidth, remoteHeight);
  layout();
  setState('open', 'Connected \u00b7 ' + remoteWidth + '\u00d7' + remoteHeight);
  canvas.focus();
}

function onText(sock, data) {
  var msg = parseMessage(data);
  if (msg === null) return;
  if (msg.type === 'ready') {
    onReady(msg);
  } else if (msg.type === 'error') {
    endByUs(sock, 'Refused', 'The relay refused this session', reasonText(msg.message));
  }
}

function onClosed(code) {
  if (closedByUs) return;
  chrome.showClosed(code, UPGRADE_CLOSED_TEXT);
}

function connect() {
  chrome.hideOverlay();
  setState('connecting', 'Connecting…');
  var route = '/v1/broker/rdp?session_id=' + encodeURIComponent(sessionId()) +
    '&width=' + wantedWidth() + '&height=' + wantedHeight();
  heldKeys = {};  // a new connection holds nothing down
  var sock = openSocket(route, ticket);
  ws = sock;
  if (sock === null) {
    onClosed(1006);
    return;
  }
  sock.onopen = function () {
    if (ws !== sock) return;
    setState('connecting', 'Negotiating…');
  };
  sock.onmessage = function (ev) {
    if (ws !== sock || closedByUs) return;
    if (typeof ev.data === 'string') {
      onText(sock, ev.data);
      return;
    }
    var failed = drawBatch(ev.data);
    if (failed !== null) {
      endByUs(sock, 'Protocol error', 'The relay sent a frame this page could not read', failed);
    }
  };
  // Errors are not reported on their own: a close always follows.
  sock.onclose = function (ev) {
    if (ws !== sock) return;
    ws = null;
    onClosed(ev.code);
  };
}

// The input handlers and the first connection; without a ticket the page makes neither.
function start() {
  canvas.addEventListener('mousemove', function (ev) {
    var p = remotePoint(ev);
    sendInput({ type: 'mouseMove', x: p.x, y: p.y });
  });
  function onButton(ev, pressed) {
    ev.preventDefault();
    var p = remotePoint(ev);
    sendInput({ type: 'mouseButton', button: BUTTONS[ev.button] || 'left', pressed: pressed, x: p.x, y: p.y });
  }
  canvas.addEventListener('mousedown', function (ev) {
    canvas.focus();
    onButton(ev, true);
  });
  canvas.addEventListener('mouseup', function (ev) {
    onButton(ev, false);
  });
  // Not passive, so that the page does not scroll or zoom under the desktop.
  canvas.addEventListener('wheel', function (ev) {
    ev.preventDefault();
    var p = remotePoint(ev);
    sendInput({ type: 'mouseWheel', delta: ev.deltaY > 0 ? -120 : 120, horizontal: false, x: p.x, y: p.y });
  }, { passive: false });
  // A right click belongs to the remote desktop.
  canvas.addEventListener('contextmenu', function (ev) {
    ev.preventDefault();
  });
  function onKey(ev, pressed) {
    var extended = Object.prototype.hasOwnProperty.call(EXTENDED_KEYS, ev.code);
    if (!extended && !Object.prototype.hasOwnProperty.call(KEYS, ev.code)) return;  // keeps its default
    ev.preventDefault();
    var scancode = extended ? EXTENDED_KEYS[ev.code] : KEYS[ev.code];
    var sent = sendInput({ type: 'key', scancode: scancode, extended: extended, pressed: pressed });
    if (!pressed) {
      delete heldKeys[ev.code];
    } else if (sent) {
      heldKeys[ev.code] = { scancode: scancode, extended: extended };
    }
  }
  // The same key-up a real release sends, for every key still held.
  function releaseHeldKeys() {
    var held = heldKeys;
    heldKeys = {};
    Object.keys(held).forEach(function (code) {
      sendInput({ type: 'key', scancode: held[code].scancode, extended: held[code].extended, pressed: false });
    });
  }
  canvas.addEventListener('keydown', function (ev) {
    onKey(ev, true);
  });
  canvas.addEventListener('keyup', function (ev) {
    onKey(ev, false);
  });
  canvas.addEventListener('blur', releaseHeldKeys);
  window.addEventListener('blur', releaseHeldKeys);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') releaseHeldKeys();
  });
  window.addEventListener('resize', scheduleResize);

  chrome.retry.addEventListener('click', function () {
    closedByUs = false;
    connect();
  });

  connect();
}

startWithTicket('/r/', chrome, {
  status: 'No access ticket',
  title: 'This link is missing its access ticket',
  message: 'Open the share link you were given. Tickets are short-lived by design.',
}, function (t) {
  ticket = t;
  start();
});
