// The recording routes against the real binary: listing and download over HTTP with real tickets, of files
// written here by an independent writer (lib/recording.mjs), and of the damaged, foreign, truncated and
// misplaced files an operator may meet; then a real recorded session against freerdp-shadow-cli, its file
// read by the independent reader.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { RdpSocket, SHADOW_PROGRAMS, ShadowServer } from './lib/rdp.mjs';
import { framePixels, printableSalt, readRecording, writeRecording } from './lib/recording.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep } from './lib/wait.mjs';

const skip = missing(SHADOW_PROGRAMS, 'no RDP server to connect to');

const signer = makeSigner();
const BROKER_PASS = 'recordings-broker-pass';
const COULD_NOT_READ = 'could not read recording';

function vaultTicket(vault, overrides = {}) {
  return signer.ticket(recordClaims({ vault_id: vault, scope: 'vault', role: 'admin', ...overrides }));
}

async function get(relay, route, ticket) {
  const headers = ticket === undefined ? {} : { authorization: `Bearer ${ticket}` };
  const res = await fetch(`${relay.url}${route}`, { headers });
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

function pixels(w, h, seed) {
  const b = Buffer.alloc(w * h * 4);
  for (let i = 0; i < b.length; i++) b[i] = (seed + i * 31 + (i >> 7)) & 0xff;
  return b;
}

describe('recordings', () => {
  let relay;
  let root;
  const vault = randomUUID();
  const put = (record, name, text) => {
    mkdirSync(path.join(root, vault, record), { recursive: true });
    writeFileSync(path.join(root, vault, record, name), text);
    return path.join(root, vault, record, name);
  };

  before(async () => {
    root = tempDir('zrs-recordings-');
    relay = await startRelay({
      BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: BROKER_PASS, RDP_RECORDINGS_PATH: root,
    });
  });
  after(async () => {
    await relay?.stop();
    cleanupDir(root);
  });

  test('guards answer before anything is read', async () => {
    const cases = [
      { ticket: undefined, status: 401 },
      { ticket: signer.ticket(recordClaims({ vault_id: vault })), status: 403, text: 'observing relay sessions requires a vault-scoped ticket' },
      { ticket: vaultTicket(vault, { role: 'viewer' }), status: 403, text: 'observing relay sessions requires an admin role' },
      { ticket: vaultTicket(''), status: 400, text: 'ticket carries no vault_id' },
    ];
    for (const route of ['/v1/broker/rdp/recordings', `/v1/broker/rdp/recordings/${randomUUID()}/1.zrdprec`]) {
      for (const c of cases) {
        const r = await get(relay, route, c.ticket);
        assert.equal(r.status, c.status, `${route} ${c.text}`);
        if (c.text) assert.equal(r.text, c.text);
      }
    }
  });

  test('a vault without recordings lists as []; a vault_id that is no UUID is a 500', async () => {
    const empty = await get(relay, '/v1/broker/rdp/recordings', vaultTicket(randomUUID()));
    assert.deepEqual([empty.status, empty.type, empty.text], [200, 'application/json', '[]']);
    const bad = await get(relay, '/v1/broker/rdp/recordings', vaultTicket('not-a-uuid'));
    assert.deepEqual([bad.status, bad.text], [500, 'internal error']);
    await relay.waitForLog(/ERROR.*failed to list RDP recordings for vault not-a-uuid: vault_id is not a valid UUID/);
  });

  test('listing is newest first and keeps to the name rule', async () => {
    const a = randomUUID();
    const b = randomUUID();
    put(a, '99.zrdprec', 'abcde');
    put(b, '100.zrdprec', 'abcdefg');
    put(b, '0042.zrdprec', 'abc');
    put(b, '99999999999999999999.zrdprec', 'a');
    for (const skip of ['notes.txt', '.zrdprec', '12a.zrdprec', '1.ZRDPREC']) put(a, skip, 'x');
    writeFileSync(path.join(root, vault, '7.zrdprec'), 'not a record directory');
    // The vault given in upper case with braces is the same vault.
    const r = await get(relay, '/v1/broker/rdp/recordings', vaultTicket(`{${vault.toUpperCase()}}`));
    assert.equal(r.status, 200);
    const listed = JSON.parse(r.text).filter((m) => m.record_id === a || m.record_id === b);
    assert.deepEqual(listed, [
      { record_id: b, filename: '100.zrdprec', started_at_ms: 100, size_bytes: 7 },
      { record_id: a, filename: '99.zrdprec', started_at_ms: 99, size_bytes: 5 },
      { record_id: b, filename: '0042.zrdprec', started_at_ms: 42, size_bytes: 3 },
      { record_id: b, filename: '99999999999999999999.zrdprec', started_at_ms: 0, size_bytes: 1 },
    ]);
    assert.match(r.text, /^\[\{"record_id":"[^"]+","filename":"[^"]+","started_at_ms":\d+,"size_bytes":\d+\}/);
  });

  test('a file written independently downloads as its header and frames, PNGs exact', async () => {
    const record = randomUUID();
    const header = { version: 1, type: 'zembrask-rdp-rec', width: 1024, height: 768, timestamp: 1700000000, title: 'Brokered RDP — 127.0.0.1:3389' };
    const frames = [
      { t: 0.5, x: 0, y: 0, w: 1, h: 1, rgba: Buffer.from([255, 0, 0, 255]) },
      { t: 0.5, x: 64, y: 0, w: 64, h: 64, rgba: pixels(64, 64, 1) },
      { t: 12.0078125, x: 100, y: 200, w: 33, h: 17, rgba: pixels(33, 17, 9) },
    ];
    const text = writeRecording({ passphrase: BROKER_PASS, header, frames });
    put(record, '1700000000123.zrdprec', text);
    // The independent reader agrees with the independent writer.
    assert.equal(readRecording(text, BROKER_PASS).length, 4);

    const r = await get(relay, `/v1/broker/rdp/recordings/${record}/1700000000123.zrdprec`, vaultTicket(vault));
    assert.equal(r.status, 200, r.text);
    assert.equal(r.type, 'application/octet-stream');
    assert.ok(r.text.endsWith('\n'));
    const lines = r.text.slice(0, -1).split('\n');
    assert.equal(lines.length, 4);
    assert.equal(lines[0], JSON.stringify(header));
    frames.forEach((f, i) => {
      const arr = JSON.parse(lines[i + 1]);
      assert.deepEqual(arr.slice(0, 5), [f.t, f.x, f.y, f.w, f.h]);
      const px = framePixels(arr);
      assert.deepEqual([px.w, px.h], [f.w, f.h]);
      assert.ok(px.rgba.equals(f.rgba), `frame ${i} pixels`);
    });

    // CR LF line ends read the same.
    put(record, '1700000000124.zrdprec', text.replaceAll('\n', '\r\n'));
    const crlf = await get(relay, `/v1/broker/rdp/recordings/${record}/1700000000124.zrdprec`, vaultTicket(vault));
    assert.equal(crlf.text, r.text);

    // A file cut in the middle of its last line: everything before it, and a WARN.
    put(record, '1700000000125.zrdprec', text.slice(0, text.length - 40));
    const cut = await get(relay, `/v1/broker/rdp/recordings/${record}/1700000000125.zrdprec`, vaultTicket(vault));
    assert.equal(cut.status, 200);
    assert.equal(cut.text, lines.slice(0, 3).join('\n') + '\n');
    await relay.waitForLog(new RegExp(`WARN.*RDP recording ${vault}/${record}/1700000000125.zrdprec ends in an incomplete line: answered up to its last complete line \\(3 lines\\)`));
  });

  test('damaged, foreign and misplaced files answer 400 and log why; missing ones 404', async () => {
    const record = randomUUID();
    const header = { version: 1, type: 'zembrask-rdp-rec', width: 8, height: 8, timestamp: 1, title: 't' };
    const frames = [{ t: 1.0, x: 0, y: 0, w: 2, h: 2, rgba: pixels(2, 2, 3) }];
    const good = writeRecording({ passphrase: BROKER_PASS, header, frames });
    const goodLines = good.split('\n');
    const flipped = goodLines[2].slice(0, 30) + (goodLines[2][30] === 'A' ? 'B' : 'A') + goodLines[2].slice(31);
    put(record, '1.zrdprec', writeRecording({ passphrase: 'another passphrase', header, frames }));
    put(record, '2.zrdprec', [Buffer.from('short salt!!').toString('base64'), ...goodLines.slice(1)].join('\n'));
    put(record, '3.zrdprec', [goodLines[0], goodLines[1], flipped, ''].join('\n'));
    put(record, '4.zrdprec', '');
    const outside = path.join(root, 'outside');
    mkdirSync(outside, { recursive: true });
    writeFileSync(path.join(outside, '5.zrdprec'), good);
    symlinkSync(path.join(outside, '5.zrdprec'), path.join(root, vault, record, '5.zrdprec'));
    const linkedRecord = randomUUID();
    symlinkSync(outside, path.join(root, vault, linkedRecord));

    const DECRYPT = 'recording decryption failed — wrong RELAY_BROKER_CACHE_PASSPHRASE or corrupted file';
    const cases = [
      { r: record, f: '1.zrdprec', log: DECRYPT },
      { r: record, f: '2.zrdprec', log: 'recording salt has the wrong length' },
      { r: record, f: '3.zrdprec', log: DECRYPT },
      { r: record, f: '4.zrdprec', log: 'recording file is empty' },
      { r: record, f: '5.zrdprec', log: '5.zrdprec is a symbolic link, which is not followed' },
      { r: linkedRecord, f: '5.zrdprec', log: `${linkedRecord} is a symbolic link, which is not followed` },
      { r: record, f: '..%2F..%2Foutside%2F5.zrdprec', raw: '../../outside/5.zrdprec', log: 'invalid recording filename' },
      { r: record, f: '%2E%2E%2Fx.zrdprec', raw: '../x.zrdprec', log: 'invalid recording filename' },
      { r: record, f: '1.ZRDPREC', log: 'invalid recording filename' },
      { r: 'not-a-uuid', f: '1.zrdprec', log: 'record_id is not a valid UUID' },
      { r: '..%2F..%2Foutside', raw: '../../outside', f: '5.zrdprec', log: 'record_id is not a valid UUID' },
    ];
    for (const c of cases) {
      const res = await get(relay, `/v1/broker/rdp/recordings/${c.r}/${c.f}`, vaultTicket(vault));
      assert.deepEqual([res.status, res.text], [400, COULD_NOT_READ], `${c.r}/${c.f}`);
      const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      await relay.waitForLog(new RegExp(`ERROR.*failed to read RDP recording ${vault}/${esc(c.raw && c.r.includes('%') ? c.raw : c.r)}/${esc(c.raw && c.f.includes('%') ? c.raw : c.f)}: ${esc(c.log)}`));
    }
    for (const route of [`${record}/9.zrdprec`, `${randomUUID()}/1.zrdprec`]) {
      const res = await get(relay, `/v1/broker/rdp/recordings/${route}`, vaultTicket(vault));
      assert.deepEqual([res.status, res.text], [404, 'no such recording'], route);
      const other = await get(relay, `/v1/broker/rdp/recordings/${route}`, vaultTicket(randomUUID()));
      assert.equal(other.status, 404);
    }
    // Another vault's admin never reaches this vault's files.
    const foreign = await get(relay, `/v1/broker/rdp/recordings/${record}/1.zrdprec`, vaultTicket(randomUUID()));
    assert.deepEqual([foreign.status, foreign.text], [404, 'no such recording']);
  });

  test('same start time in two records lists both; a file of only its salt line downloads empty', async () => {
    const v = randomUUID();
    const r1 = randomUUID();
    const r2 = randomUUID();
    for (const r of [r1, r2]) {
      mkdirSync(path.join(root, v, r), { recursive: true });
      writeFileSync(path.join(root, v, r, '5000.zrdprec'), `${printableSalt().toString('base64')}\n`);
    }
    const res = await get(relay, '/v1/broker/rdp/recordings', vaultTicket(v));
    const list = JSON.parse(res.text);
    assert.equal(list.length, 2);
    assert.deepEqual(new Set(list.map((m) => m.record_id)), new Set([r1, r2]));
    const dl = await get(relay, `/v1/broker/rdp/recordings/${r1}/5000.zrdprec`, vaultTicket(v));
    assert.deepEqual([dl.status, dl.text], [200, '']);
  });
});

// Paints rectangles ({ x, y, w, h, rgba }) in order onto a desktop of w × h RGBA pixels.
function paint(w, h, rects) {
  const desk = Buffer.alloc(w * h * 4);
  for (const r of rects) {
    for (let row = 0; row < r.h; ++row) r.rgba.copy(desk, ((r.y + row) * w + r.x) * 4, row * r.w * 4, (row + 1) * r.w * 4);
  }
  return desk;
}

// A real brokered RDP session against freerdp-shadow-cli on Xvfb, its entry asking for a recording.
test('a recorded brokered RDP session writes a file the independent reader decrypts', { skip }, async () => {
  const root = tempDir('zrs-recordings-rdp-');
  const relay = await startRelay({
    BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: BROKER_PASS, RDP_RECORDINGS_PATH: root,
  });
  const shadow = await ShadowServer.start();
  try {
    shadow.setRootColour('#204060');
    const vault = randomUUID();
    const record = randomUUID();
    const ticket = (role) => signer.ticket(recordClaims({ vault_id: vault, record_id: record, role }));
    const provision = async (extra) => {
      const res = await fetch(`${relay.url}/v1/broker/rdp/provision`, {
        method: 'POST',
        headers: { authorization: `Bearer ${ticket('admin')}`, 'content-type': 'application/json' },
        body: JSON.stringify({
          record_id: record, target_host: '127.0.0.1', target_port: shadow.port, target_username: shadow.user,
          target_domain: shadow.domain, record_session: true, ...extra,
        }),
      });
      const text = await res.text();
      assert.equal(res.status, 200, text);
      return JSON.parse(text);
    };
    const { fingerprint } = await provision({});
    assert.deepEqual(await provision({ confirm_fingerprint: fingerprint, password: shadow.password }), { step: 'provisioned' });

    const openedAfter = Date.now();
    const s = await RdpSocket.open(relay, ticket('viewer'), { session_id: `rec-${process.pid}` });
    const ready = await s.waitJson('ready');
    const { width, height } = ready;
    await s.wait(() => s.batches().length > 0, 'the first frame batch');
    // The socket's screen, painted from every batch received so far, at a few points away from the pointer.
    const points = [[0, 0], [width - 1, 0], [0, height - 1], [width - 1, height - 1], [width >> 2, height >> 2]];
    const screen = () => paint(width, height, s.batches().flatMap((e) => e.batch).map((r) => ({ ...r, rgba: r.data })));
    const shows = (desk, rgb) => points.every(([x, y]) => {
      const i = (y * width + x) * 4;
      return [...desk.subarray(i, i + 4)].join() === [...rgb, 255].join();
    });
    const colour = [0x3c, 0x8a, 0x5e];
    shadow.setRootColour('#3c8a5e');
    await s.wait(() => shows(screen(), colour), 'the new colour all over the screen');
    await s.close();
    // The worker ends with the target connection, and its writer with it: the file is complete then.
    const end = Date.now() + 5000;
    while (shadow.connections() !== 0) {
      assert.ok(Date.now() < end, 'the target connection closes after the socket');
      await sleep(20);
    }
    const closedBefore = Date.now();

    const names = readdirSync(path.join(root, vault, record));
    assert.equal(names.length, 1, `one file per session: ${names}`);
    const [name] = names;
    assert.match(name, /^\d+\.zrdprec$/);
    const startedMs = Number(name.slice(0, -'.zrdprec'.length));
    assert.ok(startedMs >= openedAfter && startedMs <= closedBefore, `${startedMs} within the session`);
    const file = readFileSync(path.join(root, vault, record, name), 'utf8');

    // The raw file: a salt line, then nonce "." ciphertext lines, each ended by one line feed.
    assert.ok(file.endsWith('\n') && !file.includes('\r'));
    const raw = file.slice(0, -1).split('\n');
    assert.match(raw[0], /^[A-Za-z0-9+/]{22}==$/);
    for (const l of raw.slice(1)) assert.match(l, /^[A-Za-z0-9+/]{16}\.[A-Za-z0-9+/]+={0,2}$/);
    assert.equal(new Set(raw.slice(1).map((l) => l.slice(0, 16))).size, raw.length - 1, 'a fresh nonce per line');

    const plain = readRecording(file, BROKER_PASS);
    assert.equal(plain[0], JSON.stringify({
      version: 1, type: 'zembrask-rdp-rec', width, height, timestamp: Math.floor(startedMs / 1000),
      title: `Brokered RDP — 127.0.0.1:${shadow.port}`,
    }));
    const frames = plain.slice(1).map((l) => JSON.parse(l));
    const rects = frames.map((f) => {
      assert.equal(f.length, 6);
      const [t, x, y, w, h] = f;
      const px = framePixels(f);
      assert.deepEqual([px.w, px.h], [w, h], 'the PNG has the rectangle\'s size');
      assert.ok(x + w <= width && y + h <= height, 'inside the desktop');
      return { t, x, y, w, h, rgba: px.rgba };
    });
    rects.forEach((r, i) => assert.ok(r.t >= (rects[i - 1]?.t ?? 0), `frame ${i}: time does not go back`));

    // What the socket received is the recording's beginning, rectangle by rectangle, one time per batch (a
    // batch made while the socket closed may be in the file only).
    const sent = s.batches().map((e) => e.batch);
    const flat = sent.flat();
    assert.ok(rects.length >= flat.length, `${rects.length} recorded, ${flat.length} received`);
    let at = 0;
    for (const [bi, batch] of sent.entries()) {
      const t = rects[at].t;
      for (const r of batch) {
        const rec = rects[at++];
        assert.deepEqual([rec.x, rec.y, rec.w, rec.h], [r.x, r.y, r.w, r.h], `batch ${bi}`);
        assert.equal(rec.t, t, `batch ${bi}: one time for all its rectangles`);
        assert.ok(rec.rgba.equals(r.data), `batch ${bi}: the same pixels`);
      }
      if (at < rects.length) assert.notEqual(rects[at].t, t, `batch ${bi} ends where its time ends`);
    }

    // The recording replayed shows the new colour, as the screen the socket painted does, and before the
    // change it showed the old one.
    const desk = paint(width, height, rects);
    const seen = screen();
    for (const [x, y] of points) {
      const i = (y * width + x) * 4;
      assert.deepEqual([...desk.subarray(i, i + 4)], [...colour, 255], `pixel ${x},${y} of the replay`);
      assert.deepEqual([...desk.subarray(i, i + 4)], [...seen.subarray(i, i + 4)], `pixel ${x},${y} of the socket`);
    }
    assert.ok(shows(paint(width, height, rects.slice(0, sent[0].length)), [0x20, 0x40, 0x60]), 'the first batch, replayed');

    // The same file through the routes: listed for the vault's admin, downloaded as the same plaintext.
    const admin = vaultTicket(vault);
    const list = await get(relay, '/v1/broker/rdp/recordings', admin);
    assert.equal(list.status, 200, list.text);
    assert.deepEqual(JSON.parse(list.text), [
      { record_id: record, filename: name, started_at_ms: startedMs, size_bytes: Buffer.byteLength(file) },
    ]);
    const dl = await get(relay, `/v1/broker/rdp/recordings/${record}/${name}`, admin);
    assert.equal(dl.status, 200, dl.text);
    assert.equal(dl.text, `${plain.join('\n')}\n`);
  } finally {
    await shadow.stop();
    await relay.stop();
    cleanupDir(root);
  }
});
