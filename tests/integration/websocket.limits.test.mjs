// What a WebSocket peer that stops taking part can hold, against the real binary: a browser that stops
// reading a VNC pipe its target floods, and clients that send a close frame and then keep their TCP
// connection open (the VNC pipe, the browser RDP proxy through an agent, a terminal). Each
// shows the target or agent let go and the TCP connection dropped within a generous deadline over the
// relay's limits (20 s without progress on a send, 5 s for the closing handshake), and the relay's memory,
// threads and descriptors back where they were. Also the exact 101 answer: no Server line.
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { startAgent } from './lib/agent.mjs';
import { missing } from './lib/needs.mjs';
import { descriptorCount, rssBytes, threadCount } from './lib/proc.mjs';
import { decodePdu, encodePdu, serverPin, x224Request } from './lib/rdcleanpath.mjs';
import { SHADOW_PROGRAMS, ShadowServer } from './lib/rdp.mjs';
import { cleanupDir, rawHttp, SANITIZED_RELAY, startRelay, TOKEN } from './lib/relay.mjs';
import { registerSecret } from './lib/secrets.mjs';
import { createUser, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { connectFrame } from './lib/terminal.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { VncSocket } from './lib/vnc.mjs';
import { sleep, within } from './lib/wait.mjs';

const skipShadow = missing(SHADOW_PROGRAMS, 'no RDP server to connect to');
const skipSsh = missing(SSHD_PROGRAMS, 'no SSH server to log in to');

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'limits-broker-pass' };
const VAULT = randomUUID();
const MiB = 1024 * 1024;
const SEND_PROGRESS_LIMIT_MS = 20000;
const CLOSE_LIMIT_MS = 5000;

// A WebSocket client of raw bytes, so it can do what a library would not: send a close frame and keep its
// TCP side open (it never ends it), or stop reading. It records the server's frames and when the server
// ended the connection.
class RawClient {
  constructor(sock, rest) {
    this.sock = sock;
    this.frames = [];  // { opcode, data }
    this.buf = Buffer.alloc(0);
    this.endedAt = null;
    this.waiters = [];
    sock.on('data', (d) => this.feed(d));
    // The relay's end of its sending side; whether it has let go of the socket itself shows in its
    // descriptors (the tests check them). Nothing is sent after our close frame: any byte would end the
    // closing handshake's wait for our side.
    const ended = () => { this.endedAt ??= Date.now(); this.wake(); };
    sock.on('end', ended);
    sock.on('close', ended);
    sock.on('error', () => {});
    if (rest.length) this.feed(rest);
  }

  // Upgrades `path` with the extra header lines; rejects with the answer when it is not a 101.
  static open(port, path, headers = []) {
    return new Promise((resolve, reject) => {
      // Half-open allowed: the relay's end of its sending side must not end ours.
      const sock = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
      sock.on('error', reject);
      let got = Buffer.alloc(0);
      const onData = (d) => {
        got = Buffer.concat([got, d]);
        const at = got.indexOf('\r\n\r\n');
        if (at < 0) return;
        sock.off('data', onData);
        sock.off('error', reject);
        const head = got.subarray(0, at + 4).toString('latin1');
        if (!head.startsWith('HTTP/1.1 101 ')) { sock.destroy(); reject(new Error(head)); return; }
        const c = new RawClient(sock, got.subarray(at + 4));
        c.head = head;
        resolve(c);
      };
      sock.on('data', onData);
      sock.write([`GET ${path} HTTP/1.1`, 'Host: 127.0.0.1', 'Upgrade: websocket', 'Connection: Upgrade',
        `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}`, 'Sec-WebSocket-Version: 13', ...headers, '', ''].join('\r\n'));
    });
  }

