// The /v1/bridge rendezvous against the real binary: bearer check, first messages, registration, pairing,
// what each side sees when the other goes, the frame limits, the failure limit, and stable IDs.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import { startRelay, TOKEN } from './lib/relay.mjs';
import { sleep } from './lib/wait.mjs';

const EM = '\u2014';
const TOO_MANY = `too many failed attempts ${EM} ask the host to regenerate its password`;
const ALREADY = `host already has an active viewer ${EM} only one connection at a time is supported`;
const BAD_FIRST = 'first message must be host_register or viewer_connect';
const VIEWER_LEFT = '{"type":"viewer_left"}';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });

// A WebSocket peer whose events are read in order: text, binary, ping and the close (with its code:
// 1005 for a close frame without a code, 1006 for a connection dropped without one).
class Peer {
  constructor(ws) {
    this.ws = ws;
    this.events = [];
    this.waiters = [];
    ws.on('message', (data, isBinary) => this.push(isBinary ? { kind: 'binary', data: Buffer.from(data) } : { kind: 'text', data: data.toString() }));
    ws.on('ping', () => this.push({ kind: 'ping' }));
    ws.on('close', (code) => this.push({ kind: 'close', code }));
    ws.on('error', () => {});
  }
  push(e) {
    this.events.push(e);
    for (const w of this.waiters.splice(0)) w();
  }
  // The next event other than pings.
  async next(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = this.events.findIndex((e) => e.kind !== 'ping');
      if (i >= 0) return this.events.splice(i, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no event in time');
      await new Promise((resolve) => { const t = setTimeout(resolve, left); this.waiters.push(() => { clearTimeout(t); resolve(); }); });
    }
  }
  async json(timeoutMs) {
    const e = await this.next(timeoutMs);
    assert.equal(e.kind, 'text', `expected a text message, got ${JSON.stringify(e)}`);
    return JSON.parse(e.data);
  }
  async text(timeoutMs) {
    const e = await this.next(timeoutMs);
    assert.equal(e.kind, 'text', `expected a text message, got ${JSON.stringify(e)}`);
    return e.data;
  }
  async closeCode(timeoutMs) {
    const e = await this.next(timeoutMs);
    assert.equal(e.kind, 'close', `expected the close, got ${JSON.stringify(e).slice(0, 200)}`);
    return e.code;
  }
  // Nothing but pings arrives for a while.
  async quiet(ms = 300) {
    await sleep(ms);
    assert.deepEqual(this.events.filter((e) => e.kind !== 'ping'), []);
  }
  send(obj) { this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); }
  close() { this.ws.close(); }
}

function open({ auth = `Bearer ${TOKEN}` } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: auth === null ? {} : { Authorization: auth } });
    const peer = new Peer(ws);
    ws.on('open', () => resolve(peer));
    ws.on('unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
}

async function host(fields = {}) {
  const peer = await open();
  peer.send({ type: 'host_register', ...fields });
  const msg = await peer.json();
  assert.equal(msg.type, 'registered');
  peer.id = msg.id;
  peer.password = msg.password;
  return peer;
}

async function viewer(h, password = h.password) {
  const peer = await open();
  peer.send({ type: 'viewer_connect', id: h.id, password });
  return peer;
}

async function pairedViewer(h) {
  const v = await viewer(h);
  assert.equal(await h.text(), '{"type":"paired"}');
  assert.equal(await v.text(), '{"type":"paired"}');
  return v;
}

// The raw upgrade exchange, up to the end of the response head (and the body of a refusal).
function upgrade(authLine) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(relay.port, '127.0.0.1');
    let data = Buffer.alloc(0);
    const done = () => { sock.destroy(); resolve(data.toString('latin1')); };
    const timer = setTimeout(done, 3000);
    sock.on('data', (d) => {
      data = Buffer.concat([data, d]);
      const s = data.toString('latin1');
      if (s.startsWith('HTTP/1.1 101') && s.includes('\r\n\r\n')) { clearTimeout(timer); done(); }
      if (s.startsWith('HTTP/1.1 401') && s.endsWith('invalid or missing bearer token')) { clearTimeout(timer); done(); }
    });
    sock.on('error', reject);
    sock.write(Buffer.concat([
      Buffer.from('GET /v1/bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n' +
        'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n'),
      authLine === null ? Buffer.alloc(0) : Buffer.concat([Buffer.from('Authorization: '), Buffer.from(authLine, 'utf8'), Buffer.from('\r\n')]),
      Buffer.from('\r\n'),
    ]));
  });
}

