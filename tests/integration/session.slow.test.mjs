// A target that never comes back: ten failed reconnects with the growing waits (about three minutes), the
// "gave up" notice, the goodbye, and the session gone from the relay.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { cleanupDir, closedPort, startRelay } from './lib/relay.mjs';
import { createUser, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { connectFrame, noticeLine, Term } from './lib/terminal.mjs';

const skip = missing(SSHD_PROGRAMS, 'no SSH server to log in to');

test('gives up after ten failed reconnects and ends the session', { timeout: 300000, skip }, async () => {
  // Once stopped, the target's port has to stay closed for the three minutes of retries.
  const sshd = await Sshd.start({ port: await closedPort() });
  const user = createUser();
  const relay = await startRelay();
  try {
    const id = 'slow-give-up';
    const t = await Term.start(relay, connectFrame({ sessionId: id, user, port: sshd.port }));
    await t.waitText(/\$ $/);
    const lostAt = Date.now();
    await sshd.stop();

    await t.waitClosed({ timeoutMs: 260000 });
    const elapsed = (Date.now() - lostAt) / 1000;
    assert.ok(elapsed >= 181, `the waits alone take 181 s, took ${elapsed}`);

    const attempts = relay.stdout.split('\n').filter((l) => l.includes(`session ${id}: reconnect attempt`));
    assert.equal(attempts.length, 10);
    attempts.forEach((line, i) => {
      assert.match(line, new RegExp(`WARN .*session ${id}: reconnect attempt ${i + 1}/10 to 127\\.0\\.0\\.1:${sshd.port} ` +
        `failed: could not reach 127\\.0\\.0\\.1:${sshd.port}: `));
    });
    const out = t.text;
    const gaveUp = out.indexOf(noticeLine('relay: gave up reconnecting \u2014 session closed'));
    assert.ok(out.indexOf(noticeLine('relay: lost the connection to the target, reconnecting')) < gaveUp);
    assert.ok(gaveUp > 0 && out.endsWith(noticeLine('relay: session closed')), JSON.stringify(out.slice(-300)));
    assert.deepEqual(t.errors(), ['session closed']);
    assert.equal(t.closeCode, 1005);

    const again = await Term.start(relay, { type: 'attach', session_id: id });
    await again.waitClosed();
    assert.deepEqual(again.errors(), ['no such session on this relay']);
  } finally {
    await relay.stop();
    cleanupDir(relay.cwd);
    await sshd.stop();
    user.remove();
  }
});
