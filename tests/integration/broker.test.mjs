// The access broker against the real binary: ticket guards on every answer, SSH provisioning against a real
// OpenSSH sshd, the store file as it stands on disk, restarts and a kill -9 in the middle of a burst.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { startRelay, runToExit, baseEnv, closedPort, freePort, tempDir, TOKEN, PASSPHRASE } from './lib/relay.mjs';
import { createUser, makeHostKey, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep } from './lib/wait.mjs';

const skip = missing(SSHD_PROGRAMS, 'no SSH server to log in to');

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const MISSING_TICKET = 'missing ticket — send it as an `Authorization: Bearer <ticket>` header, or (from a browser, '
  + 'which cannot set headers on a WebSocket) as a `zembrask.ticket.<ticket>` WebSocket subprotocol';

async function post(relay, route, { ticket, body, contentType = 'application/json', headers = {} } = {}) {
  const h = { ...headers };
  if (ticket !== undefined) h.authorization = `Bearer ${ticket}`;
  if (body !== undefined) h['content-type'] = contentType;
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST', headers: h, body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  return { status: res.status, text: await res.text(), type: res.headers.get('content-type') };
}

function provisionBody(claims, sshd, user, extra = {}) {
  return { record_id: claims.record_id, target_host: '127.0.0.1', target_port: sshd.port, target_username: user.name, ...extra };
}

