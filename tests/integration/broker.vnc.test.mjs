// Brokered VNC against the real binary: provisioning by the RFB banner and the /v1/broker/vnc pipe, with
// TigerVNC's Xvnc (VNC authentication) as the real server, small scripted TCP servers for what Xvnc cannot
// show (silence, a short banner, an SSH banner, a flood, a recorder of bytes), directly and through a
// scripted agent. One relay serves the whole file.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startAgent } from './lib/agent.mjs';
import { missing } from './lib/needs.mjs';
import { rssBytes } from './lib/proc.mjs';
import { cleanupDir, closedPort, rawHttp, startRelay, tempDir, TOKEN } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { rfbHandshake, VncSocket, XVNC_PROGRAMS, XvncServer } from './lib/vnc.mjs';
import { sleep, within } from './lib/wait.mjs';

const skip = missing(XVNC_PROGRAMS, 'no VNC server to pipe to');

const signer = makeSigner();
const other = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const REVOKED = 'this share link has been revoked';
const USED_ELSEWHERE = 'this share link has already been used by someone else — ask for a new one';
const REACHABLE = 'target is reachable; connect with a WebSocket upgrade to start a session';
const CLOSE_FRAME = 1005;  // a close frame without a status code
const DROPPED = 1006;      // no close frame at all

const VAULT = randomUUID();
const SSH_RECORD = randomUUID();       // an SSH entry written into the store before the relay starts
const REPLACED_RECORD = randomUUID();  // an SSH entry that VNC provisioning replaces
const DEAD_RECORD = randomUUID();      // a VNC entry whose port nobody listens on
let deadPort;
let seq = 0;
const newId = () => `page-${process.pid}-${++seq}`;

const sealedJunk = { salt: Array(16).fill(1), nonce: Array(12).fill(2), ciphertext: Array(20).fill(3) };
function storeEntry(protocol, port) {
  return {
    target: { host: '127.0.0.1', port, username: '' }, credential: sealedJunk, host_key_fingerprint: '',
    protocol, rdp_domain: null, record_session: false, via_agent: null,
  };
}

const viewer = (record, overrides = {}) =>
  signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role: 'viewer', ...overrides }));
const admin = (record, overrides = {}) =>
  signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role: 'admin', ...overrides }));

