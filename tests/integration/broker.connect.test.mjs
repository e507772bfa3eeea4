// The brokered terminal WebSocket against the real binary and a real OpenSSH sshd, opened the way the
// share-link page opens it (the ticket in a subprotocol item), with the admin routes that watch and end its
// sessions and the revocation of share links. One sshd and one relay serve the whole file; the last test
// restarts the relay on the same store with another broker passphrase.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { createUser, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { connectFrame, noticeLine, openBrokered, Term } from './lib/terminal.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep } from './lib/wait.mjs';

const skip = missing(SSHD_PROGRAMS, 'no SSH server to log in to');

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const PROMPT = /\$ $/;
const NO_SUCH_SESSION = 'no such session on this relay';
const REVOKED = 'this share link has been revoked';
const MISSING_TICKET = 'missing ticket — send it as an `Authorization: Bearer <ticket>` header, or (from a browser, '
  + 'which cannot set headers on a WebSocket) as a `zembrask.ticket.<ticket>` WebSocket subprotocol';

// Every ticket made here: none may ever show up in what the relay writes.
const minted = new Set();
function ticketOf(claims, by = signer) {
  const t = by.ticket(claims);
  minted.add(t);
  return t;
}

const VAULT = randomUUID();
const RECORD = randomUUID();      // an SSH target provisioned below
const RDP_RECORD = randomUUID();  // written into the store file as an RDP target before the relay starts
let seq = 0;
const newId = (what = 'page') => `${what}-${process.pid}-${++seq}`;

// A browser's ticket for the SSH record: a share link (jti) unless told otherwise.
function browserClaims(overrides = {}) {
  return recordClaims({ vault_id: VAULT, record_id: RECORD, role: 'viewer', jti: randomUUID(), ...overrides });
}
function adminTicket(vault = VAULT) {
  return ticketOf({ vault_id: vault, record_id: '', device_pubkey: 'admin-1', role: 'admin', exp_ms: Date.now() + 600000, scope: 'vault' });
}

