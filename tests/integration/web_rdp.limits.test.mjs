// Browser RDP against hostile peers: what a minting caller, an upgraded socket that says nothing, a target
// that stops reading and client-chosen values on standard error can make the relay hold or print. Memory
// and descriptors are read from /proc (lib/proc.mjs); every wait has a generous deadline.
import assert from 'node:assert/strict';
import net from 'node:net';
import { availableParallelism } from 'node:os';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import { startAgent } from './lib/agent.mjs';
import { descriptorCount, rssMiB } from './lib/proc.mjs';
import { CleanPathSocket, decodePdu, encodePdu, makeCert, x224Request } from './lib/rdcleanpath.mjs';
import { cleanupDir, SANITIZED_RELAY, startRelay, tempDir, TOKEN } from './lib/relay.mjs';
import { registerSecret } from './lib/secrets.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep, until } from './lib/wait.mjs';

const signer = makeSigner();
const MiB = 1024 * 1024;

async function mint(relay, body, auth = `Bearer ${TOKEN}`) {
  const res = await fetch(`${relay.url}/v1/web-rdp/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: auth },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  if (res.status === 200) registerSecret(JSON.parse(text).token, 'web-rdp session token');
  return { status: res.status, text };
}

// Runs `fn(i)` for i in [0, n) with at most `width` at once.
async function pool(n, width, fn) {
  let next = 0;
  const out = new Array(n);
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < n) { const i = next++; out[i] = await fn(i); }
  }));
  return out;
}

const CONFIRM = Buffer.from([0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x1f, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00]);

// A TCP target that reads the 19-byte X.224 request, answers the confirm and serves TLS with `options`;
// `onSecure(tlsSocket, tcpSocket)` once the handshake is done, `onError(e)` when it fails.
async function tlsTarget(options, { onSecure = () => {}, onError = () => {} } = {}) {
  const sockets = new Set();
  const srv = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    let got = Buffer.alloc(0);
    const onData = (d) => {
      got = Buffer.concat([got, d]);
      if (got.length < 19) return;
      sock.off('data', onData);
      sock.write(CONFIRM);
      const t = new tls.TLSSocket(sock, { isServer: true, ...options });
      t.on('error', onError);
      t.on('secure', () => onSecure(t, sock));
    };
    sock.on('data', onData);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => srv.close(r)); },
  };
}

function requestFor(token) {
  return encodePdu({ destination: '203.0.113.9:1', proxyAuth: token, x224: x224Request() });
}

// The pairings an agent was told of and let go again.
const count = (agent, type) => agent.messages.filter((m) => m.type === type).length;

describe('browser RDP limits', () => {
  let dir;
  let cert;
  before(() => {
    dir = tempDir('zrs-webrdp-limits-');
    cert = makeCert(dir, 'target');
  });
  after(() => cleanupDir(dir));

  describe('minting', () => {
    let relay;
    before(async () => { relay = await startRelay({ BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' }); });
    after(async () => { await relay?.stop(); });

    test('150 mints with bodies near 2 MiB are refused without being held', async () => {
      const base = rssMiB(relay.child.pid);
      const big = JSON.stringify({ id: '1', password: 'p', target_host: 'h'.repeat(2 * MiB - 200) });
      const answers = await pool(150, 8, () => mint(relay, big));
      const grown = rssMiB(relay.child.pid) - base;
      console.log(`150 mints of ${(big.length / MiB).toFixed(2)} MiB: RSS grew ${grown.toFixed(1)} MiB`);
      for (const a of answers) assert.deepEqual(a, { status: 413, text: 'browser session request larger than 8192 bytes' });
      if (!SANITIZED_RELAY) assert.ok(grown < 64, `RSS grew ${grown.toFixed(1)} MiB`);
    });

    test('each member is bounded: at its bound it mints, one byte beyond it is refused with its name', async () => {
      const cases = [['id', 512], ['password', 512], ['expected_cert_sha256', 256], ['target_host', 1024]];
      for (const [member, max] of cases) {
        const body = (n) => ({ id: '1', password: 'p', [member]: 'a'.repeat(n) });
        assert.equal((await mint(relay, body(max))).status, 200, member);
        assert.deepEqual(await mint(relay, body(max + 1)), {
          status: 422,
          text: `Failed to deserialize the JSON body into the target type: ${member} longer than ${max} bytes`,
        });
      }
    });

    test('one ticket holds at most 32 unused tokens; another ticket and the relay token still mint', async () => {
      const ticket = `Bearer ${signer.ticket(recordClaims({ once: true }))}`;
      const answers = await pool(40, 8, () => mint(relay, { id: '1', password: 'p' }, ticket));
      assert.equal(answers.filter((a) => a.status === 200).length, 32);
      for (const a of answers.filter((x) => x.status !== 200))
        assert.deepEqual(a, { status: 429, text: 'too many unused browser session tokens for this ticket (at most 32)' });
      assert.equal((await mint(relay, { id: '1', password: 'p' }, `Bearer ${signer.ticket(recordClaims())}`)).status, 200);
      assert.equal((await mint(relay, { id: '1', password: 'p' })).status, 200);
      // A token of that ticket used up makes room for one more.
      const used = JSON.parse(answers.find((a) => a.status === 200).text).token;
      const s = await CleanPathSocket.open(relay, used);
      s.ws.terminate();
      assert.equal((await mint(relay, { id: '1', password: 'p' }, ticket)).status, 200);
      assert.equal((await mint(relay, { id: '1', password: 'p' }, ticket)).status, 429);
    });

    test('at most 8192 unused tokens are live in all', async () => {
      const fresh = await startRelay();
      try {
        const base = rssMiB(fresh.child.pid);
        const body = { id: 'i'.repeat(512), password: 'p'.repeat(512), expected_cert_sha256: 'e'.repeat(256), target_host: 'h'.repeat(1024) };
        const answers = await pool(8200, 32, () => mint(fresh, body));
        const grown = rssMiB(fresh.child.pid) - base;
        console.log(`8200 mints with every member at its bound: ${answers.filter((a) => a.status === 200).length} live, RSS grew ${grown.toFixed(1)} MiB`);
        assert.equal(answers.filter((a) => a.status === 200).length, 8192);
        for (const a of answers.filter((x) => x.status !== 200))
          assert.deepEqual(a, { status: 503, text: 'too many unused browser session tokens (at most 8192)' });
        if (!SANITIZED_RELAY) assert.ok(grown < 96, `RSS grew ${grown.toFixed(1)} MiB`);
      } finally { await fresh.stop(); }
    });
  });

  test('upgraded sockets that never send their request are closed after the request limit', async () => {
    const relay = await startRelay();
    try {
      const pid = relay.child.pid;
      const base = descriptorCount(pid);
      const n = 20;
      const tokens = [];
      for (let i = 0; i < n; i += 1) tokens.push(JSON.parse((await mint(relay, { id: '1', password: 'p' })).text).token);
      const opened = Date.now();
      const sockets = await Promise.all(tokens.map((t) => CleanPathSocket.open(relay, t)));
      assert.ok(descriptorCount(pid) >= base + n);
      const closedAt = await Promise.all(sockets.map(async (s) => { await s.waitClosed(40000); return Date.now() - opened; }));
      const slowest = Math.max(...closedAt);
      console.log(`${n} silent sockets: closed by the relay after ${Math.min(...closedAt)}-${slowest} ms`);
      assert.ok(slowest < 30000, `closed after ${slowest} ms`);
      assert.ok(sockets.every((s) => s.closeCode === 1005), 'a close message without a code');
      // Each worker context opens its three descriptors (epoll, eventfd, timerfd) when it first gets work.
      const contexts = 3 * availableParallelism();
      await until(() => descriptorCount(pid) <= base + contexts + 2, `descriptors back (${base} before, ${descriptorCount(pid)} now)`);
      const lines = relay.stderr.split('\n').filter((l) => l === 'web-rdp: timed out waiting for the RDCleanPath request');
      assert.equal(lines.length, n);
    } finally { await relay.stop(); }
  });

  describe('the proxy', () => {
    let relay;
    before(async () => { relay = await startRelay(); });
    after(async () => { await relay?.stop(); });

    test('a session whose target stops reading still hears the browser\'s close: the agent is released', async () => {
      const agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
      let stalled = null;
      const target = await tlsTarget({ key: cert.key, cert: cert.cert }, {
        onSecure: (t, sock) => { t.pause(); sock.pause(); stalled = t; },
      });
      try {
        const body = { id: agent.id, password: agent.password, expected_cert_sha256: cert.pin, target_host: '127.0.0.1', target_port: target.port };
        const token = JSON.parse((await mint(relay, body)).text).token;
        const s = await CleanPathSocket.open(relay, token);
        s.send(requestFor(token));
        const res = decodePdu(await s.next());
        assert.equal(res.serverAddr, agent.id);
        await until(() => stalled, 'the target stalled');
        const base = rssMiB(relay.child.pid);
        // More than the tunnel, the agent and the target take: the relay's write to the tunnel waits.
        const chunk = Buffer.alloc(64 * 1024, 0x41);
        for (let i = 0; i < 48; i += 1) s.send(chunk);
        await sleep(1500);
        const held = rssMiB(relay.child.pid) - base;
        const closedAt = Date.now();
        s.ws.close();
        await until(() => count(agent, 'viewer_left') >= 1, 'the agent released', 20000);
        const releasedAfter = Date.now() - closedAt;
        console.log(`stalled target: relay held ${held.toFixed(1)} MiB more; agent released ${releasedAfter} ms after the browser's close`);
        assert.ok(releasedAfter < 15000, `released after ${releasedAfter} ms`);
        if (!SANITIZED_RELAY) assert.ok(held < 32, `held ${held.toFixed(1)} MiB`);
        await s.waitClosed(15000);
      } finally {
        await agent.close();
        await target.close();
      }
    });

    test('client-chosen values are escaped on standard error: an agent ID and a pin with a line feed', async () => {
      const agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
      const target = await tlsTarget({ key: cert.key, cert: cert.cert });
      try {
        const mark = relay.stderr.length;
        // Spaces and colons are taken out of a pin before it is compared, so the forged line has none.
        const pin = `${cert.pin.slice(0, 8)}\nweb-rdp-forged-by-the-pin`;
        const body = { id: agent.id, password: agent.password, expected_cert_sha256: pin, target_host: '127.0.0.1', target_port: target.port };
        const token = JSON.parse((await mint(relay, body)).text).token;
        const s = await CleanPathSocket.open(relay, token);
        s.send(requestFor(token));
        await s.waitClosed();
        const unknown = 'nobody\nweb-rdp pair forged: by an unknown ID';
        const t2 = JSON.parse((await mint(relay, { id: unknown, password: 'p' })).text).token;
        const s2 = await CleanPathSocket.open(relay, t2);
        s2.send(requestFor(t2));
        await s2.waitClosed();
        const want = [
          `web-rdp session ${agent.id}: target certificate fingerprint mismatch (expected ${cert.pin.slice(0, 8)}\\nweb-rdp-forged-by-the-pin, got ${cert.pin}) \u2014 refusing to bridge`,
          'web-rdp pair nobody\\nweb-rdp pair forged: by an unknown ID: no host is registered under that ID',
        ];
        await until(() => want.every((w) => relay.stderr.slice(mark).includes(`${w}\n`)), `stderr lines\n${relay.stderr.slice(mark)}`);
        const lines = relay.stderr.slice(mark).split('\n');
        assert.ok(!lines.some((l) => l.startsWith('web-rdp session forged') || l.startsWith('web-rdp-forged') || l.startsWith('web-rdp pair forged')), relay.stderr.slice(mark));
      } finally {
        await agent.close();
        await target.close();
      }
    });

    test('a target that offers only TLS 1.0 and 1.1 is refused before any certificate is taken', async () => {
      const agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
      let serverError = null;
      let secure = false;
      const target = await tlsTarget(
        { key: cert.key, cert: cert.cert, minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' },
        { onSecure: () => { secure = true; }, onError: (e) => { serverError = e; } });
      try {
        const mark = relay.stderr.length;
        const outMark = relay.stdout.length;
        const body = { id: agent.id, password: agent.password, expected_cert_sha256: cert.pin, target_host: '127.0.0.1', target_port: target.port };
        const token = JSON.parse((await mint(relay, body)).text).token;
        const s = await CleanPathSocket.open(relay, token);
        s.send(requestFor(token));
        assert.equal(await s.next(), null, 'no response: the socket closes');
        const line = await until(() => relay.stderr.slice(mark).split('\n').find((l) => l.startsWith(`web-rdp session ${agent.id}: `)), 'the session line');
        console.log(`TLS 1.0/1.1 target: relay printed "${line}"; target saw ${serverError?.code ?? serverError?.message}`);
        assert.match(line, /: tls: .*(unsupported protocol|no protocols available|protocol version)/i);
        assert.equal(secure, false, 'no handshake completed');
        assert.ok(!relay.stdout.slice(outMark).includes('web-rdp target leaf cert'), 'no certificate taken');
      } finally {
        await agent.close();
        await target.close();
      }
    });
  });
});
