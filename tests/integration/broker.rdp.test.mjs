// Brokered RDP against the real binary: the refusals of /v1/broker/rdp and of RDP provisioning without any
// RDP server, then provisioning and live sessions against a real freerdp-shadow-cli on Xvfb (NLA through a
// SAM file), directly and through a scripted agent. One relay serves the whole file.
import assert from 'node:assert/strict';
import { randomUUID, X509Certificate } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startAgent } from './lib/agent.mjs';
import { missing } from './lib/needs.mjs';
import { RdpSocket, SHADOW_PROGRAMS, ShadowServer, XRDP_PROGRAMS, XrdpServer } from './lib/rdp.mjs';
import { cleanupDir, startRelay, tempDir, TOKEN } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { within } from './lib/wait.mjs';

const skipShadow = missing(SHADOW_PROGRAMS, 'no RDP server to connect to');
const skipXrdp = missing(XRDP_PROGRAMS, 'no second RDP server to connect to');

const signer = makeSigner();
const other = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const NOT_PROVISIONED = 'this host has not been provisioned for PAM-broker access';
const OTHER_PROTOCOL = 'this host is provisioned for a different protocol — use the matching broker route';
const UNDECRYPTABLE = 'stored credential could not be decrypted';
const GRANT_ENDED = 'the access grant for this host has ended — session closed';
const REVOKED = 'this share link has been revoked';
const USED_ELSEWHERE = 'this share link has already been used by someone else — ask for a new one';

const VAULT = randomUUID();
const SSH_RECORD = randomUUID();      // an SSH entry written into the store before the relay starts
const BROKEN_RECORD = randomUUID();   // an RDP entry whose sealed password does not open
const REPLACED_RECORD = randomUUID(); // an SSH entry that RDP provisioning replaces
let seq = 0;
const newId = () => `page-${process.pid}-${++seq}`;

const sealedJunk = { salt: Array(16).fill(1), nonce: Array(12).fill(2), ciphertext: Array(20).fill(3) };
function storeEntry(protocol, port = 3389) {
  return {
    target: { host: '127.0.0.1', port, username: 'someone' }, credential: sealedJunk,
    host_key_fingerprint: 'ab'.repeat(32), protocol, rdp_domain: null, record_session: false, via_agent: null,
  };
}

function viewer(record, overrides = {}) {
  return signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role: 'viewer', ...overrides }));
}
function admin(record, overrides = {}) {
  return signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role: 'admin', ...overrides }));
}

// The answer of a refusal after the upgrade: 101, exactly one "error" message, then a drop (no close frame).
async function refused(relay, ticket, query) {
  const s = await RdpSocket.open(relay, ticket, { session_id: newId(), ...query });
  await s.waitClosed();
  assert.equal(s.status, 101);
  assert.equal(s.protocol, 'zembrask');
  assert.equal(s.events.length, 1, JSON.stringify(s.jsons()));
  assert.equal(s.jsons()[0].type, 'error');
  assert.equal(s.closeCode, 1006, 'dropped without a close frame');
  return s.jsons()[0].message;
}

async function refusedUpgrade(relay, ticket, query) {
  try {
    const s = await RdpSocket.open(relay, ticket, query);
    s.ws.terminate();
    return { status: s.status };
  } catch (e) { return { status: e.status, body: e.body }; }
}