async function post(relay, route, ticket) {
  const res = await fetch(`${relay.url}${route}`, { method: 'POST', headers: { authorization: `Bearer ${ticket}` } });
  return { status: res.status, text: await res.text() };
}
async function listSessions(relay, vault = VAULT) {
  const res = await fetch(`${relay.url}/v1/broker/sessions`, { headers: { authorization: `Bearer ${adminTicket(vault)}` } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json');
  return JSON.parse(await res.text());
}

// Opens a brokered terminal and waits for the backlog and then the prompt.
async function openTerminal(relay, claims, query = {}) {
  const t = await openBrokered(relay, ticketOf(claims), { session_id: newId(), cols: 80, rows: 24, ...query });
  await t.waitJson('backlog');
  await t.waitText(PROMPT);
  return t;
}

// A refusal after the upgrade: status 101, then the "error" message first, then a drop without close frame.
async function refusedAfterUpgrade(relay, ticket, query) {
  const t = await openBrokered(relay, ticket, query);
  await t.waitClosed();
  assert.equal(t.status, 101);
  assert.equal(t.events.length, 1, `exactly one message: ${JSON.stringify(t.jsons())}`);
  assert.equal(t.jsons()[0].type, 'error');
  assert.equal(t.closeCode, 1006, 'dropped without a close frame');
  return t.jsons()[0].message;
}

// The end of an attached socket's session: the notice line, then "error", then a close frame without code.
async function endedWith(t, reason) {
  await t.waitClosed();
  assert.ok(t.text.endsWith(noticeLine(`relay: ${reason}`)), JSON.stringify(t.text.slice(-160)));
  const last = t.events.slice(-2);
  assert.ok(last[0].bytes, 'the notice line comes before the "error" message');
  assert.deepEqual(last[1].json, { type: 'error', message: reason });
  assert.equal(t.closeCode, 1005, 'a close frame without a status code');
}

const logins = (sshd, user) => sshd.log().split('\n').filter((l) => l.includes(`Accepted password for ${user.name} `)).length;

describe('the brokered terminal', { skip }, () => {
  let sshd;
  let user;
  let cwd;
  let relay;
  const outputs = [];  // what every relay of this file wrote, for the check that no ticket leaks

  before(async () => {
    sshd = await Sshd.start();
    user = createUser();
    cwd = tempDir();
    const rdp = {
      target: { host: '127.0.0.1', port: 3389, username: 'someone' },
      credential: { salt: Array(16).fill(1), nonce: Array(12).fill(2), ciphertext: Array(20).fill(3) },
      host_key_fingerprint: 'ab'.repeat(32), protocol: 'rdp', rdp_domain: null, record_session: false, via_agent: null,
    };
    writeFileSync(path.join(cwd, 'broker_store.json'), JSON.stringify({ [RDP_RECORD]: rdp }, null, 2));
    relay = await startRelay(BROKER_ENV, { cwd });
    // Provisioning as the vault service does it: the fingerprint first, then the confirmation.
    const provisioning = ticketOf(recordClaims({ vault_id: VAULT, record_id: RECORD }));
    const body = { record_id: RECORD, target_host: '127.0.0.1', target_port: sshd.port, target_username: user.name };
    const send = (b) => fetch(`${relay.url}/v1/broker/provision`, {
      method: 'POST', headers: { authorization: `Bearer ${provisioning}`, 'content-type': 'application/json' }, body: JSON.stringify(b),
    }).then((r) => r.text());
    const { fingerprint } = JSON.parse(await send(body));
    assert.equal(await send({ ...body, confirm_fingerprint: fingerprint, password: user.password }), '{"step":"provisioned"}');
  });
  after(async () => {
    await relay?.stop();
    cleanupDir(cwd);
    await sshd?.stop();
    user?.remove();
  });

  test('a share link opens a terminal: the backlog first, commands, resizes; other text is ignored', async () => {
    const before = logins(sshd, user);
    const t = await openBrokered(relay, ticketOf(browserClaims()), { session_id: newId(), cols: 100, rows: 30 });
    assert.equal(t.status, 101);
    assert.equal(t.protocol, 'zembrask', 'the plain subprotocol is selected, never the ticket item');
    await t.waitJson('backlog');
    assert.equal(t.events[0].json?.type, 'backlog', 'the first message is the backlog');
    await t.waitText(PROMPT);
    t.type('stty size; echo out-$((6*7))\r');
    await t.waitText(/30 100\r\nout-42/);
    t.send('not json at all');
    t.send({ type: 'resize' });
    t.send({ type: 'resize', cols: -1, rows: 5 });
    t.resize(120, 40);
    t.type('stty size\r');
    await t.waitText(/\r\n40 120\r\n/);
    assert.equal(t.closeCode, undefined, 'text that does not decode leaves the socket open');
    assert.deepEqual(t.errors(), []);
    assert.equal(logins(sshd, user), before + 1);
    t.drop();
  });

  test('re-attaching with the same session_id replays the backlog and logs in no second time', async () => {
    const claims = browserClaims({ once: true });
    const ticket = ticketOf(claims);
    const id = newId();
    const loggedIn = logins(sshd, user);
    const first = await openBrokered(relay, ticket, { session_id: id, cols: 90, rows: 20 });
    await first.waitText(PROMPT);
    first.type('echo before-$((1+1))\r');
    await first.waitText(/before-2/);
    await first.close();

    // A reload: same page ID, same single-holder link; the query's size no longer counts.
    const again = await openBrokered(relay, ticket, { session_id: id, cols: 10, rows: 5 });
    await again.waitJson('backlog');
    assert.equal(again.events[0].json?.type, 'backlog');
    assert.match(again.backlog().toString(), /before-2/);
    again.type('stty size; echo after-$((3+3))\r');
    await again.waitText(/20 90\r\nafter-6/);
    assert.equal(logins(sshd, user), loggedIn + 1, 'one SSH login for the session, none for the re-attach');
    again.drop();
  });

  test('refusals before the upgrade keep their status and text', async () => {
    const good = browserClaims();
    const cases = [
      { name: 'no ticket', ticket: null, status: 401, body: MISSING_TICKET },
      { name: 'forged', ticket: ticketOf(good, makeSigner()), status: 401, body: 'ticket signature verification failed' },
      { name: 'expired', ticket: ticketOf({ ...good, exp_ms: Date.now() - 1000 }), status: 401, body: 'ticket has expired' },
      { name: 'observation scope', ticket: ticketOf({ ...good, scope: 'vault' }), status: 403,
        body: 'this ticket is scoped for observation only and cannot open or provision a session' },
      { name: 'record_id not a UUID', ticket: ticketOf({ ...good, record_id: 'not-a-uuid' }), status: 400,
        body: 'ticket record_id is not a valid UUID' },
      { name: 'session_id twice', query: 'session_id=a&session_id=b', status: 400,
        body: 'Failed to deserialize query string: duplicate field `session_id`' },
      { name: 'cols out of range', query: 'session_id=a&cols=4294967296', status: 400,
        body: 'Failed to deserialize query string: invalid value for field `cols`: expected an unsigned 32-bit number' },
      { name: 'no session_id', query: 'cols=80', status: 400, body: 'Failed to deserialize query string: missing field `session_id`' },
    ];
    for (const c of cases) {
      const query = c.query ?? { session_id: newId() };
      const attempt = openBrokered(relay, c.ticket === undefined ? ticketOf(good) : c.ticket, query);
      await assert.rejects(attempt, (e) => {
        assert.equal(e.status, c.status, c.name);
        assert.equal(e.body, c.body, c.name);
        return true;
      }, c.name);
    }
  });

  test('refusals after the upgrade come as the first message and leave running sessions as they were', async () => {
    // Two running sessions that must come through unharmed: a brokered one and one of /v1/session.
    const witnessId = newId('witness');
    const witness = await openTerminal(relay, browserClaims({ jti: undefined }), { session_id: witnessId });
    const deskId = newId('desk');
    const desk = await Term.start(relay, connectFrame({ sessionId: deskId, user, port: sshd.port }));
    await desk.waitJson('backlog');
    const listed = (await listSessions(relay)).map((s) => s.session_id).sort();
    assert.ok(listed.includes(witnessId));
    assert.ok(!listed.includes(deskId), 'a /v1/session session is in no vault list');

    const revokedJti = randomUUID();
    assert.equal((await post(relay, `/v1/broker/share-links/${revokedJti}/revoke`, adminTicket())).status, 204);
    const single = browserClaims({ once: true });
    const firstHolder = newId();
    const holder = await openTerminal(relay, single, { session_id: firstHolder });
    holder.drop();

    const cases = [
      { name: 'revoked link', claims: browserClaims({ jti: revokedJti }), message: REVOKED },
      { name: 'link used by another holder', claims: single,
        message: 'this share link has already been used by someone else — ask for a new one' },
      { name: 'record of another protocol', claims: browserClaims({ record_id: RDP_RECORD }),
        message: 'this host is provisioned for a different protocol — use the matching broker route' },
      { name: 'record not provisioned', claims: browserClaims({ record_id: randomUUID() }),
        message: 'this host has not been provisioned for PAM-broker access' },
      { name: 'another device', claims: browserClaims({ device_pubkey: 'device-key-2' }), id: witnessId,
        message: NO_SUCH_SESSION, warn: `broker attach refused: session ${witnessId} is not owned by device device-key-2 / record ${RECORD}` },
      { name: 'another vault', claims: browserClaims({ vault_id: randomUUID() }), id: witnessId, message: NO_SUCH_SESSION },
      { name: 'a /v1/session session', claims: browserClaims(), id: deskId, message: NO_SUCH_SESSION,
        warn: `broker attach refused: session ${deskId} is not owned by device device-key-1 / record ${RECORD}` },
    ];
    for (const c of cases) {
      const message = await refusedAfterUpgrade(relay, ticketOf(c.claims), { session_id: c.id ?? newId() });
      assert.equal(message, c.message, c.name);
      if (c.warn) await relay.waitForLog(new RegExp(`WARN .*${c.warn.replace(/[/.]/g, '\\$&')}`));
    }
    // The first holder of the single-holder link can still come back.
    const back = await openBrokered(relay, ticketOf(single), { session_id: firstHolder });
    await back.waitJson('backlog');
    back.drop();

    assert.deepEqual((await listSessions(relay)).map((s) => s.session_id).sort(), [...listed, firstHolder].sort());
    witness.type('echo still-$((2+3))\r');
    await witness.waitText(/still-5/);
    desk.type('echo desk-$((4+4))\r');
    await desk.waitText(/desk-8/);
    assert.deepEqual(witness.errors(), []);
    assert.deepEqual(desk.errors(), []);
    witness.drop();
    desk.drop();
  });

  test('revoking the link mid-session ends it, by its holder and by an admin', async () => {
    // The holder gives the link up with the ticket itself.
    const mine = browserClaims();
    const ticket = ticketOf(mine);
    const t = await openBrokered(relay, ticket, { session_id: newId(), cols: 80, rows: 24 });
    await t.waitText(PROMPT);
    assert.deepEqual(await post(relay, '/v1/broker/share-links/revoke', ticket), { status: 204, text: '' });
    await endedWith(t, REVOKED);
    await relay.waitForLog(new RegExp(`INFO .*share link ${mine.jti} revoked by its holder \\(1 session\\(s\\) ended\\)`));
    assert.equal((await post(relay, '/v1/broker/share-links/revoke', ticket)).status, 204);
    await relay.waitForLog(new RegExp(`share link ${mine.jti} revoked by its holder \\(0 session\\(s\\) ended\\)`));
    assert.equal(await refusedAfterUpgrade(relay, ticket, { session_id: newId() }), REVOKED);

    // An admin revokes another link; a session of the same link in another vault is not ended.
    const shared = browserClaims();
    const a = await openTerminal(relay, shared);
    const b = await openTerminal(relay, { ...shared, vault_id: randomUUID() });
    assert.equal((await post(relay, `/v1/broker/share-links/${shared.jti}/revoke`, adminTicket())).status, 204);
    await endedWith(a, REVOKED);
    await relay.waitForLog(new RegExp(`INFO .*admin admin-1 revoked share link ${shared.jti} in vault ${VAULT} \\(1 session\\(s\\) ended\\)`));
    b.type('echo alive-$((5+5))\r');
    await b.waitText(/alive-10/);
    b.drop();

    const badIds = ['%20%20', 'x'.repeat(65)];
    for (const id of badIds) {
      assert.deepEqual(await post(relay, `/v1/broker/share-links/${id}/revoke`, adminTicket()), { status: 400, text: 'not a share link id' });
    }
  });

  test('an admin terminates a session of the vault', async () => {
    const id = newId();
    const t = await openTerminal(relay, browserClaims(), { session_id: id });
    const other = adminTicket(randomUUID());
    assert.deepEqual(await post(relay, `/v1/broker/sessions/${id}/terminate`, other), { status: 400, text: 'no such session in this vault' });
    assert.deepEqual(await post(relay, `/v1/broker/sessions/${id}/terminate`, adminTicket()), { status: 204, text: '' });
    await endedWith(t, 'terminated by a vault admin');
    await relay.waitForLog(new RegExp(`INFO .*admin admin-1 terminated broker session ${id} in vault ${VAULT}`));
    assert.deepEqual(await post(relay, `/v1/broker/sessions/${id}/terminate`, adminTicket()), { status: 400, text: 'no such session in this vault' });
  });

  test('the session list: newest first, idle seconds, only the vault of the ticket', async () => {
    const vault = randomUUID();
    assert.deepEqual(await listSessions(relay, vault), []);
    const ids = [newId('list'), newId('list'), newId('list')];
    const terms = [];
    for (const id of ids) terms.push(await openTerminal(relay, browserClaims({ vault_id: vault }), { session_id: id }));
    await sleep(2200);
    terms[2].type('\r');  // every message from the client counts as activity
    await sleep(200);
    const list = await listSessions(relay, vault);
    assert.deepEqual(list.map((s) => s.session_id), [...ids].reverse());
    assert.deepEqual(Object.keys(list[0]), ['session_id', 'device_pubkey', 'record_id', 'target_host', 'target_port',
      'target_username', 'started_at_ms', 'idle_secs']);
    for (const s of list) {
      assert.equal(s.device_pubkey, 'device-key-1');
      assert.equal(s.record_id, RECORD);
      assert.equal(s.target_host, '127.0.0.1');
      assert.equal(s.target_port, sshd.port);
      assert.equal(s.target_username, user.name);
    }
    assert.ok(list[0].started_at_ms > list[1].started_at_ms && list[1].started_at_ms > list[2].started_at_ms);
    assert.equal(list[0].idle_secs, 0);
    assert.ok(list[1].idle_secs >= 2 && list[2].idle_secs >= 2, JSON.stringify(list));
    for (const t of terms) t.drop();
  });

  test('a stored password that no longer opens: the browser learns only that, the log why', async () => {
    outputs.push(relay.stdout, relay.stderr);
    await relay.stop();
    relay = await startRelay({ ...BROKER_ENV, RELAY_BROKER_CACHE_PASSPHRASE: 'another-pass' }, { cwd });
    const message = await refusedAfterUpgrade(relay, ticketOf(browserClaims()), { session_id: newId() });
    assert.equal(message, 'stored credential could not be decrypted');
    await relay.waitForLog(new RegExp(`ERROR .*broker credential decrypt failed for record ${RECORD}: decryption failed`));
  });

  test('no ticket ever appears in what the relay writes', async () => {
    outputs.push(relay.stdout, relay.stderr);
    const written = outputs.join('\n');
    assert.ok(minted.size > 20);
    for (const t of minted) assert.ok(!written.includes(t), 'a ticket was written to the relay output');
    // Nor its signature alone.
    for (const t of minted) assert.ok(!written.includes(t.split('.')[1]), 'a ticket signature was written');
  });
});
