// Keyboard input towards a shell that has stopped reading: the relay holds only a bounded amount of it, the
// flooding socket is closed or stops being read, and the session and its other sockets carry on. The flood
// is bounded in bytes and in time.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { rssKiB } from './lib/proc.mjs';
import { cleanupDir, startRelay } from './lib/relay.mjs';
import { createUser, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { connectFrame, Term } from './lib/terminal.mjs';

const skip = missing(SSHD_PROGRAMS, 'no SSH server to log in to');

const PROMPT = /\$ $/;
const FRAME = 4096;  // frames of the size typing and pasting send
const FLOOD_BYTES = 512 * 1024 * 1024;  // far beyond anything the relay may hold for one session
const FLOOD_MS = 20000;
// The session's input bound is 4 MiB; on top come the SSH channel's window, the WebSocket layer's buffers and
// the allocator's slack. Without a bound the relay holds the whole flood.
const MAX_GROWTH_KIB = 96 * 1024;

let sshd;
let user;
let relay;

before(async () => {
  if (skip) return;
  sshd = await Sshd.start();
  user = createUser();
  relay = await startRelay();
});
after(async () => {
  if (skip) return;
  await relay?.stop();
  if (relay) cleanupDir(relay.cwd);
  await sshd?.stop();
  user?.remove();
});

// Sends frames until FLOOD_BYTES went out, the socket closed or FLOOD_MS passed; a send the relay does not
// take within the time left ends the flood too. The highest RSS seen meanwhile comes back with the count.
async function flood(t, pid, limitMs = FLOOD_MS) {
  const frame = Buffer.alloc(FRAME, 'k');
  for (let at = 63; at < FRAME; at += 64) frame[at] = 0x0a;
  const until = Date.now() + limitMs;
  let sent = 0;
  let peak = rssKiB(pid);
  while (sent < FLOOD_BYTES && t.closeCode === undefined && Date.now() < until) {
    const done = new Promise((resolve) => t.ws.send(frame, { binary: true }, () => resolve(true)));
    const timeout = new Promise((resolve) => setTimeout(() => resolve(false), Math.max(0, until - Date.now())));
    const closed = t.closed.then(() => false);
    if (!(await Promise.race([done, timeout, closed]))) break;
    sent += FRAME;
    if (sent % (256 * FRAME) === 0) peak = Math.max(peak, rssKiB(pid));
  }
  return { sent, peak: Math.max(peak, rssKiB(pid)) };
}

describe('input to a shell that does not read', { skip }, () => {
  test('keeps the relay\'s memory bounded, during the flood and after the client left', async (tc) => {
    const id = `flood-${process.pid}`;
    const t = await Term.start(relay, connectFrame({ sessionId: id, user, port: sshd.port }));
    await t.waitJson('backlog');
    await t.waitText(PROMPT);
    // In raw mode a full terminal input buffer stops the writer (in canonical mode the kernel would discard
    // what does not fit, and nothing would push back): nobody reads it, so sshd stops taking channel data
    // once its window is full, and the relay has to hold or refuse the rest.
    t.type('stty raw -echo; echo READY-$((6*7)); exec sleep 600\r');
    await t.waitText(/READY-42/);
    const watcher = await Term.start(relay, { type: 'attach', session_id: id });
    await watcher.waitJson('backlog');

    const pid = relay.child.pid;
    const base = rssKiB(pid);
    const { sent, peak } = await flood(t, pid);
    tc.diagnostic(`${sent} bytes taken, RSS +${peak - base} KiB`);
    // The relay stopped taking input (its reader paused) or closed the flooding socket long before the end.
    assert.ok(sent < FLOOD_BYTES / 4, `the relay took ${sent} bytes from a client whose shell reads nothing`);
    assert.ok(peak - base < MAX_GROWTH_KIB, `RSS grew by ${peak - base} KiB while ${sent} bytes were sent`);

    t.drop();
    await t.closed;
    const left = rssKiB(pid);
    assert.ok(left - base < MAX_GROWTH_KIB, `RSS ${left - base} KiB above the start after the client left`);

    // The session and its other socket are untouched.
    assert.equal(watcher.closeCode, undefined, 'the other socket stays attached');
    assert.deepEqual(watcher.errors(), []);
    const late = await Term.start(relay, { type: 'attach', session_id: id });
    await late.waitJson('backlog');
    assert.match(late.backlog().toString(), /READY-42/);
    late.drop();
    watcher.drop();
  });
});

describe('input while the connect hangs', { skip }, () => {
  test('is not read without bound while the target never answers the handshake', async (tc) => {
    // A target that accepts TCP and then says nothing: the SSH handshake waits for its 30 s limit.
    const held = new Set();
    const silent = net.createServer((sock) => {
      held.add(sock);
      sock.on('error', () => {});
    });
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    try {
      const pid = relay.child.pid;
      const base = rssKiB(pid);
      const t = await Term.start(relay, connectFrame({
        sessionId: `hang-${process.pid}`, user: { name: 'nobody', password: 'x' }, port: silent.address().port,
      }));
      const started = Date.now();
      const { sent, peak } = await flood(t, pid, 5000);
      tc.diagnostic(`${sent} bytes taken, RSS +${peak - base} KiB`);
      assert.ok(Date.now() - started < 15000, 'the flood is bounded in time');
      assert.ok(sent < FLOOD_BYTES / 4, `the relay took ${sent} bytes while the connect was pending`);
      assert.ok(peak - base < MAX_GROWTH_KIB, `RSS grew by ${peak - base} KiB while ${sent} bytes were sent`);
      t.drop();
      await t.closed;
    } finally {
      for (const sock of held) sock.destroy();
      await new Promise((resolve) => silent.close(resolve));
    }
  });
});

