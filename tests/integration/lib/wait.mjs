// Waiting in tests: a pause, a poll until a condition holds, and whether a loopback port accepts.
import net from 'node:net';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `pred()` (sync or async) gives a true value, polling, and returns that value; fails with
// `what` after `timeoutMs`.
export async function until(pred, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Waits until `pred()` (sync or async) holds, polling; fails with "not within {ms} ms: {what}" after `ms`
// (`what` may be a function, for a text made when it fails). Returns the milliseconds it took.
export async function within(ms, pred, what) {
  const start = Date.now();
  while (!(await pred())) {
    if (Date.now() - start > ms) throw new Error(`not within ${ms} ms: ${typeof what === 'function' ? what() : what}`);
    await sleep(20);
  }
  return Date.now() - start;
}

// True once a TCP connection to 127.0.0.1:port is made (and closed at once); false when it is refused.
export function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}
