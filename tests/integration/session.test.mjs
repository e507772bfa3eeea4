// Terminal sessions on /v1/session against a real OpenSSH server on loopback: connecting, detaching and
// re-attaching with the backlog, the end of a shell, reconnects after target loss (with the server key
// pinned), the idle sweep, exactly-once delivery to attaching sockets, and the refusals.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { cleanupDir, closedPort, rawHttp, startRelay, TOKEN } from './lib/relay.mjs';
import { createUser, makeHostKey, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { connectFrame, noticeLine, Term } from './lib/terminal.mjs';
import { sleep } from './lib/wait.mjs';

const skip = missing(SSHD_PROGRAMS, 'no SSH server to log in to');

const LOST = noticeLine('relay: lost the connection to the target, reconnecting');
const RECONNECTED = noticeLine('relay: reconnected \u2014 this is a new shell, anything running before has ended');
const IDLE_REASON = 'no client attached past the idle timeout \u2014 session closed';
const PROMPT = /\$ $/;

let sshd;
let user;
let relay;
let seq = 0;
const newId = () => `sess-${process.pid}-${++seq}`;

before(async () => {
  if (skip) return;
  sshd = await Sshd.start({ extraConfig: 'MaxStartups 200' });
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

// Opens a session on `target` (default: the shared sshd) and waits for the shell's prompt.
async function openShell(r = relay, { id = newId(), target = sshd, cols = 80, rows = 24, prompt = true } = {}) {
  const t = await Term.start(r, connectFrame({ sessionId: id, user, port: target.port, cols, rows }));
  await t.waitJson('backlog');
  if (prompt) await t.waitText(PROMPT);
  return { t, id };
}

function logLinesFor(r, id) {
  return r.stdout.split('\n').filter((l) => l.includes(`session ${id}`));
}

describe('a terminal session', { skip }, () => {
  test('carries output, input and resizes between the shell and the socket', async () => {
    const { t } = await openShell(relay, { cols: 0, rows: 0, prompt: false });
    assert.equal(t.jsons()[0].type, 'backlog', 'the first message is the backlog');
    t.type('stty size\r');
    await t.waitText(/\r\n1 1\r\n/);  // a 0x0 request asks for at least one column and one row
    t.resize(100, 30);
    t.type('stty size; echo out-$((6*7))\r');
    await t.waitText(/30 100\r\nout-42/);
    t.resize(0, 0);  // later resizes pass as they are
    t.type('stty size\r');
    // The shell redraws its line on the resize, and the command's output may follow the redraw directly.
    await t.waitText(/\D0 0\r\n/);
    t.drop();
  });

  test('outlives its sockets: a later attach gets the backlog first, then live output', async () => {
    const { t, id } = await openShell();
    t.type('echo before-$((1+1)); sleep 1; echo while-$((2+2))\r');
    await t.waitText(/before-2/);
    await t.close();  // only detaches
    await sleep(1500);

    const t2 = await Term.start(relay, { type: 'attach', session_id: id, unknown_field: true });
    const backlog = (await t2.waitJson('backlog')) && t2.backlog().toString();
    assert.equal(t2.events[0].json?.type, 'backlog');
    assert.match(backlog, /before-2/);
    assert.match(backlog, /while-4/, 'output produced while detached is kept in the scrollback');
    t2.type('echo after-$((3+3))\r');
    await t2.waitText(/after-6/);
    assert.doesNotMatch(t2.text, /while-4/, 'the live stream starts after the backlog');

    // A "connect" to an existing ID joins it, whatever its other fields say.
    const t3 = await Term.start(relay, connectFrame({ sessionId: id, user: 'someone', password: 'wrong', port: 1 }));
    await t3.waitJson('backlog');
    assert.match(t3.backlog().toString(), /after-6/);
    t2.drop();
    t3.drop();
  });

  test('ends when its shell exits: attached sockets get the goodbye, and nothing reconnects', async () => {
    const { t, id } = await openShell();
    const t2 = await Term.start(relay, { type: 'attach', session_id: id });
    await t2.waitJson('backlog');
    t.type('exit 3\r');
    for (const s of [t, t2]) {
      await s.waitClosed();
      // The shell's last output comes before the goodbye.
      assert.ok(s.text.endsWith(`logout\r\n${noticeLine('relay: session closed')}`), JSON.stringify(s.text.slice(-120)));
      assert.deepEqual(s.errors(), ['session closed']);
      assert.equal(s.closeCode, 1005, 'a close frame without a status code');
    }
    const late = await Term.start(relay, { type: 'attach', session_id: id });
    await late.waitClosed();
    assert.deepEqual(late.errors(), ['no such session on this relay']);
    assert.equal(late.closeCode, 1006, 'dropped without a close frame');
    assert.deepEqual(logLinesFor(relay, id), []);
  });

  test('reconnects after losing its target; keys typed meanwhile reach the new shell in order', async () => {
    const { t, id } = await openShell();
    const killed = sshd.killConnections();
    assert.ok(killed > 0);
    await t.waitText(new RegExp(LOST.replace(/[[\]()\\]/g, '\\$&')));
    t.type('echo a-$((10+1))\r');
    t.type('echo b-$((20+2))\r');
    await t.waitFor((s) => s.text.includes(RECONNECTED), { what: 'the reconnected notice' });
    await t.waitText(/b-22/);
    const out = t.text;
    const at = out.indexOf(RECONNECTED);
    assert.ok(out.indexOf(LOST) < at);
    assert.ok(out.indexOf('a-11') > at && out.indexOf('b-22') > out.indexOf('a-11'), JSON.stringify(out.slice(at)));
    await relay.waitForLog(new RegExp(`session ${id}: reconnected to 127\\.0\\.0\\.1:${sshd.port} on attempt 1\\b`));
    t.drop();
  });

  test('pins the first server key: another key fails the reconnect before any password is sent', async () => {
    const { t, id } = await openShell();
    const original = sshd.hostKey;
    await sshd.restartWithKey(makeHostKey(path.join(sshd.dir, `other_key_${seq}`)));
    const from = sshd.log().length;
    sshd.killConnections();
    await relay.waitForLog(new RegExp(`session ${id}: reconnect attempt 1/10 to 127\\.0\\.0\\.1:${sshd.port} failed: ` +
      `SSH handshake with 127\\.0\\.0\\.1:${sshd.port} \\(direct\\) failed: Unknown server key`));
    await sleep(2500);  // attempt 2 fails the same way
    // While the other key was presented, no client got as far as a password.
    const meanwhile = sshd.log().slice(from);
    assert.doesNotMatch(meanwhile, /password for/);
    assert.match(meanwhile, /Connection closed by 127\.0\.0\.1 port \d+ \[preauth\]/);

    await sshd.restartWithKey(original);
    await relay.waitForLog(new RegExp(`session ${id}: reconnected to 127\\.0\\.0\\.1:${sshd.port} on attempt [3-9]`), 20000);
    await t.waitFor((s) => s.text.includes(RECONNECTED), { what: 'the reconnected notice' });
    t.drop();
  });

  test('many sessions opening at once each get their shell', async () => {
    // The first prompt often arrives together with the answer to the shell request: none may be held back.
    const opened = await Promise.all(Array.from({ length: 30 }, () => openShell()));
    for (const { t } of opened) {
      t.type('echo ready-$((2*3))\r');
      await t.waitText(/ready-6/);
      t.drop();
    }
  });

  test('delivers every output chunk exactly once to sockets attaching during a flood', async () => {
    const { t, id } = await openShell();
    const lines = 100000;
    t.type(`for i in $(seq 1 ${lines}); do echo "M:$i"; done; echo FLOOD-$((1+1))\r`);
    await t.waitText(/M:1\r\n/);
    const late = [];
    for (let i = 0; i < 5; i++) {
      late.push(await Term.start(relay, { type: 'attach', session_id: id }));
      await sleep(30);
    }
    const marksIn = (buf) => [...buf.toString().matchAll(/M:(\d+)\r\n/g)].map((m) => Number(m[1]));
    for (const s of [t, ...late]) {
      await s.waitText(/FLOOD-2/, { timeoutMs: 60000 });
      if (s !== t) {
        // Attached mid-flood: the markers run from the backlog on into the live frames.
        assert.ok(marksIn(s.backlog()).length > 0 && marksIn(s.output).length > 0);
      }
      const marks = marksIn(Buffer.concat([s.backlog() ?? Buffer.alloc(0), s.output]));
      assert.ok(marks.length > 0);
      for (let k = 1; k < marks.length; k++) {
        if (marks[k] !== marks[k - 1] + 1) assert.fail(`after M:${marks[k - 1]} came M:${marks[k]} (socket ${s === t ? 'first' : 'late'})`);
      }
      assert.equal(marks[marks.length - 1], lines);
      s.drop();
    }
  });
});

describe('the idle sweeper', { skip }, () => {
  test('ends sessions past the idle time-out; attached sockets get notice, error and close frame', async () => {
    const r = await startRelay({ IDLE_TIMEOUT_SECS: '1' });
    try {
      const attached = await openShell(r);
      const detached = await openShell(r);
      await detached.t.close();
      // With a time-out below the 30-second heartbeat, an attached but silent socket does not keep it alive.
      await attached.t.waitClosed({ timeoutMs: 15000 });
      const ev = attached.t.events;
      const last = ev.slice(-2);
      assert.deepEqual(last[0].bytes?.toString(), noticeLine(`relay: ${IDLE_REASON}`));
      assert.deepEqual(last[1].json, { type: 'error', message: IDLE_REASON });
      assert.equal(attached.t.closeCode, 1005);
      for (const { id } of [attached, detached]) {
        await r.waitForLog(new RegExp(`INFO .*sweep: ending session ${id} \\(${IDLE_REASON}\\)`));
        const t = await Term.start(r, { type: 'attach', session_id: id });
        await t.waitClosed();
        assert.deepEqual(t.errors(), ['no such session on this relay']);
      }
    } finally {
      await r.stop();
      cleanupDir(r.cwd);
    }
  });

  test('writes a session ID that holds a line feed escaped, so it cannot forge a log line', async () => {
    const r = await startRelay({ IDLE_TIMEOUT_SECS: '1' });
    try {
      const id = `esc-${process.pid}\nINFO zembrask_relay_server::session: forged`;
      const { t } = await openShell(r, { id });
      await t.close();
      await r.waitForLog(new RegExp(`sweep: ending session esc-${process.pid}\\\\nINFO zembrask_relay_server::session: forged \\(`));
      assert.ok(!r.stdout.split('\n').some((l) => l.startsWith('INFO zembrask_relay_server::session: forged')),
        'no line of the log begins with the text after the line feed');
    } finally {
      await r.stop();
      cleanupDir(r.cwd);
    }
  });

  test('a session swept while reconnecting stops reconnecting at once', async () => {
    const target = await Sshd.start();
    const r = await startRelay({ IDLE_TIMEOUT_SECS: '3' });
    try {
      const { t, id } = await openShell(r, { target });
      await t.close();
      await target.stop();  // the target is gone for good
      await r.waitForLog(new RegExp(`session ${id}: reconnect attempt 1/10`));
      await r.waitForLog(new RegExp(`sweep: ending session ${id} `), 20000);
      await new Promise((res) => setTimeout(res, 9000));  // attempt 3 would come 7 s, attempt 4 15 s after the loss
      const mine = logLinesFor(r, id);
      assert.match(mine[mine.length - 1], /sweep: ending session/, mine.join('\n'));
    } finally {
      await r.stop();
      cleanupDir(r.cwd);
    }
  });
});

describe('refusals', { skip }, () => {
  function upgradeRequest(port, authorization) {
    const head = [
      'GET /v1/session HTTP/1.1', `Host: 127.0.0.1:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version: 13',
    ].join('\r\n');
    const auth = authorization === undefined ? Buffer.alloc(0)
      : Buffer.concat([Buffer.from('\r\nAuthorization: '), Buffer.from(authorization, 'latin1')]);
    return Buffer.concat([Buffer.from(head), auth, Buffer.from('\r\n\r\n')]);
  }

  test('the bearer token', async () => {
    const cases = [
      { auth: undefined, ok: false },
      { auth: `Bearer ${TOKEN}`, ok: true },
      { auth: `Bearer Bearer ${TOKEN}`, ok: true },
      { auth: `Bearer    ${TOKEN}\t`, ok: true },
      { auth: `bearer ${TOKEN}`, ok: false },
      { auth: `Bearer ${TOKEN}x`, ok: false },
      { auth: `Bearer ${TOKEN.slice(0, -1)}x`, ok: false },
      { auth: `Bearer ${TOKEN}\u00e9`, ok: false },
    ];
    for (const c of cases) {
      const res = await rawHttp(relay.port, upgradeRequest(relay.port, c.auth), { timeoutMs: 700 });
      if (c.ok) {
        assert.match(res, /^HTTP\/1\.1 101 /, `${JSON.stringify(c.auth)}: ${res}`);
      } else {
        assert.match(res, /^HTTP\/1\.1 401 /, `${JSON.stringify(c.auth)}: ${res}`);
        assert.ok(res.endsWith('\r\n\r\ninvalid or missing bearer token'), res);
      }
    }
  });

  test('bad first frames', async () => {
    const bad = 'first message must be a connect or attach control frame';
    const good = connectFrame({ sessionId: 'x', user, port: sshd.port });
    const cases = [
      { first: Buffer.from('binary'), errors: [], close: 1005 },
      { first: 'not json', errors: [bad], close: 1006 },
      { first: { type: 'resize', cols: 80, rows: 24 }, errors: ['first message must be connect or attach, not resize'], close: 1006 },
      { first: { type: 'attach' }, errors: [bad], close: 1006 },
      { first: { type: 'hello', session_id: 'x' }, errors: [bad], close: 1006 },
      { first: { ...good, port: 70000 }, errors: [bad], close: 1006 },
      { first: { ...good, cols: -1 }, errors: [bad], close: 1006 },
      { first: { type: 'attach', session_id: 'no-such-id' }, errors: ['no such session on this relay'], close: 1006 },
    ];
    for (const c of cases) {
      const t = await Term.open(relay);
      if (Buffer.isBuffer(c.first)) t.ws.send(c.first); else t.send(c.first);
      await t.waitClosed();
      assert.deepEqual(t.errors(), c.errors, JSON.stringify(c.first));
      assert.equal(t.closeCode, c.close, JSON.stringify(c.first));
    }
  });

  test('failed connects report the cause and register nothing', async () => {
    const deadPort = await closedPort();
    const cases = [
      { frame: { password: 'not-the-password' }, message: `connect failed: authentication failed for ${user.name}@127.0.0.1` },
      { frame: { port: deadPort }, message: new RegExp(`^connect failed: could not reach 127\\.0\\.0\\.1:${deadPort}: `) },
    ];
    for (const c of cases) {
      const id = newId();
      const t = await Term.start(relay, { ...connectFrame({ sessionId: id, user, port: sshd.port }), ...c.frame });
      await t.waitClosed();
      const [msg] = t.errors();
      if (c.message instanceof RegExp) assert.match(msg, c.message); else assert.equal(msg, c.message);
      assert.doesNotMatch(msg, /SSH handshake/);
      const again = await Term.start(relay, { type: 'attach', session_id: id });
      await again.waitClosed();
      assert.deepEqual(again.errors(), ['no such session on this relay']);
    }
  });
});
