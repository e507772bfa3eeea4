// Keyboard input towards a shell that has stopped reading: the relay holds only a bounded amount of it, the
// flooding socket is closed or stops being read, and the session and its other sockets carry on. The flood
// is bounded in bytes and in time.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { cleanupDir, startRelay } from './lib/relay.mjs';
import { createUser, Sshd } from './lib/sshd.mjs';
import { connectFrame, Term } from './lib/terminal.mjs';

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
  sshd = await Sshd.start();
  user = createUser();
  relay = await startRelay();
});
after(async () => {
  await relay?.stop();
  if (relay) cleanupDir(relay.cwd);
  await sshd?.stop();
  user?.remove();
});

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m);
  return Number(m[1]);
}

// Sends frames until FLOOD_BYTES went out, the socket closed or FLOOD_MS passed; a send the relay does not
// take within the time left ends the flood too. The highest RSS seen meanwhile comes back with the count.
async function flood(t, pid) {
  const frame = Buffer.alloc(FRAME, 'k');
  for (let at = 63; at < FRAME; at += 64) frame[at] = 0x0a;
  const until = Date.now() + FLOOD_MS;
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

describe('input to a shell that does not read', () => {
  test('keeps the relay\'s memory bounded, during the flood and after the client left', async () => {
    const id = `flood-${process.pid}`;
    const t = await Term.start(relay, connectFrame({ sessionId: id, user, port: sshd.port }));
    await t.waitJson('backlog');
    await t.waitText(PROMPT);
    // Whole lines fill the terminal's input buffer, which then stays full: nobody reads it.
    t.type('stty -echo; echo READY-$((6*7)); exec sleep 600\r');
    await t.waitText(/READY-42/);
    const watcher = await Term.start(relay, { type: 'attach', session_id: id });
    await watcher.waitJson('backlog');

    const pid = relay.child.pid;
    const base = rssKiB(pid);
    const { sent, peak } = await flood(t, pid);
    assert.ok(sent > 4 * 1024 * 1024, `the flood went past the session's bound (${sent} bytes sent)`);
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
