// The VNC page's start watchdog. It imports nothing, so it runs even when the viewer module or the client
// library it imports cannot load (a stale file from the browser cache, a failed request): without it the
// page would sit at "Connecting…" for ever. vnc.js sets window.__zembrVncBooted once its import is done.
const START_LIMIT_MS = 4000;

window.setTimeout(() => {
  if (window.__zembrVncBooted) return;
  const dot = document.getElementById('dot');
  const status = document.getElementById('status');
  const overlay = document.getElementById('overlay');
  const title = document.getElementById('overlay-title');
  const msg = document.getElementById('overlay-msg');
  const retry = document.getElementById('retry');
  if (!status || !overlay) return;
  status.textContent = 'Viewer failed to start';
  if (dot) dot.className = 'closed';
  if (title) title.textContent = 'This page could not start';
  if (msg) {
    msg.textContent = 'The viewer script did not load. This is usually an out-of-date file held in the ' +
      'browser cache after the relay was updated \u2014 a hard reload (Ctrl+Shift+R, or Cmd+Shift+R on a ' +
      'Mac) normally fixes it. If it does not, the browser console will name the file that failed.';
  }
  if (retry) retry.hidden = true;
  overlay.hidden = false;
}, START_LIMIT_MS);
