// What a client that stops reading can hold: pages sent from the one embedded copy and recordings
// decrypted a piece at a time, so a crowd of clients that ask and never read costs the relay little, and
// the write-progress limit (20 s) closes their connections and frees what they held. Also the framing of a
// 204 answer, read byte for byte. The two crowds run at once to keep the file short.
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { rssMiB } from './lib/proc.mjs';
import { cleanupDir, rawHttp, SANITIZED_RELAY, startRelay, tempDir } from './lib/relay.mjs';
import { writeRecording } from './lib/recording.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep, within } from './lib/wait.mjs';

const signer = makeSigner();
const BROKER_PASS = 'limits-broker-pass';
// The write-progress limit is 20 s; a connection it ends is gone well within this.
const FREED_WITHIN_MS = 40000;

// The relay's open sockets (its other descriptors, opened as its workers first run, do not count).
function socketCount(pid) {
  let n = 0;
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try { if (readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:')) n++; } catch { /* closed meanwhile */ }
  }
  return n;
}

// A client that sends `request` (with Connection: close, so that an answer that fitted whole into the
// socket buffers ends its connection at once instead of leaving it idle) and never reads what comes back: its socket is paused at once, with a
// small receive buffer, so the relay's writes stall as soon as the kernel buffers are full. Resolves with
// the socket and the first bytes that arrived (the status line at least) once they are there.
function stalledClient(port, request) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    sock.once('error', reject);
    sock.once('connect', () => sock.write(request));
    sock.once('data', (d) => {
      sock.pause();
      resolve({ sock, first: d.toString('latin1') });
    });
  });
}