async function provision(ticket, body) {
  const res = await fetch(`${relay.url}/v1/broker/vnc/provision`, {
    method: 'POST', headers: { authorization: `Bearer ${ticket}`, 'content-type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text(), type: res.headers.get('content-type') };
}

// A plain GET of the pipe's URL: status, body and content type.
async function report(ticket, query = '') {
  const res = await fetch(`${relay.url}/v1/broker/vnc${query ? `?${query}` : ''}`,
    { headers: ticket ? { authorization: `Bearer ${ticket}` } : {} });
  return { status: res.status, text: await res.text(), type: res.headers.get('content-type') };
}

async function upgradeRefused(ticket, query) {
  try {
    const s = await VncSocket.open(relay, ticket, query);
    s.close();
    return { status: s.status };
  } catch (e) { return { status: e.status, body: e.body }; }
}

async function revokeSelf(ticket) {
  const res = await fetch(`${relay.url}/v1/broker/share-links/revoke`, { method: 'POST', headers: { authorization: `Bearer ${ticket}` } });
  assert.equal(res.status, 204);
}

// A scripted TCP server on loopback: `onConnection(sock, conn)` scripts each connection; every connection
// is recorded with the bytes it received and whether its peer ended or closed it.
class Scripted {
  constructor(onConnection) {
    this.conns = [];
    this.server = net.createServer((sock) => {
      const conn = { sock, received: Buffer.alloc(0), ended: false, closed: false };
      this.conns.push(conn);
      sock.on('data', (d) => { conn.received = Buffer.concat([conn.received, d]); });
      sock.on('end', () => { conn.ended = true; });
      sock.on('close', () => { conn.closed = true; });
      sock.on('error', () => {});
      onConnection(sock, conn);
    });
  }
  static async start(onConnection) {
    const s = new Scripted(onConnection);
    await new Promise((r) => s.server.listen(0, '127.0.0.1', r));
    s.port = s.server.address().port;
    return s;
  }
  last() { return this.conns[this.conns.length - 1]; }
  stop() {
    for (const c of this.conns) c.sock.destroy();
    return new Promise((r) => this.server.close(r));
  }
}

let relay;
let cwd;
let xvnc;
let agent;
const storeFile = () => JSON.parse(readFileSync(path.join(cwd, 'broker_store.json'), 'utf8'));

before(async () => {
  if (skip) return;
  cwd = tempDir();
  deadPort = await closedPort();
  writeFileSync(path.join(cwd, 'broker_store.json'), JSON.stringify({
    [SSH_RECORD]: storeEntry('ssh', 22), [REPLACED_RECORD]: storeEntry('ssh', 22), [DEAD_RECORD]: storeEntry('vnc', deadPort),
  }));
  relay = await startRelay(BROKER_ENV, { cwd });
  xvnc = await XvncServer.start();
  agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
});
after(async () => {
  if (skip) return;
  await agent?.close();
  await xvnc?.stop();
  await relay?.stop();
  cleanupDir(cwd);
});

describe('provisioning', { skip }, () => {
  test('an RFB server is stored as a VNC target, directly and through an agent', async () => {
    const rec = randomUUID();
    const got = await provision(admin(rec), { record_id: rec, target_host: '127.0.0.1', target_port: xvnc.port });
    assert.equal(got.status, 200, got.text);
    assert.equal(got.type, 'application/json');
    assert.equal(got.text, '{"step":"provisioned","rfb_version":"RFB 003.008"}');
    const entry = storeFile()[rec];
    assert.deepEqual(entry.target, { host: '127.0.0.1', port: xvnc.port, username: '' });
    assert.equal(entry.protocol, 'vnc');
    assert.equal(entry.host_key_fingerprint, '');
    assert.equal(entry.via_agent, null);
    assert.equal(entry.record_session, false);

    const viaRec = randomUUID();
    const via = await provision(admin(viaRec), [viaRec, '127.0.0.1', xvnc.port, agent.id, agent.password]);
    assert.equal(via.status, 200, via.text);
    assert.equal(JSON.parse(via.text).rfb_version, 'RFB 003.008');
    assert.equal(storeFile()[viaRec].via_agent.id, agent.id);
  });

  test('a record that was an SSH target becomes a VNC target', async () => {
    assert.equal(storeFile()[REPLACED_RECORD].protocol, 'ssh');
    const got = await provision(admin(REPLACED_RECORD), { record_id: REPLACED_RECORD, target_host: '127.0.0.1', target_port: xvnc.port });
    assert.equal(got.status, 200, got.text);
    assert.equal(storeFile()[REPLACED_RECORD].protocol, 'vnc');
    assert.equal(storeFile()[REPLACED_RECORD].target.port, xvnc.port);
  });

  test('servers that are not RFB servers: silent, a short banner, an SSH banner', async () => {
    const silent = await Scripted.start(() => {});
    const short = await Scripted.start((sock) => sock.end('RFB 003'));
    const ssh = await Scripted.start((sock) => sock.write('SSH-2.0-X\r\n\0and more'));
    const quotes = await Scripted.start((sock) => sock.write(Buffer.from('"a\\b"\t\x01\x7f\xe2\x82\n\n', 'latin1')));
    try {
      const cases = [
        { name: 'silent', port: silent.port, text: 'timed out waiting for the RFB version banner', slow: true },
        { name: 'short banner, then the end', port: short.port, text: 'could not read the RFB version banner: failed to fill whole buffer' },
        { name: 'SSH banner', port: ssh.port, text: `127.0.0.1:${ssh.port} answered, but did not send an RFB banner (got "SSH-2.0-X\\r\\n\\0")` },
        { name: 'quotes, backslashes, controls, a cut sequence', port: quotes.port,
          text: `127.0.0.1:${quotes.port} answered, but did not send an RFB banner (got "\\"a\\\\b\\"\\t\\u{1}\\u{7f}\uFFFD")` },
      ];
      for (const c of cases) {
        const rec = randomUUID();
        const started = Date.now();
        const got = await provision(admin(rec), { record_id: rec, target_host: '127.0.0.1', target_port: c.port });
        assert.equal(got.status, 400, c.name);
        assert.equal(got.text, c.text, c.name);
        assert.equal(got.type, 'text/plain; charset=utf-8', c.name);
        if (c.slow) assert.ok(Date.now() - started >= 7900, `${c.name}: answered after the 8 s limit`);
        assert.equal(storeFile()[rec], undefined, `${c.name}: nothing stored`);
      }
      // The probe writes nothing to the server.
      for (const s of [silent, short, ssh, quotes]) assert.equal(s.last().received.length, 0);
      await within(2000, () => silent.last().closed, 'the probe closes its connection');
    } finally {
      for (const s of [silent, short, ssh, quotes]) await s.stop();
    }
  });

  test('refusals before any probe', async () => {
    const rec = randomUUID();
    const body = { record_id: rec, target_host: '127.0.0.1', target_port: xvnc.port };
    const cases = [
      { name: 'viewer role', ticket: viewer(rec), body, status: 403, text: 'VNC broker provisioning requires an admin-role ticket' },
      { name: 'record not a UUID', ticket: admin('xyz'), body: { ...body, record_id: 'xyz' }, status: 400, text: 'ticket record_id is not a valid UUID' },
      { name: 'body record in upper case', ticket: admin(rec), body: { ...body, record_id: rec.toUpperCase() }, status: 400,
        text: 'record_id in the request body does not match the ticket' },
      { name: 'agent without password', ticket: admin(rec), body: { ...body, via_agent_id: '123456789' }, status: 400,
        text: "the agent's connect password is required to reach a target through it" },
      { name: 'unreachable target', ticket: admin(rec), body: { ...body, target_port: deadPort }, status: 400,
        text: `could not reach 127.0.0.1:${deadPort}: Connection refused (os error 111)` },
      { name: 'port out of range', ticket: admin(rec), body: { ...body, target_port: 70000 }, status: 422 },
      { name: 'target_host twice', ticket: admin(rec), status: 422,
        body: `{"record_id":"${rec}","target_host":"h","target_host":"i","target_port":1}` },
      { name: 'forged ticket', ticket: other.ticket(recordClaims({ record_id: rec })), body, status: 401 },
      { name: 'no ticket', ticket: '', body, status: 401 },
    ];
    for (const c of cases) {
      const got = await provision(c.ticket, c.body);
      assert.equal(got.status, c.status, `${c.name}: ${got.text}`);
      if (c.text) assert.equal(got.text, c.text, c.name);
    }
    assert.equal(storeFile()[rec], undefined, 'nothing stored');
  });
});

describe('the pipe', { skip }, () => {
  let RECORD;      // Xvnc, direct
  let VIA_RECORD;  // Xvnc, through the agent
  // A scripted RFB server that sends its banner, then records what comes; `script` may do more.
  let recorder;
  let RECORDER_RECORD;

  before(async () => {
    RECORD = randomUUID();
    VIA_RECORD = randomUUID();
    RECORDER_RECORD = randomUUID();
    recorder = await Scripted.start((sock) => sock.write('RFB 003.008\n'));
    for (const [rec, port, via] of [[RECORD, xvnc.port], [VIA_RECORD, xvnc.port, true], [RECORDER_RECORD, recorder.port]]) {
      const body = via ? [rec, '127.0.0.1', port, agent.id, agent.password] : [rec, '127.0.0.1', port];
      const got = await provision(admin(rec), body);
      assert.equal(got.status, 200, got.text);
    }
  });
  after(async () => { await recorder?.stop(); });

  test('refusals: tickets, share links, records, protocols, an unreachable target', async () => {
    const gone = viewer(RECORD, { jti: randomUUID() });
    await revokeSelf(gone);
    const cases = [
      { name: 'no ticket', ticket: null, status: 401 },
      { name: 'forged ticket', ticket: other.ticket(recordClaims({ record_id: RECORD })), status: 401 },
      { name: 'expired ticket', ticket: viewer(RECORD, { exp_ms: Date.now() - 1000 }), status: 401 },
      { name: 'observation scope', ticket: viewer(RECORD, { scope: 'vault' }), status: 403,
        body: 'this ticket is scoped for observation only and cannot open or provision a session' },
      { name: 'revoked share link', ticket: gone, status: 403, body: REVOKED },
      { name: 'record not a UUID', ticket: viewer('not-a-uuid'), status: 400, body: 'ticket record_id is not a valid UUID' },
      { name: 'unknown record', ticket: viewer(randomUUID()), status: 404, body: 'this host has not been provisioned for VNC access' },
      { name: 'SSH record', ticket: viewer(SSH_RECORD), status: 403, body: 'this host is provisioned for a different protocol' },
      { name: 'unreachable target', ticket: viewer(DEAD_RECORD), status: 502,
        body: `could not reach 127.0.0.1:${deadPort}: Connection refused (os error 111)` },
      { name: 'session_id twice', ticket: viewer(RECORD), query: 'session_id=a&session_id=b', status: 400 },
    ];
    for (const c of cases) {
      const up = await upgradeRefused(c.ticket, c.query ?? {});
      assert.equal(up.status, c.status, `upgrade, ${c.name}: ${up.body}`);
      if (c.body) assert.equal(up.body, c.body, `upgrade, ${c.name}`);
      const plain = await report(c.ticket, c.query);
      assert.equal(plain.status, c.status, `plain GET, ${c.name}: ${plain.text}`);
      if (c.body) {
        assert.equal(plain.text, c.body, `plain GET, ${c.name}`);
        assert.equal(plain.type, 'text/plain; charset=utf-8');
      }
    }
  });

  test('a plain GET reports the target reachable, directly and through the agent', async () => {
    const direct = await report(viewer(RECORD));
    assert.equal(direct.status, 200, direct.text);
    assert.equal(direct.type, 'application/json');
    assert.equal(direct.text, JSON.stringify({ message: REACHABLE, ready: true, route: 'direct', target: `127.0.0.1:${xvnc.port}` }));
    const via = await report(viewer(VIA_RECORD));
    assert.equal(via.status, 200, via.text);
    assert.deepEqual(JSON.parse(via.text), { message: REACHABLE, ready: true, route: `via agent ${agent.id}`, target: `127.0.0.1:${xvnc.port}` });
    // Upgrade headers that do not make a valid upgrade get the report too.
    const half = await rawHttp(relay.port, `GET /v1/broker/vnc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${viewer(RECORD)}\r\n`
      + 'Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n', { timeoutMs: 1000 });
    assert.match(half, /^HTTP\/1\.1 200 /);
    assert.ok(half.includes('"ready":true'), half);
    // HEAD runs the same checks and answers the report's head.
    const head = await fetch(`${relay.url}/v1/broker/vnc`, { method: 'HEAD', headers: { authorization: `Bearer ${viewer(RECORD)}` } });
    assert.equal(head.status, 200);
    assert.equal(head.headers.get('content-type'), 'application/json');
    assert.equal((await fetch(`${relay.url}/v1/broker/vnc`, { method: 'HEAD' })).status, 401);
  });

  test('a single-holder link: a plain GET does not claim it, the first upgrade does', async () => {
    const once = viewer(RECORDER_RECORD, { jti: randomUUID(), once: true });
    assert.equal((await report(once, 'session_id=page-b')).status, 200);
    const first = await VncSocket.open(relay, once, { session_id: 'page-a' });
    assert.equal(first.protocol, 'zembrask');
    first.close();
    const again = await VncSocket.open(relay, once, { session_id: 'page-a' });
    again.close();
    assert.deepEqual(await upgradeRefused(once, { session_id: 'page-b' }), { status: 403, body: USED_ELSEWHERE });
    assert.equal((await report(once, 'session_id=page-b')).text, USED_ELSEWHERE);
    assert.equal((await report(once, 'session_id=page-a')).status, 200);
  });

  test('an RFB handshake with Xvnc through the pipe, directly and through the agent', async () => {
    for (const rec of [RECORD, VIA_RECORD]) {
      const s = await VncSocket.open(relay, viewer(rec), { session_id: newId() });
      assert.equal(s.status, 101);
      assert.equal(s.protocol, 'zembrask');
      const hs = await rfbHandshake(s, xvnc.password);
      assert.equal(hs.banner, 'RFB 003.008\n');
      assert.deepEqual(hs.types, [2], 'VNC authentication only');
      assert.equal(hs.result, 0, hs.reason);
      assert.deepEqual([hs.width, hs.height], [640, 480]);
      assert.deepEqual(s.texts, []);
      s.close();
    }
    // A wrong password is the server's refusal, carried through unchanged.
    const s = await VncSocket.open(relay, viewer(RECORD), {});
    const hs = await rfbHandshake(s, 'wrong-pw');
    assert.equal(hs.result, 1);
    assert.ok(hs.reason.length > 0);
    s.close();
  });

  test('binary messages reach the target byte for byte, text ones never; the target\'s bytes come back whole', async () => {
    const s = await VncSocket.open(relay, viewer(RECORDER_RECORD), { session_id: newId() });
    assert.equal((await s.read(12)).toString(), 'RFB 003.008\n');
    await within(2000, () => recorder.conns.length > 0 && recorder.last().sock.readyState === 'open', 'the pipe dialed');
    const conn = recorder.last();
    const every = Buffer.alloc(256);
    for (let i = 0; i < 256; ++i) every[i] = i;
    const big = Buffer.alloc(200000);
    for (let i = 0; i < big.length; ++i) big[i] = (i * 7) & 0xff;
    s.send(every);
    s.sendText('not for the target');
    s.send(Buffer.alloc(0));
    s.send(big);
    s.ws.ping();
    const want = Buffer.concat([every, big]);
    await within(5000, () => conn.received.length >= want.length, 'all bytes at the target');
    await sleep(100);
    assert.ok(conn.received.equals(want), 'exactly the binary payloads, in order');

    // Target to browser: a large write arrives whole and in order, in messages of at most 32 KiB.
    const back = Buffer.alloc(300000);
    for (let i = 0; i < back.length; ++i) back[i] = (i * 13 + 5) & 0xff;
    conn.sock.write(back);
    const got = await s.read(back.length);
    assert.ok(got.equals(back));
    assert.ok(Math.max(...s.messages) <= 32768, `largest message ${Math.max(...s.messages)}`);
    s.close();
  });

  test('the target closing ends the socket without a close message', async () => {
    const s = await VncSocket.open(relay, viewer(RECORDER_RECORD), {});
    await s.read(12);
    await within(2000, () => recorder.last().sock.readyState === 'open', 'dialed');
    recorder.last().sock.end();
    assert.equal(await s.waitClosed(5000), DROPPED);
  });

  test('the browser closing shuts the target connection', async () => {
    const s = await VncSocket.open(relay, viewer(RECORDER_RECORD), {});
    await s.read(12);
    const conn = recorder.last();
    s.ws.close();
    await within(5000, () => conn.ended, 'the target saw the end of the stream');
  });

  test('the grant\'s end sends a close message and shuts the target connection', async () => {
    const s = await VncSocket.open(relay, viewer(RECORDER_RECORD, { grant_ends_ms: Date.now() + 1500 }), {});
    await s.read(12);
    const conn = recorder.last();
    assert.equal(await s.waitClosed(1000), null, 'still open before the grant ends');
    assert.equal(await s.waitClosed(5000), CLOSE_FRAME);
    await within(2000, () => conn.ended, 'the target saw the end of the stream');
    // A grant that has already ended closes at once.
    const late = await VncSocket.open(relay, viewer(RECORDER_RECORD, { grant_ends_ms: Date.now() - 10 }), {});
    assert.equal(await late.waitClosed(3000), CLOSE_FRAME);
  });

  test('revoking the ticket\'s share link ends the pipe with a close message; another link\'s does not', async () => {
    const mine = viewer(RECORDER_RECORD, { jti: randomUUID() });
    const theirs = viewer(RECORDER_RECORD, { jti: randomUUID() });
    const s = await VncSocket.open(relay, mine, { session_id: newId() });
    await s.read(12);
    const conn = recorder.last();
    await revokeSelf(theirs);
    assert.equal(await s.waitClosed(500), null, 'another link\'s revocation leaves it open');
    s.send(Buffer.from('still here'));
    await within(2000, () => conn.received.toString() === 'still here', 'the pipe still carries bytes');
    await revokeSelf(mine);
    assert.equal(await s.waitClosed(3000), CLOSE_FRAME);
    await within(2000, () => conn.ended, 'the target saw the end of the stream');
  });

  test('a target that floods a browser that reads nothing holds the relay\'s memory down; the grant still ends it', async () => {
    let written = 0;
    let stalled = false;
    const chunk = Buffer.alloc(1 << 20, 0x5a);
    const floodRfb = await Scripted.start((sock) => {
      sock.write('RFB 003.008\n');
      const pump = () => {
        while (written < 2 ** 31) {
          written += chunk.length;
          if (!sock.write(chunk)) { stalled = true; sock.once('drain', () => { stalled = false; pump(); }); return; }
        }
      };
      setTimeout(pump, 300);
    });
    try {
      const rec = randomUUID();
      assert.equal((await provision(admin(rec), [rec, '127.0.0.1', floodRfb.port])).status, 200);
      written = 0;
      const before = rssBytes(relay.child.pid);
      const s = await VncSocket.open(relay, viewer(rec, { grant_ends_ms: Date.now() + 6000 }), {});
      s.ws.pause();  // the browser reads nothing more
      // Held back: nothing more leaves the target for half a second.
      let seen = -1;
      await within(10000, async () => {
        const now = written;
        const still = now === seen && stalled;
        seen = now;
        if (!still) await sleep(500);
        return still;
      }, 'the flood is held back');
      const held = written;
      const grown = rssBytes(relay.child.pid) - before;
      assert.ok(held < 64 << 20, `the target got ${held} bytes out before it was held back`);
      assert.ok(grown < 24 << 20, `the relay grew by ${grown} bytes`);
      // The grant's end is heard while the send to the browser waits: the socket goes, the target is shut.
      await within(8000, () => floodRfb.last().ended || floodRfb.last().closed, 'the target connection ended at the grant');
      s.ws.resume();
      const code = await s.waitClosed(5000);
      assert.ok(code === DROPPED || code === CLOSE_FRAME, `closed (${code})`);
    } finally {
      await floodRfb.stop();
    }
  });
});