describe('bearer check', () => {
  const cases = [
    ['the token after "Bearer "', `Bearer ${TOKEN}`, true],
    ['"Bearer " twice', `Bearer Bearer ${TOKEN}`, true],
    ['the bare token', TOKEN, true],
    ['blanks and a tab around the token', `Bearer  \t${TOKEN}  `, true],
    ['a lower-case "bearer "', `bearer ${TOKEN}`, false],
    ['a byte above 0x7E', `Bearer ${TOKEN}\u00e9`, false],
    ['a wrong token of the same length', `Bearer ${TOKEN.slice(0, -1)}X`, false],
    ['the token with one more character', `Bearer ${TOKEN}0`, false],
    ['a prefix of the token', `Bearer ${TOKEN.slice(0, 5)}`, false],
    ['an empty value', '', false],
    ['no header', null, false],
  ];
  for (const [name, auth, ok] of cases) {
    test(`${ok ? 'accepts' : 'refuses'} ${name}`, async () => {
      const res = await upgrade(auth);
      if (ok) {
        assert.match(res, /^HTTP\/1\.1 101 /);
      } else {
        assert.match(res, /^HTTP\/1\.1 401 /);
        assert.match(res, /content-type: text\/plain; charset=utf-8/i);
        assert.ok(res.endsWith('\r\n\r\ninvalid or missing bearer token'), res);
      }
    });
  }
});

describe('first message', () => {
  const refused = [
    ['text that is not JSON', 'hello'],
    ['an unknown type', '{"type":"host_hello"}'],
    ['a kick without a password', '{"type":"host_kick_viewer","id":"123456789"}'],
    ['a viewer without an ID', '{"type":"viewer_connect","password":"x"}'],
    ['a field given twice', '{"type":"viewer_connect","id":"1","id":"2","password":"x"}'],
    ['a field of the wrong type', '{"type":"viewer_connect","id":123456789,"password":"x"}'],
    ['a registration with a numeric password', '{"type":"host_register","password":42}'],
    ['an array form with a missing field', '["viewer_connect","123456789"]'],
  ];
  for (const [name, text] of refused) {
    test(`${name} gets the error and the connection drops`, async () => {
      const p = await open();
      p.send(text);
      assert.deepEqual(await p.json(), { type: 'error', message: BAD_FIRST });
      assert.equal(await p.closeCode(), 1006);
    });
  }

  test('the array form registers a host, with "type" taken from the first element', async () => {
    const p = await open();
    p.send('["host_register","246813579","array-pw"]');
    assert.deepEqual(await p.json(), { type: 'registered', id: '246813579', password: 'array-pw' });
    p.close();
  });

  test('"type" may stand anywhere in the object and unknown fields are ignored', async () => {
    const p = await open();
    p.send('{"password":"pw-x","extra":[1,2],"type":"host_register","id":null}');
    const msg = await p.json();
    assert.equal(msg.password, 'pw-x');
    assert.match(msg.id, /^\d{9}$/);
    p.close();
  });

  for (const [name, act] of [
    ['a binary frame', (p) => p.ws.send(Buffer.from('{"type":"host_register"}'))],
    ['a ping', (p) => p.ws.ping()],
  ]) {
    test(`${name} gets a close frame without a code`, async () => {
      const p = await open();
      act(p);
      assert.equal(await p.closeCode(), 1005);
    });
  }
});

describe('registration', () => {
  test('a host without ID or password gets a generated 9-digit ID and 6-digit password, fields in order', async () => {
    const p = await open();
    p.send({ type: 'host_register' });
    const raw = await p.text();
    assert.match(raw, /^\{"type":"registered","id":"\d{9}","password":"\d{6}"\}$/);
    p.close();
  });

  const generated = [
    ['8 digits', '12345678'],
    ['10 digits', '1234567890'],
    ['a letter', '12345678a'],
    ['a blank', '1234 6789'],
    ['nine non-ASCII digits', '\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669'],
  ];
  for (const [name, id] of generated) {
    test(`an ID with ${name} is replaced by a generated one`, async () => {
      const h = await host({ id });
      assert.match(h.id, /^\d{9}$/);
      assert.notEqual(h.id, id);
      h.close();
    });
  }

  test('the ID 000000000 is kept, an empty password is replaced and a given one is kept', async () => {
    const a = await host({ id: '000000000', password: '' });
    assert.equal(a.id, '000000000');
    assert.match(a.password, /^\d{6}$/);
    const b = await host({ password: 'Own Password ' });
    assert.equal(b.password, 'Own Password ');
    a.close();
    b.close();
  });
});