async function provision(relay, ticket, body) {
  const res = await fetch(`${relay.url}/v1/broker/rdp/provision`, {
    method: 'POST', headers: { authorization: `Bearer ${ticket}`, 'content-type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text(), type: res.headers.get('content-type') };
}

async function revokeSelf(relay, ticket) {
  const res = await fetch(`${relay.url}/v1/broker/share-links/revoke`, { method: 'POST', headers: { authorization: `Bearer ${ticket}` } });
  assert.equal(res.status, 204);
}

let relay;
let cwd;
const storeFile = () => JSON.parse(readFileSync(path.join(cwd, 'broker_store.json'), 'utf8'));

before(async () => {
  cwd = tempDir();
  writeFileSync(path.join(cwd, 'broker_store.json'), JSON.stringify({
    [SSH_RECORD]: storeEntry('ssh', 22), [BROKEN_RECORD]: storeEntry('rdp'), [REPLACED_RECORD]: storeEntry('ssh', 22),
  }));
  // No HOME in the relay's environment: the relay must give the RDP client library one itself.
  relay = await startRelay(BROKER_ENV, { cwd });
});
after(async () => {
  await relay?.stop();
  cleanupDir(cwd);
});

describe('refusals without an RDP server', () => {
  test('upgrade refusals: query, ticket and record ID', async () => {
    const rec = randomUUID();
    const cases = [
      { name: 'no session_id', ticket: viewer(rec), query: { width: 800 }, status: 400 },
      { name: 'width beyond 16 bits', ticket: viewer(rec), query: { session_id: 'a', width: 65536 }, status: 400 },
      { name: 'height not a number', ticket: viewer(rec), query: { session_id: 'a', height: '7x' }, status: 400 },
      { name: 'negative width', ticket: viewer(rec), query: { session_id: 'a', width: -1 }, status: 400 },
      { name: 'session_id twice', ticket: viewer(rec), query: 'session_id=a&session_id=b', status: 400 },
      { name: 'no ticket', ticket: null, query: { session_id: 'a' }, status: 401 },
      { name: 'foreign signature', ticket: other.ticket(recordClaims({ record_id: rec })), query: { session_id: 'a' }, status: 401 },
      { name: 'expired ticket', ticket: viewer(rec, { exp_ms: Date.now() - 1000 }), query: { session_id: 'a' }, status: 401 },
      { name: 'observation scope', ticket: viewer(rec, { scope: 'vault' }), query: { session_id: 'a' }, status: 403,
        body: 'this ticket is scoped for observation only and cannot open or provision a session' },
      { name: 'record_id not a UUID', ticket: viewer('not-a-uuid'), query: { session_id: 'a' }, status: 400,
        body: 'ticket record_id is not a valid UUID' },
    ];
    for (const c of cases) {
      const got = await refusedUpgrade(relay, c.ticket, c.query);
      assert.equal(got.status, c.status, c.name);
      if (c.body) assert.equal(got.body, c.body, c.name);
    }
    const plain = await fetch(`${relay.url}/v1/broker/rdp?session_id=a`, { headers: { authorization: `Bearer ${viewer(rec)}` } });
    assert.ok(plain.status >= 400 && plain.status < 500, `not an upgrade: ${plain.status}`);
  });

  test('refusals after the upgrade: no entry, other protocol, undecryptable password', async () => {
    assert.equal(await refused(relay, viewer(randomUUID()), {}), NOT_PROVISIONED);
    assert.equal(await refused(relay, viewer(SSH_RECORD), {}), OTHER_PROTOCOL);
    assert.equal(await refused(relay, viewer(BROKEN_RECORD), {}), UNDECRYPTABLE);
    await within(2000, () => relay.stderr.includes(`broker credential decrypt failed for record ${BROKEN_RECORD}`)
      || relay.stdout.includes(`broker credential decrypt failed for record ${BROKEN_RECORD}`), 'the ERROR line');
  });

  test('share links: a single-holder link claimed by another page, a revoked link', async () => {
    const jti = randomUUID();
    const once = viewer(randomUUID(), { jti, once: true });
    const first = newId();
    assert.equal(await refused(relay, once, { session_id: first }), NOT_PROVISIONED, 'the first holder claims it');
    assert.equal(await refused(relay, once, { session_id: newId() }), USED_ELSEWHERE);
    assert.equal(await refused(relay, once, { session_id: first }), NOT_PROVISIONED, 'its holder may come back');

    const gone = viewer(randomUUID(), { jti: randomUUID() });
    await revokeSelf(relay, gone);
    assert.equal(await refused(relay, gone, {}), REVOKED);
  });

  test('provisioning refusals', async () => {
    const rec = randomUUID();
    const body = { record_id: rec, target_host: '127.0.0.1', target_port: 1, target_username: 'u' };
    const cases = [
      { name: 'viewer role', ticket: viewer(rec), body, status: 403, text: 'PAM broker provisioning requires an admin-role ticket' },
      { name: 'role Admin', ticket: admin(rec, { role: 'Admin' }), body, status: 403, text: 'PAM broker provisioning requires an admin-role ticket' },
      { name: 'record not a UUID', ticket: admin('xyz'), body: { ...body, record_id: 'xyz' }, status: 400, text: 'ticket record_id is not a valid UUID' },
      { name: 'body record in upper case', ticket: admin(rec), body: { ...body, record_id: rec.toUpperCase() }, status: 400,
        text: 'record_id in the request body does not match the ticket' },
      { name: 'phase 2 without password', ticket: admin(rec), body: { ...body, confirm_fingerprint: 'ab'.repeat(32) }, status: 400,
        text: 'password is required when confirm_fingerprint is set' },
      { name: 'agent without password', ticket: admin(rec), body: { ...body, via_agent_id: '123456789' }, status: 400,
        text: "the agent's connect password is required to reach a target through it" },
      { name: 'unreachable target', ticket: admin(rec), body, status: 400, prefix: 'could not reach target: ' },
      { name: 'port out of range', ticket: admin(rec), body: { ...body, target_port: 70000 }, status: 422 },
      { name: 'record_session not a boolean', ticket: admin(rec), body: { ...body, record_session: 'yes' }, status: 422 },
      { name: 'target_domain twice', ticket: admin(rec), status: 422,
        body: `{"record_id":"${rec}","target_host":"h","target_port":1,"target_username":"u","target_domain":"a","target_domain":"b"}` },
      { name: 'no ticket', ticket: '', body, status: 401 },
    ];
    for (const c of cases) {
      const got = await provision(relay, c.ticket, c.body);
      assert.equal(got.status, c.status, `${c.name}: ${got.text}`);
      if (c.text) assert.equal(got.text, c.text, c.name);
      if (c.prefix) assert.ok(got.text.startsWith(c.prefix), `${c.name}: ${got.text}`);
      if (c.text || c.prefix) assert.equal(got.type, 'text/plain; charset=utf-8', c.name);
    }
    assert.equal(storeFile()[rec], undefined, 'nothing stored');
  });
});

describe('against freerdp-shadow-cli', { skip: skipShadow }, () => {
  let shadow;
  const RECORD = randomUUID();
  let fingerprint;
  const provisionBody = (overrides = {}) => ({
    record_id: RECORD, target_host: '127.0.0.1', target_port: shadow.port, target_username: shadow.user,
    target_domain: shadow.domain, ...overrides,
  });

  before(async () => {
    shadow = await ShadowServer.start();
    shadow.setRootColour('#204060');
  });
  after(async () => { await shadow?.stop(); });

  test('provisioning: the fingerprint, a mismatch, a wrong password, then stored as sent', async () => {
    const phase1 = await provision(relay, admin(RECORD), provisionBody({ password: 'not used' }));
    assert.equal(phase1.status, 200, phase1.text);
    const answer = JSON.parse(phase1.text);
    assert.deepEqual(Object.keys(answer), ['step', 'fingerprint']);
    assert.equal(answer.step, 'fingerprint');
    assert.match(answer.fingerprint, /^[0-9a-f]{64}$/);
    fingerprint = answer.fingerprint;
    assert.equal(storeFile()[RECORD], undefined, 'phase 1 stores nothing');

    const wrongFp = 'cd'.repeat(32);
    const mismatch = await provision(relay, admin(RECORD), provisionBody({ confirm_fingerprint: wrongFp, password: shadow.password }));
    assert.equal(mismatch.status, 400);
    assert.ok(mismatch.text.startsWith(`could not verify credentials: certificate mismatch for 127.0.0.1:${shadow.port} — expected ${wrongFp}, got ${fingerprint}`), mismatch.text);

    const badPw = await provision(relay, admin(RECORD), provisionBody({ confirm_fingerprint: fingerprint, password: 'wrong' }));
    assert.equal(badPw.status, 400);
    assert.ok(badPw.text.startsWith('could not verify credentials: connect_finalize: '), badPw.text);
    assert.equal(storeFile()[RECORD], undefined, 'failures store nothing');

    const upper = `${fingerprint.toUpperCase()}\n`;
    const ok = await provision(relay, admin(RECORD), provisionBody({ confirm_fingerprint: upper, password: shadow.password }));
    assert.equal(ok.status, 200, ok.text);
    assert.equal(ok.text, '{"step":"provisioned"}');
    const entry = storeFile()[RECORD];
    assert.equal(entry.protocol, 'rdp');
    assert.equal(entry.host_key_fingerprint, upper, 'the fingerprint exactly as sent');
    assert.equal(entry.rdp_domain, shadow.domain);
    assert.equal(entry.record_session, false);
    assert.deepEqual(entry.target, { host: '127.0.0.1', port: shadow.port, username: shadow.user });
    assert.equal(entry.via_agent, null);
  });

  test('provisioning replaces an SSH entry of the same record', async () => {
    assert.equal(storeFile()[REPLACED_RECORD].protocol, 'ssh');
    const ok = await provision(relay, admin(REPLACED_RECORD), provisionBody({
      record_id: REPLACED_RECORD, confirm_fingerprint: fingerprint, password: shadow.password, record_session: true,
    }));
    assert.equal(ok.status, 200, ok.text);
    const entry = storeFile()[REPLACED_RECORD];
    assert.equal(entry.protocol, 'rdp');
    assert.equal(entry.record_session, true);
  });

  test('a session: "ready" with the granted size, the screen in frame batches, a mouse move, then the tab closes', async () => {
    const s = await RdpSocket.open(relay, viewer(RECORD), { session_id: newId() });
    // Input sent before "ready" waits in the queue and reaches the server once the connection is up.
    s.send({ type: 'mouseMove', x: 321, y: 123 });
    const ready = await s.waitJson('ready');
    assert.deepEqual(ready, { type: 'ready', width: 1024, height: 768 }, 'the size the server granted');
    assert.equal(s.events[0].json?.type, 'ready', 'nothing comes before "ready"');
    await s.waitColour([0x20, 0x40, 0x60]);
    await within(5000, () => { const m = shadow.mouseLocation(); return m.x === 321 && m.y === 123; }, 'the queued mouse move');

    // Ignored: a resize, binary, text that is no message, a button of another name, a paste too long.
    s.send({ type: 'resize', width: 800, height: 600 });
    s.ws.send(Buffer.from([1, 2, 3]));
    s.send('not json');
    s.send({ type: 'mouseButton', button: 'back', pressed: true, x: 1, y: 1 });
    s.send({ type: 'paste', text: 'x'.repeat(16385) });
    s.send({ type: 'mouseMove', x: 17, y: 29 });
    await within(5000, () => { const m = shadow.mouseLocation(); return m.x === 17 && m.y === 29; }, 'the mouse move');
    const from = s.events.length;
    shadow.setRootColour('#a0c0e0');
    await s.waitColour([0xa0, 0xc0, 0xe0], from);
    assert.equal(s.jsons().filter((j) => j.type === 'ready').length, 1, 'a resize brings no second "ready"');

    assert.equal(shadow.connections(), 1);
    await s.close();
    await within(1000, () => shadow.connections() === 0, 'the target connection closes after the tab');
  });

  test('the grant: one already past ends the session at once, one that passes ends it live', async () => {
    assert.equal(await refused(relay, viewer(RECORD, { grant_ends_ms: Date.now() - 1000 }), {}), GRANT_ENDED);

    const s = await RdpSocket.open(relay, viewer(RECORD, { grant_ends_ms: Date.now() + 8000 }), { session_id: newId(), width: 100, height: 100 });
    await s.waitJson('ready');
    await s.waitClosed(15000);
    assert.deepEqual(s.jsons().at(-1), { type: 'error', message: GRANT_ENDED });
    assert.equal(s.closeCode, 1006);
    await within(1000, () => shadow.connections() === 0, 'the target connection closes');
  });

  test('revoking the share link ends a live session', async () => {
    const ticket = viewer(RECORD, { jti: randomUUID() });
    const s = await RdpSocket.open(relay, ticket, { session_id: newId() });
    await s.waitJson('ready');
    await revokeSelf(relay, ticket);
    await s.waitClosed(5000);
    assert.deepEqual(s.jsons().at(-1), { type: 'error', message: REVOKED });
    assert.equal(s.closeCode, 1006);
    await within(1000, () => shadow.connections() === 0, 'the target connection closes');
  });

  test('a page that floods input while its session is still connecting is told "error" and closed at the input bound', async () => {
    // A proxy in front of the shadow server lets provisioning prove the logon, then accepts and stays
    // silent, so the next session stays in its connection phase while the page pastes.
    const rec = randomUUID();
    let silent = false;
    const held = [];
    const proxy = net.createServer((c) => {
      c.on('error', () => {});
      if (silent) { held.push(c); return; }
      const up = net.connect(shadow.port, '127.0.0.1');
      up.on('error', () => c.destroy());
      // Either end closing closes the other at once: a half-open connection would hold the server.
      c.on('close', () => up.destroy());
      up.on('close', () => c.destroy());
      c.pipe(up);
      up.pipe(c);
    });
    await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
    try {
      const body = provisionBody({ record_id: rec, target_port: proxy.address().port });
      const phase1 = await provision(relay, admin(rec), body);
      assert.equal(phase1.status, 200, phase1.text);
      const ok = await provision(relay, admin(rec), { ...body, confirm_fingerprint: JSON.parse(phase1.text).fingerprint, password: shadow.password });
      assert.equal(ok.status, 200, ok.text);
      silent = true;
      const s = await RdpSocket.open(relay, viewer(rec), { session_id: newId() });
      const paste = JSON.stringify({ type: 'paste', text: 'x'.repeat(16384) });
      for (let i = 0; i < 64; ++i) s.send(paste);  // 64 x 32768 events: past the bound
      await s.waitClosed(15000);
      assert.equal(s.jsons().some((m) => m.type === 'ready'), false, 'the session never came up');
      const last = s.jsons().at(-1);
      assert.equal(last?.type, 'error');
      assert.equal(last.message, 'more input arrived than the relay holds while the remote desktop connects \u2014 session closed');
      await relay.waitForLog(new RegExp(`brokered RDP input for record ${rec} passed its bound while the session connects: socket closed`));
    } finally {
      proxy.close();
      for (const c of held) c.destroy();
    }
  });

  test('through an agent: closing the socket frees the host, so the next viewer pairs at once', async () => {
    const agent = await startAgent({ url: relay.wsUrl, token: TOKEN, password: 'agent-pw-1' });
    try {
      const AGENT_RECORD = randomUUID();
      const body = provisionBody({ record_id: AGENT_RECORD, via_agent_id: agent.id, via_agent_password: 'agent-pw-1' });
      const phase1 = await provision(relay, admin(AGENT_RECORD), body);
      assert.equal(phase1.status, 200, phase1.text);
      assert.equal(JSON.parse(phase1.text).fingerprint, fingerprint);
      const ok = await provision(relay, admin(AGENT_RECORD), { ...body, confirm_fingerprint: fingerprint, password: shadow.password });
      assert.equal(ok.status, 200, ok.text);
      assert.equal(storeFile()[AGENT_RECORD].via_agent.id, agent.id);

      for (let round = 0; round < 2; ++round) {
        const s = await RdpSocket.open(relay, viewer(AGENT_RECORD), { session_id: newId() });
        await s.waitJson('ready');
        await s.wait(() => s.batches().length > 0, 'a frame batch');
        const closedAt = Date.now();
        await s.close();
        await within(1000, () => shadow.connections() === 0, `round ${round}: the target connection closes`);
        assert.ok(Date.now() - closedAt < 1000);
      }
    } finally {
      await agent.close();
    }
  });
});

describe('against xrdp', { skip: skipXrdp }, () => {
  test('provisioning phase 1 answers the SHA-256 of the certificate xrdp presents', async () => {
    const xrdp = await XrdpServer.start();
    try {
      const rec = randomUUID();
      const got = await provision(relay, admin(rec), { record_id: rec, target_host: '127.0.0.1', target_port: xrdp.port, target_username: 'u' });
      assert.equal(got.status, 200, got.text);
      const want = new X509Certificate(readFileSync(xrdp.cert)).fingerprint256.replaceAll(':', '').toLowerCase();
      assert.equal(got.text, `{"step":"fingerprint","fingerprint":"${want}"}`);
      assert.equal(storeFile()[rec], undefined);
    } finally {
      await xrdp.stop();
    }
  });
});
