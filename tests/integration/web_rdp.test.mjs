// Browser RDP against the real binary: minting session tokens (relay token and real Ed25519 tickets), the
// one-time upgrade, and the RDCleanPath proxy through a scripted agent to a real freerdp-shadow-cli on Xvfb
// (NLA) and to scripted TCP targets. The browser side is the test's own RDCleanPath client
// (lib/rdcleanpath.mjs); the target's pin is learned by Node's own TLS.
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import { startAgent } from './lib/agent.mjs';
import { missing } from './lib/needs.mjs';
import { SHADOW_PROGRAMS, ShadowServer } from './lib/rdp.mjs';
import {
  CleanPathSocket, decodePdu, encodePdu, makeCert, serverPin, sha256hex, tlv, tsRequest, VERSION, x224Request,
} from './lib/rdcleanpath.mjs';
import { cleanupDir, rawHttp, startRelay, tempDir, TOKEN } from './lib/relay.mjs';
import { registerSecret } from './lib/secrets.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep, until } from './lib/wait.mjs';

const skip = missing(SHADOW_PROGRAMS, 'no RDP server to connect to');

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const REFUSED = 'invalid or missing bearer token / access ticket';
const NEED_TICKET = 'a valid access ticket is required to mint a browser session';
const WRONG_SCOPE = 'this ticket does not authorize a browser session';
const MISSING = 'missing session token';
const INVALID = 'invalid or expired session token';

async function mint(relay, body, auth = `Bearer ${TOKEN}`) {
  const headers = { 'content-type': 'application/json' };
  if (auth !== null) headers.authorization = auth;
  const res = await fetch(`${relay.url}/v1/web-rdp/session`, {
    method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  // A minted token opens a session: it must never show in the relay's logs or error texts.
  if (res.status === 200) registerSecret(JSON.parse(text).token, 'web-rdp session token');
  return { status: res.status, text, type: res.headers.get('content-type') };
}

// Sessions end on the relay a moment after the browser has seen its socket close: wait until every pairing
// the agent was told of has been let go again.
const agents = new Map();
async function idle(id) {
  const a = agents.get(id);
  if (!a) return;
  const count = (type) => a.messages.filter((m) => m.type === type).length;
  await until(() => count('viewer_left') >= count('web_viewer'), `agent ${id} released`);
}

async function mintToken(relay, body) {
  await idle(body.id);
  const r = await mint(relay, body);
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text).token;
}

async function refusedUpgrade(relay, token) {
  try {
    const s = await CleanPathSocket.open(relay, token);
    s.ws.terminate();
    return { status: 101 };
  } catch (e) { return { status: e.status, body: e.body }; }
}

// Lines the relay printed on standard error since `mark`.
function stderrSince(relay, mark) { return relay.stderr.slice(mark); }
async function waitStderr(relay, mark, line) {
  await until(() => stderrSince(relay, mark).includes(`${line}\n`), `stderr line ${line}\nstderr: ${relay.stderr}`);
}

// A TCP target that runs `onConnection(socket)` for each connection; loopback only.
async function scriptedTarget(onConnection) {
  const sockets = new Set();
  const srv = net.createServer((s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); s.on('error', () => {}); onConnection(s); });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { port: srv.address().port, close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => srv.close(r)); } };
}

// Reads the 19-byte X.224 request, then calls `then(socket)`.
function afterX224(then) {
  return (sock) => {
    let got = Buffer.alloc(0);
    const onData = (d) => {
      got = Buffer.concat([got, d]);
      if (got.length < 19) return;
      sock.off('data', onData);
      then(sock, got.subarray(19));
    };
    sock.on('data', onData);
  };
}
const CONFIRM = Buffer.from([0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x1f, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00]);

// A TLS target after an X.224 confirm: `onSecure(tlsSocket)` once the handshake is done.
function tlsTarget(cert, onSecure) {
  return afterX224((sock) => {
    sock.write(CONFIRM);
    const t = new tls.TLSSocket(sock, { isServer: true, key: cert.key, cert: cert.cert });
    t.on('error', () => {});
    t.on('secure', () => onSecure(t));
  });
}

