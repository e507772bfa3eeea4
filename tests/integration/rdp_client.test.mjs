// What the relay's RDP client leaves behind: nothing on disk between sessions. A relay with a home and a
// temporary directory of its own provisions and opens sessions against both RDP servers (xrdp, TLS only,
// and freerdp-shadow-cli with NLA); afterwards neither directory holds a single file (no licence, no
// certificate store, no configuration of the RDP client library).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { RdpSocket, SHADOW_PROGRAMS, ShadowServer, XRDP_PROGRAMS, XrdpServer } from './lib/rdp.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';

const skip = missing([SHADOW_PROGRAMS, XRDP_PROGRAMS], 'no RDP servers to connect to');

const signer = makeSigner();
const VAULT = randomUUID();
let seq = 0;
const newId = () => `rdp-client-${process.pid}-${++seq}`;
const ticket = (record, role) => signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role }));

async function provision(relay, record, body) {
  const res = await fetch(`${relay.url}/v1/broker/rdp/provision`, {
    method: 'POST', headers: { authorization: `Bearer ${ticket(record, 'admin')}`, 'content-type': 'application/json' },
    body: JSON.stringify({ record_id: record, ...body }),
  });
  return { status: res.status, text: await res.text() };
}

// Every entry below `root` that is neither a directory nor a socket (the relay's one-shot sockets are
// unlinked once taken, but one may be caught in between).
function filesBelow(root) {
  const out = [];
  for (const e of readdirSync(root, { withFileTypes: true })) {
    const p = path.join(root, e.name);
    if (e.isDirectory()) out.push(...filesBelow(p));
    else if (!e.isSocket()) out.push(p);
  }
  return out;
}

let relay;
let dir;
let home;
let tmp;

before(async () => {
  dir = tempDir('zrs-rdp-client-');
  home = path.join(dir, 'home');
  tmp = path.join(dir, 'tmp');
  mkdirSync(home);
  mkdirSync(tmp);
  relay = await startRelay({
    BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass', HOME: home, TMPDIR: tmp,
  }, { cwd: dir });
});
after(async () => {
  await relay?.stop();
  cleanupDir(dir);
});

test('sessions against xrdp and the shadow server leave no file in the home or temporary directory', { skip }, async () => {
  const servers = [
    { name: 'xrdp', start: () => XrdpServer.start(), account: () => ({ target_username: 'nobody', password: 'pw' }) },
    {
      name: 'shadow', start: () => ShadowServer.start(),
      account: (s) => ({ target_username: s.user, target_domain: s.domain, password: s.password }),
    },
  ];
  for (const { name, start, account } of servers) {
    const server = await start();
    try {
      const record = randomUUID();
      const { password, ...who } = account(server);
      const target = { target_host: '127.0.0.1', target_port: server.port, ...who };
      const phase1 = await provision(relay, record, { ...target, password: 'not used' });
      assert.equal(phase1.status, 200, `${name}: ${phase1.text}`);
      const { fingerprint } = JSON.parse(phase1.text);
      const phase2 = await provision(relay, record, { ...target, password, confirm_fingerprint: fingerprint });
      assert.equal(phase2.status, 200, `${name}: ${phase2.text}`);

      for (let round = 0; round < 2; ++round) {
        const s = await RdpSocket.open(relay, ticket(record, 'viewer'), { session_id: newId() });
        await s.waitJson('ready');
        await s.wait(() => s.batches().length > 0, `${name}: a frame batch`);
        await s.close();
      }
    } finally {
      await server.stop();
    }
  }
  assert.deepEqual(filesBelow(home), [], 'the home directory');
  assert.deepEqual(filesBelow(tmp), [], 'the temporary directory');
});