  feed(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      if (this.buf.length < 2) break;
      let len = this.buf[1] & 0x7f;
      let at = 2;
      if (len === 126) { if (this.buf.length < 4) break; len = this.buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (this.buf.length < 10) break; len = Number(this.buf.readBigUInt64BE(2)); at = 10; }
      if (this.buf.length < at + len) break;
      this.frames.push({ opcode: this.buf[0] & 0x0f, data: Buffer.from(this.buf.subarray(at, at + len)) });
      this.buf = this.buf.subarray(at + len);
    }
    this.wake();
  }
  wake() { for (const w of this.waiters.splice(0)) w(); }

  // Resolves the first frame (after those already taken) that `pred` accepts.
  async next(pred, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (this.taken ??= 0; ; ) {
      while (this.taken < this.frames.length) {
        const f = this.frames[this.taken++];
        if (pred(f)) return f;
      }
      if (this.endedAt !== null) throw new Error('the connection ended');
      const left = end - Date.now();
      if (left <= 0) throw new Error('timed out waiting for a frame');
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, left); });
    }
  }

  send(opcode, payload = Buffer.alloc(0)) {
    const data = Buffer.from(payload);
    const mask = randomBytes(4);
    let head;
    if (data.length < 126) head = Buffer.from([0x80 | opcode, 0x80 | data.length]);
    else if (data.length < 65536) { head = Buffer.from([0x80 | opcode, 0x80 | 126, 0, 0]); head.writeUInt16BE(data.length, 2); }
    else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(data.length), 2); }
    for (let i = 0; i < data.length; ++i) data[i] ^= mask[i & 3];
    this.sock.write(Buffer.concat([head, mask, data]));
  }
  text(s) { this.send(0x1, Buffer.from(s)); }
  binary(b) { this.send(0x2, b); }
  // A close frame without a code; the TCP side stays open.
  close() { this.closedAt = Date.now(); this.send(0x8); }
  destroy() { this.sock.destroy(); }
}

