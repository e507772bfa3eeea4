// Crash safety of the two files the relay keeps: the broker store (written by SSH provisioning against a
// real sshd) and the share-link file (written by revocations). The real relay is killed with SIGKILL at a
// random moment while concurrent provisions and revocations are in flight, and restarted, again and
// again. After every restart both files parse, the relay starts on them, and every write that was answered
// with success is in them. ZRS_CRASH_OPERATIONS sets how many writes are sent in all (`make soak` sends
// 1,000); every cycle and the whole run are bounded in time.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { createUser, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep } from './lib/wait.mjs';

const skip = missing(SSHD_PROGRAMS, 'no SSH server to log in to');

const OPERATIONS = Number(process.env.ZRS_CRASH_OPERATIONS ?? 150);
const WORKERS = 8;
// A kill lands at a random moment between these bounds after the relay listens: early enough to catch the
// first writes, late enough for a few rounds of both kinds. The upper bound follows how long provisions
// take here (their key derivation runs at the lowest priority, so a busy machine stretches them).
const KILL_AFTER_MS = [40, 700];
const KILL_WINDOW_LIMIT_MS = 30000;
// Below the CTest time-out of the file, so a run that is too slow fails with its own message.
const RUN_LIMIT_MS = 10 * 60 * 1000;

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'crash-broker-passphrase' };
const VAULT = randomUUID();
const ENTRY_MEMBERS = ['target', 'credential', 'host_key_fingerprint', 'protocol', 'rdp_domain', 'record_session', 'via_agent'];

let sshd;
let user;
let cwd;
before(async () => {
  if (skip) return;
  // Every worker's provision opens an SSH connection; sshd's default start-up limit (10) would drop some.
  sshd = await Sshd.start({ extraConfig: 'MaxStartups 100:30:200' });
  user = createUser();
  cwd = tempDir('zrs-crash-');
});
after(async () => {
  if (skip) return;
  await sshd?.stop();
  user?.remove();
  if (cwd) cleanupDir(cwd);
});

async function post(relay, route, ticket, body) {
  const headers = { authorization: `Bearer ${ticket}` };
  if (body !== undefined) headers['content-type'] = 'application/json';
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST', headers, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(20000),
  });
  return { status: res.status, text: await res.text() };
}

// One confirm-phase provision of a new record; its ID when the relay answered success.
async function provision(relay) {
  const claims = recordClaims({ exp_ms: Date.now() + 600000 });
  const body = {
    record_id: claims.record_id, target_host: '127.0.0.1', target_port: sshd.port, target_username: user.name,
    confirm_fingerprint: sshd.fingerprint, password: user.password,
  };
  const r = await post(relay, '/v1/broker/provision', signer.ticket(claims), body);
  if (r.status !== 200) return { failed: `provision answered ${r.status}: ${r.text}` };
  assert.equal(r.text, '{"step":"provisioned"}');
  return { id: claims.record_id };
}

// One admin revocation of a new share-link ID; the ID when the relay answered success.
async function revoke(relay) {
  const jti = `crash-${randomUUID()}`;
  const admin = signer.ticket({ vault_id: VAULT, record_id: '', device_pubkey: 'admin-crash', role: 'admin', exp_ms: Date.now() + 600000, scope: 'vault' });
  const r = await post(relay, `/v1/broker/share-links/${jti}/revoke`, admin);
  if (r.status !== 204) return { failed: `revocation answered ${r.status}: ${r.text}` };
  return { id: jti };
}

// Both files as the test reads them itself: each must be complete JSON of its shape.
function readFiles() {
  const storePath = path.join(cwd, 'broker_store.json');
  const linksPath = path.join(cwd, 'share_links.json');
  const store = existsSync(storePath) ? JSON.parse(readFileSync(storePath, 'utf8')) : {};
  const links = existsSync(linksPath) ? JSON.parse(readFileSync(linksPath, 'utf8')) : { claimed: {}, revoked: {} };
  assert.equal(typeof store, 'object');
  assert.ok(!Array.isArray(store), 'the broker store is one object');
  for (const [id, entry] of Object.entries(store)) {
    assert.deepEqual(Object.keys(entry), ENTRY_MEMBERS, `entry ${id}`);
    assert.equal(entry.protocol, 'ssh', `entry ${id}`);
  }
  assert.deepEqual(Object.keys(links), ['claimed', 'revoked']);
  return { store, revoked: links.revoked };
}

