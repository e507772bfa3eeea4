// The broker store file as an operator may have written it: a record ID given twice starts the relay, the
// later entry is the one served, and the next save writes it once.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { cleanupDir, closedPort, startRelay, tempDir } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'store-pass' };
const VAULT = randomUUID();
const VNC_LAST = randomUUID();  // an SSH entry, then a VNC entry of the same ID
const SSH_LAST = randomUUID();  // a VNC entry, then an SSH entry of the same ID (its braced upper-case form)

const sealedJunk = { salt: Array(16).fill(1), nonce: Array(12).fill(2), ciphertext: Array(20).fill(3) };
const storeEntry = (protocol, port) => JSON.stringify({
  target: { host: '127.0.0.1', port, username: '' }, credential: sealedJunk, host_key_fingerprint: '',
  protocol, rdp_domain: null, record_session: false, via_agent: null,
});
const ticket = (record, role) => signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role }));

let relay;
let cwd;
let deadPort;
before(async () => {
  cwd = tempDir();
  deadPort = await closedPort();
  const members = [
    [VNC_LAST, storeEntry('ssh', 22)],
    [SSH_LAST, storeEntry('vnc', deadPort)],
    [VNC_LAST, storeEntry('vnc', deadPort)],
    [`{${SSH_LAST.toUpperCase()}}`, storeEntry('ssh', 22)],
  ];
  writeFileSync(path.join(cwd, 'broker_store.json'), `{${members.map(([k, v]) => `${JSON.stringify(k)}:${v}`).join(',')}}`);
  relay = await startRelay(BROKER_ENV, { cwd });
});
after(async () => {
  await relay?.stop();
  if (cwd) cleanupDir(cwd);
});

// The VNC route's plain GET tells a VNC entry (its dead port is dialed) from an SSH one (refused).
async function report(record) {
  const res = await fetch(`${relay.url}/v1/broker/vnc`, { headers: { authorization: `Bearer ${ticket(record, 'viewer')}` } });
  return { status: res.status, text: await res.text() };
}

test('a record ID given twice in the store file serves its later entry and is saved once', async () => {
  assert.deepEqual(await report(VNC_LAST),
    { status: 502, text: `could not reach 127.0.0.1:${deadPort}: Connection refused (os error 111)` });
  assert.deepEqual(await report(SSH_LAST),
    { status: 403, text: 'this host is provisioned for a different protocol' });

  // A removal saves the store: the entry that won is written once, under its canonical ID.
  const res = await fetch(`${relay.url}/v1/broker/deprovision`, { method: 'POST', headers: { authorization: `Bearer ${ticket(SSH_LAST, 'admin')}` } });
  assert.equal(await res.text(), '{"removed":true}');
  const text = readFileSync(path.join(cwd, 'broker_store.json'), 'utf8');
  assert.deepEqual(Object.keys(JSON.parse(text)), [VNC_LAST]);
  assert.equal(text.split(VNC_LAST).length, 2, text);
  assert.equal(JSON.parse(text)[VNC_LAST].protocol, 'vnc');
  assert.equal(JSON.parse(text)[VNC_LAST].target.port, deadPort);
});