// Counts the TLS records each way between an agent and a server (after the 19-byte X.224 request).
async function countingProxy(targetPort) {
  const counts = { clientRecords: {}, clientBytes: 0, closed: 0 };
  const srv = await scriptedTarget((client) => {
    const server = net.connect({ host: '127.0.0.1', port: targetPort });
    server.on('error', () => client.destroy());
    client.on('close', () => { counts.closed += 1; server.destroy(); });
    server.on('close', () => client.destroy());
    let pending = Buffer.alloc(0);
    let skipped = 0;
    client.on('data', (d) => {
      counts.clientBytes += d.length;
      server.write(d);
      pending = Buffer.concat([pending, d]);
      if (skipped < 19) {
        const n = Math.min(19 - skipped, pending.length);
        skipped += n;
        pending = pending.subarray(n);
      }
      while (pending.length >= 5 && pending.length >= 5 + pending.readUInt16BE(3)) {
        const type = pending[0];
        counts.clientRecords[type] = (counts.clientRecords[type] ?? 0) + 1;
        pending = pending.subarray(5 + pending.readUInt16BE(3));
      }
    });
    server.on('data', (d) => client.write(d));
  });
  return { ...srv, counts };
}

function requestFor(token, extra = {}) {
  return encodePdu({ destination: '203.0.113.9:1', proxyAuth: token, x224: x224Request(), ...extra });
}

