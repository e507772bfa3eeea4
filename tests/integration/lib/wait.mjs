// Waiting in tests: a pause, and a poll until a condition holds.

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
