// Faults against the real binary: a target that dies while output flows, an agent that vanishes while its
// tunnel carries a session, a client that stops reading under a flood, a full disk under the broker store
// and the recordings, and an exhausted descriptor table. In each the relay stays up, answers /healthz
// throughout, logs the fault once (not once per retry or per byte) and works again once the fault is gone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';

import { startAgent } from './lib/agent.mjs';
import { missing } from './lib/needs.mjs';
import { rssMiB } from './lib/proc.mjs';
import { RdpSocket, SHADOW_PROGRAMS, ShadowServer } from './lib/rdp.mjs';
import { cleanupDir, SANITIZED_RELAY, startRelay, tempDir, TOKEN } from './lib/relay.mjs';
import { createUser, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { connectFrame, noticeLine, openBrokered, Term } from './lib/terminal.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep, until } from './lib/wait.mjs';

const skip = missing(SSHD_PROGRAMS, 'no SSH server to log in to');
const skipShadow = missing(SHADOW_PROGRAMS, 'no RDP server to connect to');

const signer = makeSigner();
const BROKER_PASS = 'faults-broker-pass';
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: BROKER_PASS };
const PROMPT = /\$ $/;
const LOST = noticeLine('relay: lost the connection to the target, reconnecting');
const RECONNECTED = noticeLine('relay: reconnected \u2014 this is a new shell, anything running before has ended');
const MiB = 1024 * 1024;

// The relay's stdout lines that match `re`.
function lines(relay, re) {
  return relay.stdout.split('\n').filter((l) => re.test(l));
}

async function healthz(relay, timeoutMs = 2000) {
  try {
    const res = await fetch(`${relay.url}/healthz`, { signal: AbortSignal.timeout(timeoutMs) });
    return res.status === 200 && (await res.text()) === 'ok';
  } catch {
    return false;
  }
}

// Asks /healthz every 100 ms until stopped; stop() resolves with the number of answers and of failures.
function watchHealth(relay) {
  let running = true;
  const seen = { ok: 0, failed: 0 };
  const loop = (async () => {
    while (running) {
      if (await healthz(relay)) seen.ok++;
      else seen.failed++;
      await sleep(100);
    }
  })();
  return {
    async stop() {
      running = false;
      await loop;
      return seen;
    },
  };
}

// The relay is still running, answers now, and answered every health check made during the fault.
async function assertHealthy(relay, health) {
  const seen = await health.stop();
  assert.equal(relay.child.exitCode, null, 'the relay is still running');
  assert.equal(relay.child.signalCode, null, 'the relay is still running');
  assert.ok(seen.ok > 0, 'health checks were made during the fault');
  assert.equal(seen.failed, 0, `every health check during the fault was answered (${JSON.stringify(seen)})`);
  assert.ok(await healthz(relay), '/healthz answers "ok" after the fault');
}