describe('broker', { skip }, () => {
  let sshd;
  let user;
  let relay;
  before(async () => {
    sshd = await Sshd.start();
    user = createUser();
    relay = await startRelay(BROKER_ENV);
  });
  after(async () => {
    await relay?.stop();
    await sshd?.stop();
    user?.remove();
  });

  test('guards answer with their texts, in order', async () => {
    const claims = recordClaims();
    const body = provisionBody(claims, sshd, user);
    const cases = [
      { name: 'no ticket', ticket: undefined, status: 401, text: MISSING_TICKET },
      { name: 'garbage', ticket: 'nonsense', status: 401, text: 'malformed ticket' },
      { name: 'expired', ticket: signer.ticket({ ...claims, exp_ms: Date.now() - 1000 }), status: 401, text: 'ticket has expired' },
      { name: 'tampered', ticket: signer.ticket(claims).replace(/^./, (c) => (c === 'e' ? 'f' : 'e')), status: 401, text: 'ticket signature verification failed' },
      { name: 'other key', ticket: makeSigner().ticket(claims), status: 401, text: 'ticket signature verification failed' },
      { name: 'vault scope', ticket: signer.ticket({ ...claims, scope: 'vault' }), status: 403, text: 'this ticket is scoped for observation only and cannot open or provision a session' },
      { name: 'not admin', ticket: signer.ticket({ ...claims, role: 'viewer' }), status: 403, text: 'PAM broker provisioning requires an admin-role ticket' },
      { name: 'record not uuid', ticket: signer.ticket({ ...claims, record_id: 'abc' }), status: 400, text: 'ticket record_id is not a valid UUID' },
      { name: 'upper-case record', ticket: signer.ticket({ ...claims, record_id: claims.record_id.toUpperCase() }), status: 400, text: 'record_id in the request body does not match the ticket' },
    ];
    for (const c of cases) {
      const r = await post(relay, '/v1/broker/provision', { ticket: c.ticket, body });
      assert.equal(r.status, c.status, c.name);
      assert.equal(r.text, c.text, c.name);
      assert.equal(r.type, 'text/plain; charset=utf-8', c.name);
    }
    // Ticket in a subprotocol item (as browsers send it) is found too.
    const viaProto = await post(relay, '/v1/broker/deprovision', {
      headers: { 'sec-websocket-protocol': `zembrask, zembrask.ticket.${signer.ticket({ ...claims, role: 'viewer' })}` },
    });
    assert.equal(viaProto.status, 403);
    assert.equal(viaProto.text, 'PAM broker deprovisioning requires an admin-role ticket');
  });

  test('a bad body is refused before the ticket is looked at', async () => {
    const cases = [
      { body: '{"record_id":', status: 400 },
      { body: { record_id: 'x' }, status: 422 },
      { body: { record_id: 'x', target_host: 'h', target_port: 70000, target_username: 'u' }, status: 422 },
      // A member given twice is JSON that fits no body: the shape refusal, not the syntax one.
      { body: '{"record_id":"a","record_id":"b","target_host":"h","target_port":22,"target_username":"u"}', status: 422 },
      { body: '{"record_id":"a","target_host":"h","target_port":22,"target_username":"u"}\u0000{}', status: 400 },
      { body: { record_id: 'x' }, contentType: 'text/plain', status: 415 },
    ];
    for (const c of cases) {
      const r = await post(relay, '/v1/broker/provision', { body: c.body, contentType: c.contentType });
      assert.equal(r.status, c.status, JSON.stringify(c.body));
    }
  });

  test('fingerprint, then confirm with the password, stores the entry sealed', async () => {
    const claims = recordClaims();
    const ticket = signer.ticket(claims);
    let r = await post(relay, '/v1/broker/provision', { ticket, body: provisionBody(claims, sshd, user) });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.type, 'application/json');
    assert.equal(r.text, JSON.stringify({ step: 'fingerprint', fingerprint: sshd.fingerprint }));

    r = await post(relay, '/v1/broker/provision', { ticket, body: provisionBody(claims, sshd, user, { confirm_fingerprint: sshd.fingerprint }) });
    assert.equal(r.status, 400);
    assert.equal(r.text, 'password is required when confirm_fingerprint is set');

    r = await post(relay, '/v1/broker/provision', {
      ticket, body: provisionBody(claims, sshd, user, { confirm_fingerprint: sshd.fingerprint, password: 'wrong' }),
    });
    assert.equal(r.status, 400);
    assert.equal(r.text, `could not verify credentials: authentication failed for ${user.name}@127.0.0.1`);

    for (const bad of [`SHA256:${sshd.fingerprint}`, `${sshd.fingerprint}=`]) {
      r = await post(relay, '/v1/broker/provision', {
        ticket, body: provisionBody(claims, sshd, user, { confirm_fingerprint: bad, password: user.password }),
      });
      assert.equal(r.status, 400);
      assert.match(r.text, /^could not verify credentials: SSH handshake with .* failed: Unknown server key \(the host key may no longer match the fingerprint shown earlier\)$/);
    }

    r = await post(relay, '/v1/broker/provision', {
      ticket, body: provisionBody(claims, sshd, user, { confirm_fingerprint: sshd.fingerprint, password: user.password }),
    });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, '{"step":"provisioned"}');

    const file = path.join(relay.cwd, 'broker_store.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const text = readFileSync(file, 'utf8');
    assert.doesNotMatch(text, new RegExp(user.password));
    const store = JSON.parse(text);
    const entry = store[claims.record_id] ?? Object.values(store.entries ?? {})[0];
    assert.ok(entry, text);
    assert.deepEqual(entry.target, { host: '127.0.0.1', port: sshd.port, username: user.name });
    assert.equal(entry.host_key_fingerprint, sshd.fingerprint);
    assert.equal(entry.protocol, 'ssh');
    assert.equal(entry.credential.salt.length, 16);

    r = await post(relay, '/v1/broker/deprovision', { ticket });
    assert.equal(r.text, '{"removed":true}');
    r = await post(relay, '/v1/broker/deprovision', { ticket });
    assert.equal(r.text, '{"removed":false}');
  });

  test('a host key changed between the calls fails the confirmation and stores nothing', async () => {
    const own = await Sshd.start();
    try {
      const claims = recordClaims();
      const ticket = signer.ticket(claims);
      const r1 = await post(relay, '/v1/broker/provision', { ticket, body: provisionBody(claims, own, user) });
      const { fingerprint } = JSON.parse(r1.text);
      await own.restartWithKey(makeHostKey(path.join(tempDir(), 'new_key')));
      const r2 = await post(relay, '/v1/broker/provision', {
        ticket, body: provisionBody(claims, own, user, { confirm_fingerprint: fingerprint, password: user.password }),
      });
      assert.equal(r2.status, 400);
      assert.match(r2.text, /^could not verify credentials: .*Unknown server key \(the host key may no longer match the fingerprint shown earlier\)$/);
      assert.equal((await post(relay, '/v1/broker/deprovision', { ticket })).text, '{"removed":false}');
    } finally {
      await own.stop();
    }
  });

  test('an unreachable target in the fingerprint phase', async () => {
    const claims = recordClaims();
    const port = await closedPort();
    const r = await post(relay, '/v1/broker/provision', {
      ticket: signer.ticket(claims),
      body: { record_id: claims.record_id, target_host: '127.0.0.1', target_port: port, target_username: 'x' },
    });
    assert.equal(r.status, 400);
    assert.equal(r.text, `could not reach target: could not reach 127.0.0.1:${port}: Connection refused (os error 111)`);
  });

  test('an agent id without a password', async () => {
    const claims = recordClaims();
    const r = await post(relay, '/v1/broker/provision', {
      ticket: signer.ticket(claims), body: provisionBody(claims, sshd, user, { via_agent_id: '123456789' }),
    });
    assert.equal(r.status, 400);
    assert.equal(r.text, "the agent's connect password is required to reach a target through it");
  });

  test('entries survive a restart; kill -9 during a burst leaves a loadable store with every acknowledged entry', async () => {
    const cwd = tempDir();
    let r1 = await startRelay(BROKER_ENV, { cwd });
    const acknowledged = [];
    const fp = sshd.fingerprint;
    const one = async () => {
      const claims = recordClaims();
      const r = await post(r1, '/v1/broker/provision', {
        ticket: signer.ticket(claims), body: provisionBody(claims, sshd, user, { confirm_fingerprint: fp, password: user.password }),
      }).catch(() => null);
      if (r?.status === 200) acknowledged.push(claims.record_id);
    };
    // A first batch completes; then a burst is cut short by SIGKILL.
    await Promise.all(Array.from({ length: 4 }, one));
    assert.equal(acknowledged.length, 4);
    const burst = Promise.all(Array.from({ length: 12 }, one));
    await sleep(300);
    r1.child.kill('SIGKILL');
    await burst;
    await r1.exited;
    const r2 = await startRelay(BROKER_ENV, { cwd });
    try {
      const store = readFileSync(path.join(cwd, 'broker_store.json'), 'utf8');
      for (const id of acknowledged) assert.match(store, new RegExp(id), `acknowledged ${id} missing`);
      // Each acknowledged entry is still there after the restart: deprovisioning finds it.
      for (const id of acknowledged) {
        const r = await post(r2, '/v1/broker/deprovision', { ticket: signer.ticket(recordClaims({ record_id: id })) });
        assert.equal(r.text, '{"removed":true}');
      }
    } finally {
      await r2.stop();
    }
  });

  // A save that fails changes nothing: a provision answered 500 is not live, a deprovision answered 500 has
  // not happened, and a restart finds what the answers said. The save is made to fail by a directory
  // occupying the temporary file's path.
  test('a failed save is answered 500 and leaves memory and file alike', async () => {
    const cwd = tempDir();
    const blocker = path.join(cwd, 'broker_store.json.tmp');
    const kept = recordClaims();
    const refused = recordClaims();
    const confirm = (relay, claims) => post(relay, '/v1/broker/provision', {
      ticket: signer.ticket(claims), body: provisionBody(claims, sshd, user, { confirm_fingerprint: sshd.fingerprint, password: user.password }),
    });
    const deprovision = (relay, claims) => post(relay, '/v1/broker/deprovision', { ticket: signer.ticket(claims) });
    const r1 = await startRelay(BROKER_ENV, { cwd });
    try {
      assert.equal((await confirm(r1, kept)).status, 200);
      mkdirSync(path.join(blocker, 'occupied'), { recursive: true });
      let r = await confirm(r1, refused);
      assert.equal(r.status, 500);
      assert.equal(r.text, 'internal error');
      await r1.waitForLog(/ERROR.*failed to persist broker credential: Is a directory \(os error 21\)/);
      assert.equal((await deprovision(r1, refused)).text, '{"removed":false}');
      r = await deprovision(r1, kept);
      assert.equal(r.status, 500);
      await r1.waitForLog(/ERROR.*failed to remove broker credential: Is a directory \(os error 21\)/);
      // Still live: once saves work again, the removal that failed can be made.
      rmSync(blocker, { recursive: true });
      assert.equal((await deprovision(r1, kept)).text, '{"removed":true}');
      assert.equal((await confirm(r1, kept)).status, 200);
      mkdirSync(path.join(blocker, 'occupied'), { recursive: true });
      assert.equal((await deprovision(r1, kept)).status, 500);
    } finally {
      await r1.stop();
    }
    rmSync(blocker, { recursive: true });
    const r2 = await startRelay(BROKER_ENV, { cwd });
    try {
      assert.equal((await deprovision(r2, refused)).text, '{"removed":false}');
      assert.equal((await deprovision(r2, kept)).text, '{"removed":true}');
    } finally {
      await r2.stop();
    }
  });

  test('a damaged store file fails start-up and is left untouched', async () => {
    const cwd = tempDir();
    const damaged = '{"not": [a store';
    writeFileSync(path.join(cwd, 'broker_store.json'), damaged);
    const port = await freePort();
    const r = await runToExit(baseEnv({ RELAY_AUTH_TOKEN: TOKEN, RELAY_CACHE_PASSPHRASE: PASSPHRASE, BIND_ADDR: `127.0.0.1:${port}`, ...BROKER_ENV }), { cwd });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: failed to load broker store at broker_store\.json: /);
    assert.equal(readFileSync(path.join(cwd, 'broker_store.json'), 'utf8'), damaged);
  });

  test('without a trust key every broker route answers 503', async () => {
    const plain = await startRelay();
    try {
      for (const route of ['/v1/broker/provision', '/v1/broker/deprovision']) {
        const claims = recordClaims();
        const r = await post(plain, route, { ticket: signer.ticket(claims), body: provisionBody(claims, sshd, user) });
        assert.equal(r.status, 503, route);
        assert.equal(r.text, 'PAM broker is not configured on this relay');
      }
    } finally {
      await plain.stop();
    }
  });
});