describe('clients that stop reading', { concurrency: true }, () => {
  let relay;  // for the recordings
  let pages;  // for the pages: each crowd is measured on a relay of its own
  let root;
  const vault = randomUUID();
  const record = randomUUID();

  before(async () => {
    root = tempDir('zrs-limits-');
    // About 30 MiB of recording: 17 frames of noise (PNGs that do not shrink).
    const rgba = randomBytes(512 * 512 * 4);
    const frames = Array.from({ length: 17 }, (_, i) => ({ t: i / 10, x: 0, y: 0, w: 512, h: 512, rgba }));
    const text = writeRecording({
      passphrase: BROKER_PASS,
      header: { version: 1, type: 'zembrask-rdp-rec', width: 1024, height: 768, timestamp: 1, title: 'limits' },
      frames,
    });
    mkdirSync(path.join(root, vault, record), { recursive: true });
    writeFileSync(path.join(root, vault, record, '1.zrdprec'), text);
    relay = await startRelay({
      BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: BROKER_PASS, RDP_RECORDINGS_PATH: root,
    });
    pages = await startRelay();
  });
  after(async () => {
    await relay?.stop();
    await pages?.stop();
    cleanupDir(root);
  });

  test('a 204 answer carries no Content-Length, other answers keep theirs', async () => {
    const ticket = signer.ticket(recordClaims({ vault_id: vault, scope: 'vault', role: 'admin' }));
    const revoke = `POST /v1/broker/share-links/${randomUUID()}/revoke HTTP/1.1\r\nHost: x\r\n`
      + `Authorization: Bearer ${ticket}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`;
    const res = await rawHttp(relay.port, revoke);
    assert.match(res, /^HTTP\/1\.1 204 No Content\r\n/);
    assert.doesNotMatch(res, /content-length/i);
    assert.match(res, /\r\nDate: [^\r]+ GMT\r\n\r\n$/);
    // A HEAD answer still announces the length the body would have, then Date.
    const head = await rawHttp(relay.port, 'HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.match(head, /^HTTP\/1\.1 200 OK\r\n[^]*Content-Length: 2\r\nDate: [^\r]+ GMT\r\n\r\n$/);
  });

  test('150 clients that ask for the component bundle and never read', async () => {
    const pid = pages.child.pid;
    const fdsBefore = socketCount(pid);
    const rssBefore = rssMiB(pid);
    const clients = [];
    for (let i = 0; i < 150; i++)
      clients.push(stalledClient(pages.port, 'GET /rd/rd.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'));
    const socks = await Promise.all(clients);
    for (const c of socks) assert.match(c.first, /^HTTP\/1\.1 200 OK\r\n/);
    await sleep(1000);
    const rssHeld = rssMiB(pid);
    console.log(`# pages: RSS ${rssBefore.toFixed(1)} MiB before, ${rssHeld.toFixed(1)} MiB with 150 stalled clients`);
    // Each answer is 6 MiB; a copy per answer would be 900 MiB.
    if (!SANITIZED_RELAY) assert.ok(rssHeld - rssBefore < 150, `RSS grew by ${(rssHeld - rssBefore).toFixed(1)} MiB`);
    const t0 = Date.now();
    await within(FREED_WITHIN_MS, () => socketCount(pid) <= fdsBefore + 2,
      () => `${socketCount(pid)} sockets open, ${fdsBefore} before`);
    console.log(`# pages: connections closed after ${((Date.now() - t0) / 1000).toFixed(1)} s, RSS ${rssMiB(pid).toFixed(1)} MiB`);
    for (const c of socks) c.sock.destroy();
    // The relay still serves.
    const res = await fetch(`${pages.url}/healthz`);
    assert.equal(await res.text(), 'ok');
  });

  test('ten clients that ask for a large recording and never read', async () => {
    const pid = relay.child.pid;
    const ticket = signer.ticket(recordClaims({ vault_id: vault, scope: 'vault', role: 'admin' }));
    const request = `GET /v1/broker/rdp/recordings/${record}/1.zrdprec HTTP/1.1\r\nHost: x\r\n`
      + `Authorization: Bearer ${ticket}\r\nConnection: close\r\n\r\n`;
    // A complete download first: its length, announced before the body, is the body's.
    const full = await fetch(`${relay.url}/v1/broker/rdp/recordings/${record}/1.zrdprec`,
      { headers: { authorization: `Bearer ${ticket}` } });
    assert.equal(full.status, 200);
    const body = Buffer.from(await full.arrayBuffer());
    assert.equal(Number(full.headers.get('content-length')), body.length);
    assert.ok(body.length > 20 * 1024 * 1024, `body of ${body.length} bytes`);

    const fdsBefore = socketCount(pid);
    const rssBefore = rssMiB(pid);
    const socks = await Promise.all(Array.from({ length: 10 }, () => stalledClient(relay.port, request)));
    const statuses = socks.map((c) => c.first.slice(9, 12)).sort();
    // Eight are served at once; the others are told to come back.
    assert.deepEqual(statuses, [...Array(8).fill('200'), '503', '503']);
    for (const c of socks.filter((s) => s.first.startsWith('HTTP/1.1 503'))) {
      assert.match(c.first, /\r\n\r\ntoo many recording downloads at once$/);
      c.sock.destroy();
    }
    await sleep(1000);
    const rssHeld = rssMiB(pid);
    console.log(`# recordings: RSS ${rssBefore.toFixed(1)} MiB before, ${rssHeld.toFixed(1)} MiB with 10 stalled clients (body ${(body.length / 1048576).toFixed(1)} MiB)`);
    // A whole body per download would be 8 x 22 MiB and more.
    if (!SANITIZED_RELAY) assert.ok(rssHeld - rssBefore < 80, `RSS grew by ${(rssHeld - rssBefore).toFixed(1)} MiB`);
    const t0 = Date.now();
    await within(FREED_WITHIN_MS, () => socketCount(pid) <= fdsBefore + 2,
      () => `${socketCount(pid)} sockets open, ${fdsBefore} before`);
    console.log(`# recordings: connections closed after ${((Date.now() - t0) / 1000).toFixed(1)} s, RSS ${rssMiB(pid).toFixed(1)} MiB`);
    for (const c of socks) c.sock.destroy();
    // The slots are free again: a new download is served.
    const again = await fetch(`${relay.url}/v1/broker/rdp/recordings/${record}/1.zrdprec`,
      { headers: { authorization: `Bearer ${ticket}` } });
    assert.equal(again.status, 200);
    assert.ok(Buffer.from(await again.arrayBuffer()).equals(body));
  });
});