// A scripted TCP target: `onConnection(sock)` for each connection, each recorded with when it ended.
async function scriptedTarget(onConnection) {
  const conns = [];
  const srv = net.createServer((sock) => {
    const conn = { sock, endedAt: null };
    conns.push(conn);
    const ended = () => { conn.endedAt ??= Date.now(); };
    sock.on('end', ended);
    sock.on('close', ended);
    sock.on('error', () => {});
    onConnection(sock, conn);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    conns,
    stop() { for (const c of conns) c.sock.destroy(); return new Promise((r) => srv.close(r)); },
  };
}

// What the relay holds now.
function holdings(relay) {
  const pid = relay.child.pid;
  return { rss: rssBytes(pid), threads: threadCount(pid), fds: descriptorCount(pid) };
}

// One scripted VNC target for the file, provisioned once (sealing runs at the lowest priority and is slow
// on a loaded machine). Each connection greets with the RFB banner, then does what `vnc.mode` says:
// 'quiet' nothing more, 'ticker' a little every 20 ms (a desktop that changes), 'flood' as much as TCP
// takes (counted in vnc.written; vnc.stalled while TCP holds it back).
const vnc = { mode: 'quiet', written: 0, stalled: false, ticket: null, target: null };
function serveVnc(sock) {
  sock.write('RFB 003.008\n');
  if (vnc.mode === 'ticker') {
    const t = setInterval(() => sock.writable && sock.write(Buffer.alloc(4096, 1)), 20);
    sock.on('close', () => clearInterval(t));
  } else if (vnc.mode === 'flood') {
    const chunk = Buffer.alloc(MiB, 0x5a);
    const pump = () => {
      while (sock.writable) {
        vnc.written += chunk.length;
        if (!sock.write(chunk)) { vnc.stalled = true; sock.once('drain', () => { vnc.stalled = false; pump(); }); return; }
      }
    };
    setTimeout(pump, 100);
  }
}

let relay;
before(async () => {
  relay = await startRelay(BROKER_ENV);
  vnc.target = await scriptedTarget(serveVnc);
  vnc.ticket = await vncRecord(vnc.target);
});
after(async () => {
  await vnc.target?.stop();
  await relay?.stop();
  if (relay) cleanupDir(relay.cwd);
});

// A VNC record provisioned against `target` (which must greet with an RFB banner), and a viewer ticket.
async function vncRecord(target) {
  const rec = randomUUID();
  const admin = signer.ticket(recordClaims({ vault_id: VAULT, record_id: rec, role: 'admin' }));
  const res = await fetch(`${relay.url}/v1/broker/vnc/provision`, {
    method: 'POST', headers: { authorization: `Bearer ${admin}`, 'content-type': 'application/json' },
    body: JSON.stringify({ record_id: rec, target_host: '127.0.0.1', target_port: target.port }),
  });
  assert.equal(res.status, 200, await res.text());
  return signer.ticket(recordClaims({ vault_id: VAULT, record_id: rec, role: 'viewer', grant_ends_ms: Date.now() + 3600000 }));
}

describe('the 101 answer', () => {
  test('carries no Server line, and Beast\'s other lines byte for byte', async () => {
    vnc.mode = 'quiet';
    const ticket = vnc.ticket;
    {
      const key = 'dGhlIHNhbXBsZSBub25jZQ==';
      const accept = 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=';
      const cases = [
        { name: 'no subprotocol', path: '/v1/session', headers: [`Authorization: Bearer ${TOKEN}`], protocol: '' },
        { name: 'the subprotocol echoed', path: '/v1/broker/vnc', headers: [`Sec-WebSocket-Protocol: zembrask.ticket.${ticket}, zembrask`],
          protocol: 'Sec-WebSocket-Protocol: zembrask\r\n' },
      ];
      for (const c of cases) {
        const req = [`GET ${c.path} HTTP/1.1`, 'Host: 127.0.0.1', 'Upgrade: websocket', 'Connection: Upgrade',
          `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13', ...c.headers, '', ''].join('\r\n');
        const res = await rawHttp(relay.port, req, { timeoutMs: 500 });
        const head = res.slice(0, res.indexOf('\r\n\r\n') + 4);
        assert.equal(head, 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n' +
          `Sec-WebSocket-Accept: ${accept}\r\n${c.protocol}\r\n`, c.name);
      }
    }
  });
});

describe('a browser that stops reading', () => {
  test('a VNC pipe whose target floods it ends once its send makes no progress; memory stays bounded', { timeout: 60000 }, async () => {
    vnc.mode = 'flood';
    vnc.written = 0;
    const target = vnc.target;
    {
      const ticket = vnc.ticket;
      const before = holdings(relay);
      const s = await VncSocket.open(relay, ticket, {});
      s.ws.pause();  // the browser reads nothing more
      // Held back: nothing more leaves the target for half a second.
      let seen = -1;
      await within(10000, async () => {
        const still = vnc.written === seen && vnc.stalled;
        seen = vnc.written;
        if (!still) await sleep(500);
        return still;
      }, 'the flood is held back');
      const heldAt = Date.now();
      const held = holdings(relay);
      if (!SANITIZED_RELAY) assert.ok(held.rss - before.rss < 32 * MiB, `the relay grew by ${(held.rss - before.rss) / MiB} MiB`);
      assert.ok(held.threads <= before.threads, `threads ${before.threads} -> ${held.threads}`);
      // The pipe's send waits without progress: after the limit the socket is dropped and the target let go.
      const conn = target.conns[target.conns.length - 1];
      await within(SEND_PROGRESS_LIMIT_MS + 15000, () => conn.endedAt !== null, 'the target connection ends');
      const releasedAfter = conn.endedAt - heldAt;
      assert.ok(releasedAfter >= SEND_PROGRESS_LIMIT_MS / 2, `released after ${releasedAfter} ms, before the limit`);
      s.ws.resume();
      const code = await s.waitClosed(5000);
      assert.equal(code, 1006, 'dropped without a close frame');
      // The browser's socket and the target's are both closed.
      await within(5000, () => holdings(relay).fds <= held.fds - 2, 'the pipe\'s descriptors are freed');
      const end = holdings(relay);
      if (!SANITIZED_RELAY) assert.ok(end.rss - before.rss < 32 * MiB, `the relay holds ${(end.rss - before.rss) / MiB} MiB more`);
      console.log(`stalled VNC pipe: target released ${releasedAfter} ms after the flood was held; ` +
        `RSS +${((held.rss - before.rss) / MiB).toFixed(1)} MiB while held, +${((end.rss - before.rss) / MiB).toFixed(1)} MiB after; ` +
        `threads ${before.threads}/${held.threads}/${end.threads}; fds ${before.fds}/${held.fds}/${end.fds}`);
    }
  });
});

describe('a client that sends a close frame and keeps its TCP connection open', () => {
  // Each client closes at once its target or agent is in use; measured from its close frame: when what it
  // held was let go and when its TCP connection was dropped.
  function report(what, c, releasedAt) {
    const released = releasedAt - c.closedAt;
    const dropped = c.endedAt - c.closedAt;
    console.log(`${what}: released ${released} ms, dropped ${dropped} ms after the close frame`);
    return { released, dropped };
  }

  test('the VNC pipe lets its target go at once and drops the connection', async () => {
    // A desktop that does not change: the pipe has nothing to send, so only the close frame can end it.
    vnc.mode = 'quiet';
    const target = vnc.target;
    {
      const ticket = vnc.ticket;
      const first = target.conns.length;
      const before = holdings(relay);
      const clients = [];
      for (let i = 0; i < 8; ++i) {
        const c = await RawClient.open(relay.port, '/v1/broker/vnc', [`Sec-WebSocket-Protocol: zembrask.ticket.${ticket}, zembrask`]);
        await c.next((f) => f.opcode === 0x2);
        clients.push(c);
      }
      const busy = holdings(relay);
      for (const c of clients) c.close();
      await within(CLOSE_LIMIT_MS + 10000, () => clients.every((c) => c.endedAt !== null), 'every connection dropped');
      const mine = target.conns.slice(first);
      assert.equal(mine.length, clients.length);
      await within(5000, () => mine.every((t) => t.endedAt !== null), 'every target connection ended');
      const figures = clients.map((c, i) => report(`VNC pipe ${i}`, c, mine[i].endedAt));
      for (const f of figures) {
        assert.ok(f.released < 3000, `target released ${f.released} ms after the close frame`);
        assert.ok(f.dropped < CLOSE_LIMIT_MS + 3000, `dropped ${f.dropped} ms after the close frame`);
      }
      await within(5000, () => holdings(relay).fds <= busy.fds - 2 * clients.length, 'the pipes\' descriptors are freed');
      const end = holdings(relay);
      assert.ok(end.threads <= busy.threads, `threads ${busy.threads} -> ${end.threads}`);
      if (!SANITIZED_RELAY) assert.ok(end.rss - before.rss < 16 * MiB, `the relay holds ${(end.rss - before.rss) / MiB} MiB more`);
      console.log(`VNC pipes: fds ${before.fds}/${busy.fds}/${end.fds}, threads ${before.threads}/${busy.threads}/${end.threads}, ` +
        `RSS +${((end.rss - before.rss) / MiB).toFixed(1)} MiB`);
    }
  });

  test('the browser RDP proxy lets its agent go and drops the connection', { timeout: 60000, skip: skipShadow }, async () => {
    const shadow = await ShadowServer.start();
    const agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
    try {
      const pin = await serverPin(shadow.port);
      const res = await fetch(`${relay.url}/v1/web-rdp/session`, {
        method: 'POST', headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
        body: JSON.stringify({ id: agent.id, password: agent.password, expected_cert_sha256: pin, target_host: '127.0.0.1', target_port: shadow.port }),
      });
      assert.equal(res.status, 200);
      const { token } = JSON.parse(await res.text());
      registerSecret(token, 'web-rdp session token');
      const before = holdings(relay);
      const c = await RawClient.open(relay.port, `/v1/web-rdp?token=${encodeURIComponent(token)}`);
      c.binary(encodePdu({ destination: '203.0.113.9:1', proxyAuth: token, x224: x224Request() }));
      const answer = decodePdu((await c.next((f) => f.opcode === 0x2)).data);
      assert.ok(answer.chain?.length > 0, 'the RDCleanPath response with the target\'s chain');
      assert.ok(agent.target, 'the agent holds a target connection');
      const agentTarget = agent.target;
      let targetEndedAt = null;
      agentTarget.on('close', () => { targetEndedAt = Date.now(); });
      const left = () => agent.messages.filter((m) => m.type === 'viewer_left').length;
      c.close();
      await within(CLOSE_LIMIT_MS + 10000, () => left() > 0 && targetEndedAt !== null, 'the agent released');
      const releasedAt = Date.now();
      await within(CLOSE_LIMIT_MS + 10000, () => c.endedAt !== null, 'the connection dropped');
      const f = report('browser RDP', c, releasedAt);
      assert.ok(f.released < CLOSE_LIMIT_MS + 3000, `agent released ${f.released} ms after the close frame`);
      assert.ok(f.dropped < CLOSE_LIMIT_MS + 3000, `dropped ${f.dropped} ms after the close frame`);
      console.log(`browser RDP: fds ${before.fds}/${holdings(relay).fds}`);
    } finally {
      await agent.close();
      await shadow.stop();
    }
  });

  test('a terminal is detached and its connection dropped', { timeout: 60000, skip: skipSsh }, async () => {
    const sshd = await Sshd.start();
    const user = createUser();
    try {
      const before = holdings(relay);
      const c = await RawClient.open(relay.port, '/v1/session', [`Authorization: Bearer ${TOKEN}`]);
      c.text(JSON.stringify(connectFrame({ sessionId: `limits-${process.pid}`, user, port: sshd.port })));
      await c.next((f) => f.opcode === 0x1 && f.data.toString().includes('"backlog"'), 15000);
      // The shell's prompt, then nothing: only the close frame can end the socket.
      await c.next((f) => f.opcode === 0x2 && f.data.toString().includes('$ '), 15000);
      const busy = holdings(relay);
      c.close();
      await within(CLOSE_LIMIT_MS + 10000, () => c.endedAt !== null, 'the connection dropped');
      const f = report('terminal', c, c.endedAt);
      assert.ok(f.dropped < CLOSE_LIMIT_MS + 3000, `dropped ${f.dropped} ms after the close frame`);
      // The session itself stays (closing only detaches); its shell goes with the relay at the end.
      await within(5000, () => holdings(relay).fds < busy.fds, 'the socket\'s descriptor is freed');
      console.log(`terminal: fds ${before.fds}/${busy.fds}/${holdings(relay).fds}`);
    } finally {
      await sshd.stop();
      user.remove();
    }
  });
});