describe('pairing', () => {
  test('messages at a pairing come in order, then frames flow both ways', async () => {
    const h = await host();
    const v = await viewer(h);
    // The host hears of the viewer first; the viewer's own "paired" comes after the attach.
    assert.equal(await h.text(), '{"type":"paired"}');
    assert.equal(await v.text(), '{"type":"paired"}');
    h.send('from host');
    h.ws.send(Buffer.from([0, 1, 2, 255]));
    assert.equal(await v.text(), 'from host');
    assert.deepEqual((await v.next()).data, Buffer.from([0, 1, 2, 255]));
    v.send('from viewer');
    v.ws.send(Buffer.from('bytes'));
    assert.equal(await h.text(), 'from viewer');
    assert.equal((await h.next()).data.toString(), 'bytes');
    v.close();
    assert.equal(await h.text(), VIEWER_LEFT);
    h.close();
  });

  test('refusals: unknown ID, wrong password, a second viewer', async () => {
    const nobody = await open();
    nobody.send({ type: 'viewer_connect', id: '999999998', password: 'x' });
    assert.deepEqual(await nobody.json(), { type: 'error', message: 'no host is registered under that ID' });
    assert.equal(await nobody.closeCode(), 1006);

    const h = await host();
    const wrong = await viewer(h, `${h.password}x`);
    assert.deepEqual(await wrong.json(), { type: 'error', message: 'incorrect password' });

    const v = await pairedViewer(h);
    const second = await viewer(h);
    assert.deepEqual(await second.json(), { type: 'error', message: ALREADY });
    assert.equal(await second.closeCode(), 1006);
    v.close();
    h.close();
  });

  test('five wrong passwords, then the right one is refused for too many attempts', async () => {
    const h = await host({ password: 'Secret' });
    // Case and a trailing blank matter.
    for (const pw of ['secret', 'Secret ', 'SECRET', 'x', '']) {
      const v = await viewer(h, pw);
      assert.deepEqual(await v.json(), { type: 'error', message: 'incorrect password' });
    }
    const right = await viewer(h, 'Secret');
    assert.deepEqual(await right.json(), { type: 'error', message: TOO_MANY });
    const kick = await open();
    kick.send({ type: 'host_kick_viewer', id: h.id, password: 'Secret' });
    assert.deepEqual(await kick.json(), { type: 'error', message: TOO_MANY });
    // A new registration starts again at 0.
    h.close();
    const again = await host({ id: h.id, password: 'Secret' });
    const v = await pairedViewer(again);
    v.close();
    again.close();
  });

  test('a viewer whose socket fails right after pairing leaves the host free', async () => {
    const h = await host();
    const v = await viewer(h);
    assert.equal(await h.text(), '{"type":"paired"}');
    v.ws.terminate();
    assert.equal(await h.text(), VIEWER_LEFT);
    const next = await pairedViewer(h);
    next.close();
    h.close();
  });
});

describe('ends and kicks', () => {
  test('a kick detaches the viewer: it gets a close frame, the host "viewer_left" twice, the kicker a close', async () => {
    const h = await host();
    const v = await pairedViewer(h);
    const kick = await open();
    kick.send({ type: 'host_kick_viewer', id: h.id, password: h.password });
    assert.equal(await kick.closeCode(), 1005);
    assert.equal(await v.closeCode(), 1005);
    assert.equal(await h.text(), VIEWER_LEFT);
    assert.equal(await h.text(), VIEWER_LEFT);
    // The slot is free again.
    const next = await pairedViewer(h);
    next.close();
    h.close();
  });

  test('a kick with no viewer still makes the host hear "viewer_left" once', async () => {
    const h = await host();
    const kick = await open();
    kick.send({ type: 'host_kick_viewer', id: h.id, password: h.password });
    assert.equal(await kick.closeCode(), 1005);
    assert.equal(await h.text(), VIEWER_LEFT);
    await h.quiet();
    h.close();
  });

  test('a refused kick gets the refusal text', async () => {
    const h = await host();
    const kick = await open();
    kick.send({ type: 'host_kick_viewer', id: h.id, password: 'nope' });
    assert.deepEqual(await kick.json(), { type: 'error', message: 'incorrect password' });
    h.close();
  });

  test('when the host goes, its viewer gets a close frame and the ID is free', async () => {
    const h = await host();
    const v = await pairedViewer(h);
    h.ws.terminate();
    assert.equal(await v.closeCode(), 1005);
    const late = await viewer(h);
    assert.deepEqual(await late.json(), { type: 'error', message: 'no host is registered under that ID' });
  });
});