test('SIGKILL at random moments loses no acknowledged write and leaves both files whole', { skip }, async () => {
  const deadline = Date.now() + RUN_LIMIT_MS;
  const provisioned = new Set();
  const revoked = new Set();
  const refusals = [];
  let sent = 0;
  let cycles = 0;
  let killedInFlight = 0;
  let window = KILL_AFTER_MS[1];
  const latencies = [];

  while (sent < OPERATIONS) {
    assert.ok(Date.now() < deadline, `the run took longer than ${RUN_LIMIT_MS} ms (${sent} writes sent)`);
    const relay = await startRelay(BROKER_ENV, { cwd });
    cycles += 1;
    let killed = false;
    const worker = async (n) => {
      // Half the workers start with the slow write, half with the fast one, so both are in flight at once.
      let next = n % 2 === 0 ? provision : revoke;
      while (!killed && sent < OPERATIONS) {
        sent += 1;
        const op = next;
        next = next === provision ? revoke : provision;
        let result;
        const began = Date.now();
        try {
          result = await op(relay);
        } catch {
          killedInFlight += 1;  // the connection died with the relay: not acknowledged
          continue;
        }
        if (result.failed) {
          // A request that reached a relay already being killed can still get a whole answer; any other
          // refusal is a fault.
          if (!killed) refusals.push(result.failed);
          continue;
        }
        (op === provision ? provisioned : revoked).add(result.id);
        if (op === provision) latencies.push(Date.now() - began);
      }
    };
    const workers = Array.from({ length: WORKERS }, (_, n) => worker(n));
    const acknowledgedBefore = provisioned.size;
    const wait = KILL_AFTER_MS[0] + Math.random() * (window - KILL_AFTER_MS[0]);
    await sleep(wait);
    killed = true;
    relay.child.kill('SIGKILL');
    await relay.exited;
    await Promise.all(workers);
    assert.deepEqual(refusals, [], 'writes refused while the relay ran');
    if (provisioned.size === acknowledgedBefore) {
      window = Math.min(window * 2, KILL_WINDOW_LIMIT_MS);
    } else {
      const sorted = [...latencies].sort((a, b) => a - b);
      window = Math.min(Math.max(KILL_AFTER_MS[1], 2.5 * sorted[Math.floor(sorted.length / 2)]), KILL_WINDOW_LIMIT_MS);
    }

    // The files as they were left by the kill.
    const { store, revoked: onDisk } = readFiles();
    for (const id of provisioned) assert.ok(id in store, `acknowledged provision ${id} missing after cycle ${cycles}`);
    for (const jti of revoked) assert.ok(jti in onDisk, `acknowledged revocation ${jti} missing after cycle ${cycles}`);
  }

  // The last restart: the relay starts on the files and still knows every acknowledged entry.
  const relay = await startRelay(BROKER_ENV, { cwd });
  const sample = [...provisioned].slice(-5);
  try {
    for (const id of sample) {
      const r = await post(relay, '/v1/broker/deprovision', signer.ticket(recordClaims({ record_id: id })));
      assert.equal(r.text, '{"removed":true}', `entry ${id} after the last restart`);
    }
  } finally {
    await relay.stop();
  }
  const { store } = readFiles();
  for (const id of sample) assert.ok(!(id in store), `removed entry ${id} is gone from the file`);
  console.log(`${sent} writes in ${cycles} kill cycles: ${provisioned.size} provisions and ${revoked.size} revocations `
    + `acknowledged, ${killedInFlight} cut off by the kill; kill window at the end ${Math.round(window)} ms`);
  assert.ok(provisioned.size > 0 && revoked.size > 0, 'both kinds of write were acknowledged');
});
