// What the terminal, RDP canvas and VNC pages share: the tab's ticket and session ID, the address and
// subprotocols of the relay's WebSocket, the bar's state and the overlay, and the texts of a session's end
// (the RDP component page, which has neither ticket nor overlay, takes the WebSocket address alone). Nothing
// runs on import (the page elements are looked up when asked for), so that a test can import the module
// outside a browser.

export const TICKET_KEY = 'zembrask.ticket';
export const SESSION_KEY = 'zembrask.session_id';
export const SUBPROTOCOL = 'zembrask';
export const TICKET_PREFIX = 'zembrask.ticket.';
export const NO_REASON_TEXT = 'No reason given.';

// Session storage can be missing or refuse (private modes, storage switched off): the tab then simply
// forgets its ticket and session ID on reload.
export function storageGet(key) {
  try {
    return window.sessionStorage.getItem(key);
  } catch (e) {
    return null;
  }
}
export function storageSet(key, value) {
  try {
    window.sessionStorage.setItem(key, value);
  } catch (e) {
    // ignored: see above
  }
}

// The ticket travels in the link's last segment, after the page's `prefix` ('/s/', '/r/' or '/v/'); it
// leaves the address bar (and so the history and any later Referer) at once and stays in this tab's
// storage, so a reload still finds it. Null when there is none.
export function takeTicket(prefix) {
  const path = window.location.pathname;
  if (path.length > prefix.length && path.startsWith(prefix)) {
    const raw = path.slice(prefix.length);
    let t;
    try {
      t = decodeURIComponent(raw);
    } catch (e) {
      t = raw;  // broken escapes: the relay judges the ticket as it stands
    }
    storageSet(TICKET_KEY, t);
    window.history.replaceState(null, '', prefix);
    return t;
  }
  return storageGet(TICKET_KEY);
}

// The page's start: with a ticket (see takeTicket) `start(ticket)`; without one the state `closed` with
// `noTicket.status` and the overlay with `noTicket.title` and `noTicket.message`, without the button, and
// nothing else happens. Each page words its missing ticket its own way.
export function startWithTicket(prefix, chrome, noTicket, start) {
  const ticket = takeTicket(prefix);
  if (ticket) {
    start(ticket);
    return;
  }
  chrome.setState('closed', noTicket.status);
  chrome.showOverlay(noTicket.title, noTicket.message, false);
}

// Stable across reloads of the tab and shared with the other pages of this origin: the relay re-attaches
// a reloaded tab to its running session, and a single-holder share link stays bound to the tab.
export function sessionId() {
  let id = storageGet(SESSION_KEY);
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

// The relay's WebSocket address for `route` (a path with its query) on the host of `page` (the page's own
// location, or a URL of its origin): "wss:" for a page loaded over "https:", else "ws:".
export function socketAddress(route, page = window.location) {
  const scheme = page.protocol === 'https:' ? 'wss:' : 'ws:';
  return scheme + '//' + page.host + route;
}

// The subprotocols a page offers, in this order: the ticket (a browser cannot set a header on a WebSocket),
// then the protocol's own name.
export function socketProtocols(ticket) {
  return [TICKET_PREFIX + ticket, SUBPROTOCOL];
}

// A WebSocket to `route` carrying `ticket`, binary messages as byte arrays; null when the browser refuses to
// open it (a ticket that cannot be a subprotocol), which as far as the page can tell is the relay refusing it.
export function openSocket(route, ticket) {
  let sock;
  try {
    sock = new WebSocket(socketAddress(route), socketProtocols(ticket));
  } catch (e) {
    return null;
  }
  sock.binaryType = 'arraybuffer';
  return sock;
}

// A text message from the relay: its JSON object, or null for text that is no JSON object (the pages
// ignore it).
export function parseMessage(data) {
  let msg;
  try {
    msg = JSON.parse(data);
  } catch (e) {
    return null;
  }
  return msg !== null && typeof msg === 'object' ? msg : null;
}

// The relay's own words for why it refused or ended a session, or NO_REASON_TEXT when it gave none.
export function reasonText(message) {
  return typeof message === 'string' && message !== '' ? message : NO_REASON_TEXT;
}

// The overlay message of a close the page did not cause. Code 1006 is also what a refused upgrade looks
// like to a script, so it gets the page's `upgradeClosedText` (each page words it its own way).
export function closedText(code, upgradeClosedText) {
  return code === 1006 ? upgradeClosedText : 'The session ended (code ' + code + ').';
}

// The page's element of that id.
export const el = (id) => document.getElementById(id);

// The bar (status dot and text) and the overlay (title, message, Reconnect button) of the page.
export function pageChrome() {
  const dot = el('dot');
  const statusText = el('status');
  const overlay = el('overlay');
  const overlayTitle = el('overlay-title');
  const overlayMsg = el('overlay-msg');
  const retry = el('retry');
  // `state` is the dot's class: connecting, open or closed.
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
  return {
    overlay,
    retry,
    setState,
    showOverlay,
    hideOverlay() {
      overlay.hidden = true;
    },
    // A close the page did not cause, with the Reconnect button; see closedText.
    showClosed(code, upgradeClosedText) {
      setState('closed', 'Disconnected');
      showOverlay('Disconnected', closedText(code, upgradeClosedText), true);
    },
  };
}