describe('limits', () => {
  test('host to viewer: 4096-byte texts pass, longer ones and the 501st are dropped, binary is unlimited', async () => {
    const h = await host();
    const v = await pairedViewer(h);
    const expected = [];
    h.send('a'.repeat(4096)); expected.push('a'.repeat(4096));
    h.send('b'.repeat(4097));  // dropped, and not counted
    for (let i = 2; i < 500; i++) { h.send(`m${i}`); expected.push(`m${i}`); }
    h.send('last'); expected.push('last');  // the 500th
    h.send('over');  // the 501st
    const big = Buffer.alloc(3 * 1024 * 1024, 7);
    h.ws.send(big);
    for (let i = 0; i < 1000; i++) h.ws.send(Buffer.from([i & 255]));
    for (const want of expected) assert.equal(await v.text(), want);
    const first = await v.next();
    assert.equal(first.kind, 'binary');
    assert.equal(first.data.length, big.length);
    for (let i = 0; i < 1000; i++) assert.deepEqual((await v.next()).data, Buffer.from([i & 255]));
    await v.quiet(200);

    // A new attach lets 500 more through.
    v.close();
    assert.equal(await h.text(), VIEWER_LEFT);
    const v2 = await pairedViewer(h);
    for (let i = 0; i < 500; i++) h.send(`n${i}`);
    h.send('dropped');
    h.ws.send(Buffer.from('end'));
    for (let i = 0; i < 500; i++) assert.equal(await v2.text(), `n${i}`);
    assert.equal((await v2.next()).data.toString(), 'end');
    v2.close();
    h.close();
  });

  test('viewer to host: the same limits per viewer connection', async () => {
    const h = await host();
    const v = await pairedViewer(h);
    v.send('x'.repeat(4097));
    for (let i = 0; i < 500; i++) v.send(`t${i}`);
    v.send('over');
    v.ws.send(Buffer.alloc(2 * 1024 * 1024, 1));
    for (let i = 0; i < 500; i++) assert.equal(await h.text(), `t${i}`);
    assert.equal((await h.next()).data.length, 2 * 1024 * 1024);
    v.close();
    assert.equal(await h.text(), VIEWER_LEFT);
    h.close();
  });
});

describe('stable IDs', () => {
  test('a second host under the same stable ID takes over, and the first one ending leaves it alone', async () => {
    const id = '424242424';
    const first = await host({ id, password: 'one' });
    const second = await host({ id, password: 'two' });
    // The first registration's password no longer works; pairings reach the second host.
    const old = await viewer(second, 'one');
    assert.deepEqual(await old.json(), { type: 'error', message: 'incorrect password' });
    const v = await viewer(second, 'two');
    assert.equal(await second.text(), '{"type":"paired"}');
    assert.equal(await v.text(), '{"type":"paired"}');
    await first.quiet(100);

    // The replaced host goes: the newer registration and its viewer slot stay as they are.
    first.ws.terminate();
    await sleep(200);
    const another = await viewer(second, 'two');
    assert.deepEqual(await another.json(), { type: 'error', message: ALREADY });
    v.close();
    assert.equal(await second.text(), VIEWER_LEFT);
    const v2 = await pairedViewer(second);
    v2.close();
    second.close();
  });

  test('a viewer of the replaced host ending does not free the newer host\'s viewer slot', async () => {
    const id = '535353535';
    const first = await host({ id, password: 'pw' });
    const oldViewer = await pairedViewer(first);
    const second = await host({ id, password: 'pw' });
    const newViewer = await pairedViewer(second);
    oldViewer.close();
    assert.equal(await first.text(), VIEWER_LEFT);
    await sleep(100);
    const third = await viewer(second, 'pw');
    assert.deepEqual(await third.json(), { type: 'error', message: ALREADY });
    newViewer.close();
    first.close();
    second.close();
  });
});