async function post(relay, route, ticket, body) {
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${ticket}`, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

// Provisions an SSH record in two steps (fingerprint, then the proven logon); resolves the last answer.
async function provisionSsh(relay, claims, sshd, user, extra = {}) {
  const ticket = signer.ticket(claims);
  const body = {
    record_id: claims.record_id, target_host: '127.0.0.1', target_port: sshd.port, target_username: user.name, ...extra,
  };
  const first = await post(relay, '/v1/broker/provision', ticket, body);
  if (first.status !== 200) return first;
  return post(relay, '/v1/broker/provision', ticket, { ...body, confirm_fingerprint: sshd.fingerprint, password: user.password });
}

const FLOOD = "i=0; while :; do i=$((i+1)); echo \"tick-$i ................................................\"; done\r";

let sshd;
let user;
before(async () => {
  if (skip) return;
  sshd = await Sshd.start();
  user = createUser();
});
after(async () => {
  if (skip) return;
  await sshd?.stop();
  user?.remove();
});

test('a target killed while output flows: one reconnect, logged once, and the session goes on', { timeout: 120000, skip }, async () => {
  const relay = await startRelay();
  try {
    const id = `fault-target-${process.pid}`;
    const t = await Term.start(relay, connectFrame({ sessionId: id, user, port: sshd.port }));
    await t.waitText(PROMPT, { timeoutMs: 60000 });
    t.type(FLOOD);
    await t.waitText(/tick-2000 /);

    const health = watchHealth(relay);
    await sleep(200);
    assert.ok(sshd.killConnections() > 0, 'sshd had connection processes to kill');
    await t.waitFor((s) => s.text.includes(RECONNECTED), { what: 'the reconnected notice', timeoutMs: 60000 });
    await sleep(500);
    await assertHealthy(relay, health);

    const text = t.text;
    assert.equal(text.split(LOST).length - 1, 1, 'one lost notice for one loss');
    assert.equal(text.split(RECONNECTED).length - 1, 1, 'one reconnected notice');
    assert.ok(text.indexOf(LOST) < text.indexOf(RECONNECTED));
    assert.equal(lines(relay, new RegExp(`session ${id}: reconnected to 127\\.0\\.0\\.1:${sshd.port} on attempt 1\\b`)).length, 1);
    assert.deepEqual(lines(relay, new RegExp(`session ${id}: reconnect attempt`)), [], 'the first attempt worked');

    // The new shell works, and a new session too.
    t.type('echo "after-$((40+2))"\r');
    await t.waitText(/after-42/);
    const fresh = await Term.start(relay, connectFrame({ sessionId: `${id}-new`, user, port: sshd.port }));
    await fresh.waitText(PROMPT, { timeoutMs: 60000 });
    fresh.type('echo "fresh-$((6*7))"\r');
    await fresh.waitText(/fresh-42/);
    assert.deepEqual(t.errors(), []);
    await fresh.close();
    await t.close();
  } finally {
    await relay.stop();
    cleanupDir(relay.cwd);
  }
});

test('an agent that vanishes mid-tunnel: the session reconnects through it once it is back', { timeout: 120000, skip }, async () => {
  const relay = await startRelay(BROKER_ENV);
  const agentId = String(100000000 + Math.floor(Math.random() * 800000000));
  const agentPassword = 'faults-agent-pw';
  let agent = await startAgent({ url: relay.wsUrl, token: TOKEN, id: agentId, password: agentPassword });
  try {
    assert.equal(agent.id, agentId);
    const vault = randomUUID();
    const record = randomUUID();
    const admin = recordClaims({ vault_id: vault, record_id: record });
    const done = await provisionSsh(relay, admin, sshd, user, { via_agent_id: agentId, via_agent_password: agentPassword });
    assert.equal(done.status, 200, done.text);
    assert.equal(done.text, '{"step":"provisioned"}');

    const id = `fault-agent-${process.pid}`;
    const browser = signer.ticket(recordClaims({ vault_id: vault, record_id: record, role: 'viewer' }));
    const t = await openBrokered(relay, browser, { session_id: id, cols: 80, rows: 24 });
    await t.waitText(PROMPT, { timeoutMs: 60000 });
    t.type(FLOOD);
    await t.waitText(/tick-2000 /);
    assert.ok(agent.target, 'the agent carries the session');

    const health = watchHealth(relay);
    agent.ws._socket.destroy();  // gone without a close frame, its target connection with it
    await agent.closed;
    await t.waitFor((s) => s.text.includes(LOST), { what: 'the lost notice' });
    // While the agent is away the reconnect attempts fail; once it registers again the next one works.
    await relay.waitForLog(new RegExp(`session ${id}: reconnect attempt 1/10 to 127\\.0\\.0\\.1:${sshd.port} failed`), 10000);
    agent = await startAgent({ url: relay.wsUrl, token: TOKEN, id: agentId, password: agentPassword });
    await t.waitFor((s) => s.text.includes(RECONNECTED), { what: 'the reconnected notice', timeoutMs: 60000 });
    await assertHealthy(relay, health);

    const text = t.text;
    assert.equal(text.split(LOST).length - 1, 1, 'one lost notice for one loss');
    assert.equal(text.split(RECONNECTED).length - 1, 1);
    const failures = lines(relay, new RegExp(`session ${id}: reconnect attempt \\d+/10`));
    const reconnected = lines(relay, new RegExp(`session ${id}: reconnected to `));
    assert.equal(reconnected.length, 1);
    const n = Number(reconnected[0].match(/on attempt (\d+)/)[1]);
    assert.equal(failures.length, n - 1, 'one line per failed attempt, not per byte or per retry of the dial');

    t.type('echo "back-$((40+2))"\r');
    await t.waitText(/back-42/);
    await t.close();
  } finally {
    await agent.close();
    await relay.stop();
    cleanupDir(relay.cwd);
  }
});

test('a client that stops reading under an output flood keeps the relay\'s memory bounded', { timeout: 120000, skip }, async (ctx) => {
  const relay = await startRelay();
  try {
    const id = `fault-reader-${process.pid}`;
    const t = await Term.start(relay, connectFrame({ sessionId: id, user, port: sshd.port }));
    await t.waitText(PROMPT, { timeoutMs: 60000 });
    await sleep(300);
    const idle = rssMiB(relay.child.pid);
    t.ws._socket.pause();  // the client reads nothing more; TCP pushes back on the relay
    t.type('cat /dev/zero | tr "\\0" "x"\r');

    const health = watchHealth(relay);
    let peak = 0;
    const end = Date.now() + 8000;
    while (Date.now() < end) {
      peak = Math.max(peak, rssMiB(relay.child.pid));
      await sleep(100);
    }
    await assertHealthy(relay, health);
    ctx.diagnostic(`relay RSS idle ${idle.toFixed(1)} MiB, peak under the flood ${peak.toFixed(1)} MiB`);
    if (!SANITIZED_RELAY) assert.ok(peak - idle < 96, `relay RSS grew by ${(peak - idle).toFixed(1)} MiB (idle ${idle.toFixed(1)}, peak ${peak.toFixed(1)})`);

    // Another client attaches meanwhile, stops the flood and uses the shell.
    const other = await Term.start(relay, { type: 'attach', session_id: id });
    await other.waitJson('backlog');
    other.type('\x03');
    await sleep(300);
    other.type('echo "calm-$((40+2))"\r');
    await other.waitText(/calm-42/, { timeoutMs: 20000 });
    assert.deepEqual(other.errors(), []);
    t.drop();
    await other.close();
  } finally {
    await relay.stop();
    cleanupDir(relay.cwd);
  }
});

test('a full disk: provisioning answers 500 and changes nothing, a recording fails alone, space back, work again', { timeout: 120000, skip: skip || skipShadow }, async (ctx) => {
  const mnt = tempDir('zrs-fulldisk-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m,mode=0700', 'tmpfs', mnt]);
  let relay;
  let shadow;
  try {
    mkdirSync(path.join(mnt, 'store'));
    const recordings = path.join(mnt, 'recordings');
    const storeFile = path.join(mnt, 'store', 'broker_store.json');
    relay = await startRelay({ ...BROKER_ENV, BROKER_STORE_PATH: storeFile, RDP_RECORDINGS_PATH: recordings });
    shadow = await ShadowServer.start();
    shadow.setRootColour('#204060');

    const vault = randomUUID();
    const kept = recordClaims({ vault_id: vault });
    assert.equal((await provisionSsh(relay, kept, sshd, user)).status, 200);
    const rdpRecord = randomUUID();
    const rdpAdmin = signer.ticket(recordClaims({ vault_id: vault, record_id: rdpRecord }));
    const rdpBody = {
      record_id: rdpRecord, target_host: '127.0.0.1', target_port: shadow.port, target_username: shadow.user,
      target_domain: shadow.domain, record_session: true,
    };
    const probe = await post(relay, '/v1/broker/rdp/provision', rdpAdmin, rdpBody);
    assert.equal(probe.status, 200, probe.text);
    const { fingerprint } = JSON.parse(probe.text);
    const rdpDone = await post(relay, '/v1/broker/rdp/provision', rdpAdmin, { ...rdpBody, confirm_fingerprint: fingerprint, password: shadow.password });
    assert.equal(rdpDone.status, 200, rdpDone.text);
    const storeBefore = readFileSync(storeFile, 'utf8');

    // Fill the disk: one large file up to the last page, and a small one to free for the recording.
    const filler = path.join(mnt, 'filler');
    const spare = path.join(mnt, 'spare');
    writeFileSync(spare, Buffer.alloc(64 * 1024, 1));
    try { writeFileSync(filler, Buffer.alloc(4 * MiB, 1)); } catch (e) { assert.equal(e.code, 'ENOSPC'); }
    assert.throws(() => writeFileSync(path.join(mnt, 'more'), Buffer.alloc(8192, 1)), { code: 'ENOSPC' });
    rmSync(path.join(mnt, 'more'), { force: true });

    const health = watchHealth(relay);
    const refused = recordClaims({ vault_id: vault });
    const persistFailed = /ERROR.*failed to persist broker credential: No space left on device \(os error 28\)/;
    for (let i = 0; i < 3; i++) {
      const r = await provisionSsh(relay, refused, sshd, user);
      assert.equal(r.status, 500, r.text);
      assert.equal(r.text, 'internal error');
    }
    assert.equal(lines(relay, persistFailed).length, 3, 'one line per refused request, nothing per retry');
    const removal = await post(relay, '/v1/broker/deprovision', signer.ticket(kept));
    assert.equal(removal.status, 500);
    // Memory and file agree: the refused entry is not live, the kept one still is, the file unchanged.
    assert.equal((await post(relay, '/v1/broker/deprovision', signer.ticket(refused))).text, '{"removed":false}');
    assert.equal(readFileSync(storeFile, 'utf8'), storeBefore);
    assert.deepEqual(readdirSync(path.join(mnt, 'store')), ['broker_store.json'], 'no temporary file left behind');

    // A recorded RDP session on the full disk: the recording fails, the session and the relay go on.
    rmSync(spare);
    const s = await RdpSocket.open(relay, signer.ticket(recordClaims({ vault_id: vault, record_id: rdpRecord, role: 'viewer' })),
      { session_id: `fault-rec-${process.pid}` });
    await s.waitJson('ready');
    await s.wait(() => s.batches().length > 0, 'the first frame batch');
    const from = s.events.length;
    shadow.setRootColour('#3c8a5e');
    await s.waitColour([0x3c, 0x8a, 0x5e], from);
    const recordingFailed = new RegExp(`(RDP recording write failed|failed to open RDP recording) for record ${rdpRecord}: `);
    ctx.diagnostic((await relay.waitForLog(new RegExp(`.*${recordingFailed.source}.*`)))[0]);
    const from2 = s.events.length;
    shadow.setRootColour('#802020');
    await s.waitColour([0x80, 0x20, 0x20], from2);
    await sleep(300);
    assert.equal(lines(relay, recordingFailed).length, 1, 'the recording failure is logged once');
    assert.equal(lines(relay, new RegExp(`recording .* stopped`)).length, 0, 'and not again when the writer goes');
    await s.close();
    await assertHealthy(relay, health);

    // Space back: provisioning and the removal that failed both work, and the file says so.
    rmSync(filler);
    const again = await provisionSsh(relay, refused, sshd, user);
    assert.equal(again.status, 200, again.text);
    assert.equal((await post(relay, '/v1/broker/deprovision', signer.ticket(kept))).text, '{"removed":true}');
    const store = readFileSync(storeFile, 'utf8');
    assert.match(store, new RegExp(refused.record_id));
    assert.doesNotMatch(store, new RegExp(kept.record_id));
  } finally {
    await shadow?.stop();
    await relay?.stop();
    try { execFileSync('umount', [mnt]); } catch { /* not mounted */ }
    cleanupDir(mnt);
    if (relay) cleanupDir(relay.cwd);
  }
});

test('descriptors exhausted: accepting backs off, one warning, and /healthz comes back once they close', { timeout: 120000, skip }, async (ctx) => {
  // 64 descriptors beyond the three each worker context's reactor holds from the start.
  const limit = 64 + 3 * os.cpus().length;
  const relay = await startRelay({}, { wrapper: ['prlimit', `--nofile=${limit}:${limit}`] });
  const sockets = [];
  const raw = [];
  try {
    await relay.waitForLog(new RegExp(`descriptor limit: ${limit}\\b`));
    // Upgraded sockets leave the HTTP connection limit, so hosts on the bridge can fill the table.
    const register = () => new Promise((resolve) => {
      const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { Authorization: `Bearer ${TOKEN}` } });
      const t = setTimeout(() => { ws.terminate(); resolve(null); }, 2000);
      ws.on('error', () => {});
      ws.on('open', () => ws.send(JSON.stringify({ type: 'host_register' })));
      ws.on('message', () => { clearTimeout(t); resolve(ws); });
      ws.on('close', () => { clearTimeout(t); resolve(null); });
    });
    for (let i = 0; i < 80; i++) {
      const ws = await register();
      if (!ws) break;
      sockets.push(ws);
    }
    assert.ok(sockets.length > 20 && sockets.length < 64, `${sockets.length} hosts registered before the table was full`);
    ctx.diagnostic(`${sockets.length} hosts registered under a limit of ${limit} descriptors`);
    const emfile = /WARN.*accept failed: Too many open files \(os error 24\)/;
    await relay.waitForLog(emfile, 5000);
    const fullSince = Date.now();
    // At most one warning per 10 s of the episode, however many attempts it refuses.
    const allowed = () => 1 + Math.floor((Date.now() - fullSince) / 10000);

    // Many more attempts while it is full: each is closed at once, never left hanging, and logged with the rest.
    const attempt = () => new Promise((resolve) => {
      const c = net.connect(relay.port, '127.0.0.1');
      raw.push(c);
      const t = setTimeout(() => resolve('hung'), 3000);
      c.on('error', () => { clearTimeout(t); resolve('closed'); });
      c.on('close', () => { clearTimeout(t); resolve('closed'); });
    });
    const outcomes = await Promise.all(Array.from({ length: 40 }, attempt));
    assert.deepEqual(new Set(outcomes), new Set(['closed']));
    assert.equal(await healthz(relay), false, 'no answer while the table is full');
    assert.ok(lines(relay, emfile).length <= allowed(), `warnings: ${lines(relay, emfile).join('\n')}`);

    for (const ws of sockets) ws.terminate();
    await until(() => healthz(relay), '/healthz to answer again', 10000);
    assert.equal(relay.child.exitCode, null);
    // Recovered: a new host registers, and the warning was not repeated per attempt.
    const back = await register();
    assert.ok(back, 'a new host registers');
    back.terminate();
    assert.ok(lines(relay, emfile).length <= allowed(), 'not repeated per attempt');
  } finally {
    for (const ws of sockets) ws.terminate();
    for (const c of raw) c.destroy();
    await relay.stop();
    cleanupDir(relay.cwd);
  }
});