describe('browser RDP', { skip }, () => {
  let relay;
  let agent;
  let shadow;
  let pin;
  let dir;
  const certs = {};

  before(async () => {
    dir = tempDir('zrs-webrdp-');
    certs.a = makeCert(dir, 'target-a');
    certs.b = makeCert(dir, 'target-b');
    shadow = await ShadowServer.start();
    pin = await serverPin(shadow.port);
    relay = await startRelay(BROKER_ENV);
    agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
    agents.set(agent.id, agent);
  });
  after(async () => {
    await agent?.close?.();
    agent?.ws.terminate();
    await relay?.stop();
    await shadow?.stop();
    cleanupDir(dir);
  });

  const shadowBody = (extra = {}) => ({
    id: agent.id, password: agent.password, expected_cert_sha256: pin, target_host: '127.0.0.1',
    target_port: shadow.port, ...extra,
  });

  // A whole session against the shadow server: response checked, CredSSP answered, then closed.
  async function fullSession(body) {
    const token = await mintToken(relay, body);
    const s = await CleanPathSocket.open(relay, token);
    s.send(requestFor(token));
    const first = await s.next();
    assert.ok(first, 'a response arrives');
    const res = decodePdu(first);
    s.send(tsRequest());
    const answer = await s.next();
    s.ws.close();
    await s.waitClosed();
    return { res, answer };
  }

  describe('minting', () => {
    test('the relay token mints with and without the prefix, and the answer has its two members in order', async () => {
      for (const auth of [`Bearer ${TOKEN}`, TOKEN, `Bearer Bearer ${TOKEN}`]) {
        const r = await mint(relay, { id: '1', password: 'p' }, auth);
        assert.equal(r.status, 200, auth);
        assert.match(r.type, /^application\/json/);
        assert.match(r.text, /^\{"token":"[0-9a-f]{32}","expires_in_secs":120\}$/);
      }
    });

    test('callers that are not authorized get 401 or 403 in plain text', async () => {
      const cases = [
        { auth: null, status: 401, text: REFUSED },
        { auth: 'Bearer wrong-token', status: 401, text: REFUSED },
        { auth: `bearer ${TOKEN}`, status: 401, text: REFUSED },
        { auth: `Bearer ${signer.ticket(recordClaims({ scope: 'vault' }))}`, status: 403, text: WRONG_SCOPE },
        { auth: `Bearer ${signer.ticket(recordClaims({ exp_ms: Date.now() - 1000 }))}`, status: 401, text: REFUSED },
        { auth: `Bearer ${makeSigner().ticket(recordClaims())}`, status: 401, text: REFUSED },
      ];
      for (const c of cases) {
        const r = await mint(relay, { id: '1', password: 'p' }, c.auth);
        assert.equal(r.status, c.status, c.auth);
        assert.equal(r.text, c.text, c.auth);
        assert.match(r.type, /^text\/plain/);
      }
    });

    test('a record ticket mints and is logged with its vault, role and record', async () => {
      const claims = recordClaims({ role: 'viewer' });
      const r = await mint(relay, { id: '1', password: 'p' }, `Bearer ${signer.ticket(claims)}`);
      assert.equal(r.status, 200, r.text);
      await relay.waitForLog(new RegExp(`web-rdp mint authorized by ticket \\(vault=${claims.vault_id}, role=viewer, record=${claims.record_id}\\)`));
    });

    test('bodies: the JSON extraction refuses before authorization; unknown members and the array form mint', async () => {
      assert.equal((await mint(relay, { id: '1' })).status, 422);
      assert.equal((await mint(relay, { id: '1' }, null)).status, 422, 'the body is refused before the caller');
      assert.equal((await mint(relay, '{"id":"1","password":"p","id":"2"}')).status, 422);
      assert.equal((await mint(relay, 'not json')).status, 400);
      assert.equal((await mint(relay, { id: '1', password: 'p', target_port: 65536 })).status, 422);
      const res = await fetch(`${relay.url}/v1/web-rdp/session`, { method: 'POST', headers: { authorization: `Bearer ${TOKEN}` }, body: '{}' });
      assert.equal(res.status, 415);
      assert.equal((await mint(relay, { id: '1', password: 'p', colour: 'blue' })).status, 200);
      assert.equal((await mint(relay, ['1', 'p', null, ' h ', 3390])).status, 200);
    });

    test('the requirement: TRUE refuses the relay token, a blank before true leaves it off; no trust key refuses tickets', async () => {
      const required = await startRelay({ ...BROKER_ENV, WEB_RDP_REQUIRE_TICKET: 'TRUE' });
      const blank = await startRelay({ WEB_RDP_REQUIRE_TICKET: ' true' });
      try {
        let r = await mint(required, { id: '1', password: 'p' });
        assert.deepEqual([r.status, r.text], [401, NEED_TICKET]);
        r = await mint(required, { id: '1', password: 'p' }, null);
        assert.deepEqual([r.status, r.text], [401, NEED_TICKET]);
        r = await mint(required, { id: '1', password: 'p' }, `Bearer ${signer.ticket(recordClaims())}`);
        assert.equal(r.status, 200, r.text);
        r = await mint(required, { id: '1', password: 'p' }, `Bearer ${signer.ticket(recordClaims({ scope: 'vault' }))}`);
        assert.deepEqual([r.status, r.text], [403, WRONG_SCOPE]);
        r = await mint(blank, { id: '1', password: 'p' });
        assert.equal(r.status, 200);
        r = await mint(blank, { id: '1', password: 'p' }, `Bearer ${signer.ticket(recordClaims())}`);
        assert.deepEqual([r.status, r.text], [401, REFUSED], 'no trust key: a ticket is just a wrong bearer');
      } finally {
        await required.stop();
        await blank.stop();
      }
    });

    test('the lifetime: unset, 0 or a word is 120, a number is itself, one beyond the clock saturates', async () => {
      const cases = [['0', '120'], ['word', '120'], ['30', '30'], ['+7', '7'],
        ['18446744073709551615', '18446744073709551615']];
      for (const [value, want] of cases) {
        const r2 = await startRelay({ WEB_RDP_TOKEN_TTL_SECS: value });
        try {
          const r = await mint(r2, { id: '1', password: 'p' });
          assert.equal(r.status, 200, value);
          assert.match(r.text, new RegExp(`"expires_in_secs":${want}\\}$`), value);
          if (value.length > 10) {
            const token = JSON.parse(r.text).token;
            const s = await CleanPathSocket.open(r2, token);
            s.ws.terminate();
          }
        } finally { await r2.stop(); }
      }
    });
  });

  describe('the upgrade', () => {
    test('missing, empty, unknown and repeated tokens are refused', async () => {
      assert.deepEqual(await refusedUpgrade(relay, undefined), { status: 401, body: MISSING });
      assert.deepEqual(await refusedUpgrade(relay, ''), { status: 401, body: MISSING });
      assert.deepEqual(await refusedUpgrade(relay, '0'.repeat(32)), { status: 401, body: INVALID });
      const token = await mintToken(relay, { id: '1', password: 'p' });
      const s = await CleanPathSocket.open(relay, undefined, `token=${token}&token=${token}`).catch((e) => e);
      assert.equal(s.status, 400, 'a repeated key is refused by the query extraction');
    });

    test('a token works once; a plain GET without the upgrade leaves it usable', async () => {
      const token = await mintToken(relay, { id: '1', password: 'p' });
      const plain = await rawHttp(relay.port, `GET /v1/web-rdp?token=${token} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      assert.match(plain, /^HTTP\/1\.1 4\d\d /);
      const s = await CleanPathSocket.open(relay, token);
      s.ws.close();
      await s.waitClosed();
      assert.deepEqual(await refusedUpgrade(relay, token), { status: 401, body: INVALID });
    });

    test('an expired token is refused before the sweeper has run', async () => {
      const short = await startRelay({ WEB_RDP_TOKEN_TTL_SECS: '1' });
      try {
        const r = await mint(short, { id: '1', password: 'p' });
        assert.match(r.text, /"expires_in_secs":1\}$/);
        await sleep(1200);
        assert.deepEqual(await refusedUpgrade(short, JSON.parse(r.text).token), { status: 401, body: INVALID });
      } finally { await short.stop(); }
    });
  });

  describe('the proxy against freerdp-shadow-cli', () => {
    test('response with the X.224 confirm and the pinned chain, then CredSSP both ways in the clear', async () => {
      const colonUpper = pin.toUpperCase().match(/../g).join(':');
      const { res, answer } = await fullSession(shadowBody({ expected_cert_sha256: ` ${colonUpper} ` }));
      assert.equal(res.version, VERSION);
      assert.equal(res.serverAddr, agent.id);
      assert.equal(res.x224[0], 3, 'TPKT');
      assert.equal(res.x224.readUInt16BE(2), res.x224.length);
      assert.equal(res.x224[5], 0xd0, 'X.224 Connection Confirm');
      assert.ok(res.chain.length >= 1);
      assert.equal(sha256hex(res.chain[0]), pin, 'the leaf hashes to the pin');
      assert.equal(res.error, undefined);
      assert.ok(answer, 'the server answered the TSRequest');
      assert.equal(answer[0], 0x30, 'a DER TSRequest');
      const at = answer.indexOf(Buffer.from('NTLMSSP\0', 'latin1'));
      assert.ok(at > 0, 'carrying an NTLM message');
      assert.equal(answer.readUInt32LE(at + 8), 2, 'the CHALLENGE');
      await relay.waitForLog(new RegExp(`web-rdp target leaf cert sha256=${pin} \\(bridge id ${agent.id}\\)`));
      await relay.waitForLog(/web-rdp target cert matches the pinned fingerprint/);
      // The host was released: the next session pairs.
      const again = await fullSession(shadowBody());
      assert.equal(again.res.serverAddr, agent.id);
    });

    test('a request split over two messages after a text message is reassembled', async () => {
      const token = await mintToken(relay, shadowBody());
      const s = await CleanPathSocket.open(relay, token);
      const req = requestFor(token);
      s.ws.send('ignored text');
      s.send(req.subarray(0, 7));
      await sleep(50);
      s.send(req.subarray(7));
      const res = decodePdu(await s.next());
      assert.equal(res.serverAddr, agent.id);
      s.ws.close();
      await s.waitClosed();
    });

    test('request failures print "web-rdp: …" and send a close message without a code', async () => {
      const big = tlv(0x30, Buffer.concat([tlv(0xa0, tlv(0x02, [0x0d, 0x3e])), tlv(0xa3, tlv(0x0c, Buffer.alloc(70000, 0x61)))]));
      const cases = [
        { name: 'not DER', send: [Buffer.from('hello there')], line: 'web-rdp: not an RDCleanPath PDU' },
        { name: 'wrong version', send: [encodePdu({ version: 3389, x224: x224Request() })], line: 'web-rdp: not an RDCleanPath PDU' },
        { name: 'no X.224', send: [encodePdu({ destination: 'x' })], line: 'web-rdp: RDCleanPath request missing x224 connection PDU' },
        { name: 'bad UTF-8', send: [tlv(0x30, Buffer.concat([tlv(0xa0, tlv(0x02, [0x0d, 0x3e])), tlv(0xa2, tlv(0x0c, [0xc3, 0x28]))]))], line: 'web-rdp: rdcleanpath decode: destination is not valid UTF-8' },
        { name: 'oversized', send: [big.subarray(0, 40000), big.subarray(40000)], line: 'web-rdp: RDCleanPath request larger than 65536 bytes' },
        { name: 'closed first', send: [], line: 'web-rdp: browser closed before request' },
      ];
      for (const c of cases) {
        const mark = relay.stderr.length;
        const token = await mintToken(relay, shadowBody());
        const s = await CleanPathSocket.open(relay, token);
        for (const m of c.send) s.send(m);
        if (c.send.length === 0) s.ws.close();
        const code = await s.waitClosed();
        if (c.send.length > 0) assert.equal(code, 1005, `${c.name}: close message without a code`);
        await waitStderr(relay, mark, c.line);
      }
      await relay.waitForLog(/web-rdp request refused: more than 65536 bytes/);
    });

    test('a pairing failure prints "web-rdp pair …" and releases nothing', async () => {
      const mark = relay.stderr.length;
      const token = await mintToken(relay, shadowBody({ password: 'wrong' }));
      const s = await CleanPathSocket.open(relay, token);
      s.send(requestFor(token));
      assert.equal(await s.waitClosed(), 1005);
      await waitStderr(relay, mark, `web-rdp pair ${agent.id}: incorrect password`);
      const again = await fullSession(shadowBody());
      assert.equal(again.res.serverAddr, agent.id);
    });

    test('a pin that differs, is empty or is absent refuses before any CredSSP byte reaches the server', async () => {
      const proxy = await countingProxy(shadow.port);
      try {
        for (const expected of ['ab'.repeat(32), '', undefined]) {
          proxy.counts.clientRecords = {};
          const closedBefore = proxy.counts.closed;
          const mark = relay.stderr.length;
          const body = shadowBody({ target_port: proxy.port, expected_cert_sha256: expected });
          if (expected === undefined) delete body.expected_cert_sha256;
          const token = await mintToken(relay, body);
          const s = await CleanPathSocket.open(relay, token);
          s.send(requestFor(token));
          const code = await s.waitClosed();
          assert.equal(code, 1006, 'dropped without a close message');
          assert.equal(s.messages.length, 0, 'no response');
          const want = expected === undefined || expected === '' ? '' : expected;
          await waitStderr(relay, mark, `web-rdp session ${agent.id}: target certificate fingerprint mismatch (expected ${want}, got ${pin}) — refusing to bridge`);
          // Handshake records only: at most the client's Finished travels as application data (TLS 1.3).
          await until(() => proxy.counts.closed > closedBefore, 'the proxied connection to end');
          assert.ok((proxy.counts.clientRecords[23] ?? 0) <= 1, JSON.stringify(proxy.counts.clientRecords));
        }
        await relay.waitForLog(new RegExp(`web-rdp token for bridge id ${agent.id} carries no pinned fingerprint`));
        // Through the same proxy a matching pin carries CredSSP: the count above would have seen it.
        proxy.counts.clientRecords = {};
        const ok = await fullSession(shadowBody({ target_port: proxy.port }));
        assert.ok(ok.answer);
        assert.ok((proxy.counts.clientRecords[23] ?? 0) >= 2, JSON.stringify(proxy.counts.clientRecords));
      } finally { await proxy.close(); }
    });

    test('the destination the browser names is ignored: the token\'s target is used', async () => {
      const token = await mintToken(relay, shadowBody());
      const s = await CleanPathSocket.open(relay, token);
      s.send(requestFor(token, { destination: `127.0.0.1:${shadow.port + 1}` }));
      const res = decodePdu(await s.next());
      assert.equal(sha256hex(res.chain[0]), pin);
      s.ws.close();
      await s.waitClosed();
    });
  });

  describe('the proxy against scripted targets', () => {
    async function failing(target, lineOf, pinned) {
      const line = lineOf();
      const srv = await scriptedTarget(target);
      try {
        const mark = relay.stderr.length;
        const token = await mintToken(relay, shadowBody({ target_port: srv.port, expected_cert_sha256: pinned ?? pin }));
        const s = await CleanPathSocket.open(relay, token);
        s.send(requestFor(token));
        assert.equal(await s.waitClosed(), 1006);
        await waitStderr(relay, mark, typeof line === 'string' ? line : '');
        if (line instanceof RegExp) assert.match(stderrSince(relay, mark), line);
      } finally { await srv.close(); }
      // The host was released.
      const again = await fullSession(shadowBody());
      assert.equal(again.res.serverAddr, agent.id);
    }

    // The scripted agent does not pass a target's end on, so the tunnel ends with the agent itself.
    test('no X.224 confirm before the tunnel ends', async () => {
      const gone = await startAgent({ url: relay.wsUrl, token: TOKEN });
      let reached = false;
      const srv = await scriptedTarget(afterX224(() => { reached = true; }));
      try {
        const mark = relay.stderr.length;
        const token = await mintToken(relay, { id: gone.id, password: gone.password, expected_cert_sha256: pin, target_host: '127.0.0.1', target_port: srv.port });
        const s = await CleanPathSocket.open(relay, token);
        s.send(requestFor(token));
        await until(() => reached, 'the X.224 request at the target');
        gone.ws.terminate();
        assert.equal(await s.waitClosed(), 1006);
        await waitStderr(relay, mark, `web-rdp session ${gone.id}: x224 confirm: end of stream`);
      } finally { await srv.close(); }
    });
    test('a TLS record instead of a TPKT', () => failing(afterX224((s) => s.write(Buffer.from([0x16, 0x03, 0x01, 0x00, 0x30]))),
      () => `web-rdp session ${agentId()}: x224 confirm: not TPKT (version byte 22)`));
    test('a TPKT length of 4097', () => failing(afterX224((s) => s.write(Buffer.from([3, 0, 0x10, 0x01]))),
      () => `web-rdp session ${agentId()}: x224 confirm: implausible TPKT length 4097`));
    // A fatal handshake_failure alert in answer to the ClientHello.
    test('a target that refuses TLS', () => failing(afterX224((s) => { s.write(CONFIRM); s.once('data', () => s.write(Buffer.from([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28]))); }),
      () => new RegExp(`web-rdp session ${agentId()}: tls: .+\\n`)));
    test('another certificate', () => failing(tlsTarget(certs.b, () => {}),
      () => `web-rdp session ${agentId()}: target certificate fingerprint mismatch (expected ${pin}, got ${certs.b.pin}) — refusing to bridge`));

    function agentId() { return agent?.id ?? ''; }

    test('target bytes arrive unchanged in messages of at most 32768 bytes; the target\'s end closes the socket', async () => {
      const payload = Buffer.alloc(200000);
      for (let i = 0; i < payload.length; ++i) payload[i] = (i * 7 + (i >> 9)) & 0xff;
      let fromBrowser = Buffer.alloc(0);
      const srv = await scriptedTarget(tlsTarget(certs.a, (t) => {
        t.on('data', (d) => {
          fromBrowser = Buffer.concat([fromBrowser, d]);
          if (fromBrowser.length >= 100000) { t.write(payload); t.end(); }
        });
      }));
      try {
        const token = await mintToken(relay, shadowBody({ target_port: srv.port, expected_cert_sha256: certs.a.pin }));
        const s = await CleanPathSocket.open(relay, token);
        s.send(requestFor(token));
        const res = decodePdu(await s.next());
        assert.equal(sha256hex(res.chain[0]), certs.a.pin);
        const sent = Buffer.alloc(100000, 0x5a);
        s.send(sent.subarray(0, 60000));
        s.send(sent.subarray(60000));
        const got = await s.bytes(payload.length);
        assert.equal(await s.waitClosed(), 1005, 'a close message without a code');
        assert.ok(got.equals(payload), 'unchanged');
        assert.ok(Math.max(...s.sizes.slice(1)) <= 32768, `message sizes ${s.sizes.slice(1)}`);
        assert.ok(fromBrowser.equals(sent), 'browser bytes unchanged');
      } finally { await srv.close(); }
      const again = await fullSession(shadowBody());
      assert.equal(again.res.serverAddr, agent.id);
    });

    test('an agent that disappears mid-session ends that session only', async () => {
      const gone = await startAgent({ url: relay.wsUrl, token: TOKEN });
      const srv = await scriptedTarget(tlsTarget(certs.a, () => {}));
      try {
        const token = await mintToken(relay, { id: gone.id, password: gone.password, expected_cert_sha256: certs.a.pin, target_host: '127.0.0.1', target_port: srv.port });
        const s = await CleanPathSocket.open(relay, token);
        s.send(requestFor(token));
        decodePdu(await s.next());
        // Another session through the shared agent runs meanwhile.
        const otherToken = await mintToken(relay, shadowBody());
        const other = await CleanPathSocket.open(relay, otherToken);
        other.send(requestFor(otherToken));
        decodePdu(await other.next());
        const mark = relay.stderr.length;
        gone.ws.terminate();
        assert.equal(await s.waitClosed(), 1005);
        // The other session still carries CredSSP.
        other.send(tsRequest());
        const answer = await other.next();
        assert.ok(answer && answer[0] === 0x30);
        other.ws.close();
        await other.waitClosed();
        await sleep(100);
        assert.doesNotMatch(stderrSince(relay, mark), /web-rdp session/);
      } finally { await srv.close(); }
    });
  });
});
