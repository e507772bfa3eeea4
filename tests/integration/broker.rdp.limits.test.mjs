// Brokered RDP against hostile peers, with what the relay holds read from /proc: a target that stops reading
// once the session is live (a proxy between the relay and freerdp-shadow-cli that freezes), a page that floods
// the session with huge or many input messages, and a burst of certificate probes to a target that accepts
// and never answers, beside other routes' work. One relay and one shadow server serve the whole file; the
// proxy either forwards to the shadow server, stays silent (accepts and never answers), or freezes.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { missing } from './lib/needs.mjs';
import { descriptorCount, rssMiB, threadCount } from './lib/proc.mjs';
import { RdpSocket, SHADOW_PROGRAMS, ShadowServer } from './lib/rdp.mjs';
import { SANITIZED_RELAY, startRelay } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { sleep, within } from './lib/wait.mjs';

const skip = missing(SHADOW_PROGRAMS, 'no RDP server to connect to');

const signer = makeSigner();
const VAULT = randomUUID();
const RECORD = randomUUID();
const INPUT_FLOODED = 'more input arrived than the relay holds while the remote desktop connects — session closed';
const PROVISIONING_BUSY = 'the relay is running as many RDP provisioning checks as it can — try again later';
const MAX_CHECKS = 32;

let seq = 0;
const newId = () => `limits-${process.pid}-${++seq}`;
const viewer = () => signer.ticket(recordClaims({ vault_id: VAULT, record_id: RECORD, role: 'viewer' }));
const admin = (record) => signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role: 'admin' }));

async function post(relay, route, ticket, body) {
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST', headers: { authorization: `Bearer ${ticket}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

// The highest resident memory seen while `work` runs, sampled every 10 ms.
async function peakRss(pid, work) {
  let peak = rssMiB(pid);
  const timer = setInterval(() => { try { peak = Math.max(peak, rssMiB(pid)); } catch { /* gone */ } }, 10);
  try { await work(); } finally { clearInterval(timer); }
  return Math.max(peak, rssMiB(pid));
}

// Forwards each connection to `upstream()`, or, while `silent`, accepts and never answers; freeze() stops
// both directions of every live connection (nothing more is read from the relay, nothing passed to it).
class Proxy {
  constructor() {
    this.silent = false;
    this.pairs = new Set();
    this.server = net.createServer((client) => {
      client.on('error', () => {});
      if (this.silent) { this.pairs.add({ client }); client.pause(); return; }
      const up = net.connect({ host: '127.0.0.1', port: this.upstream });
      up.on('error', () => {});
      const pair = { client, up };
      this.pairs.add(pair);
      client.pipe(up);
      up.pipe(client);
      const gone = () => { client.destroy(); up.destroy(); this.pairs.delete(pair); };
      client.on('close', gone);
      up.on('close', gone);
    });
  }
  async listen(upstream) {
    this.upstream = upstream;
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.port = this.server.address().port;
  }
  freeze() {
    for (const { client, up } of this.pairs) {
      if (!up) continue;
      client.unpipe(up);
      up.unpipe(client);
      client.pause();
      up.pause();
    }
  }
  dropAll() {
    for (const { client, up } of this.pairs) { client.destroy(); up?.destroy(); }
    this.pairs.clear();
  }
  async stop() {
    this.dropAll();
    await new Promise((r) => this.server.close(r));
  }
}

// A listener that accepts and never answers (nor reads).
async function silentListener() {
  const held = new Set();
  const server = net.createServer((s) => { s.on('error', () => {}); s.pause(); held.add(s); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    stop: async () => { for (const s of held) s.destroy(); await new Promise((r) => server.close(r)); },
  };
}

// Sends `messages` without letting more than 4 MiB wait in the page's own buffer; gives up when the relay has
// read nothing for `stallMs` (it paused reading) or the socket closed. Returns how many went out.
async function pour(s, messages, { stallMs = 3000, deadlineMs = 20000 } = {}) {
  const start = Date.now();
  let sent = 0;
  let lastProgress = Date.now();
  let lastBuffered = 0;
  while (sent < messages.length && s.closeCode === undefined && Date.now() - start < deadlineMs) {
    const buffered = s.ws.bufferedAmount;
    if (buffered < lastBuffered || buffered === 0) lastProgress = Date.now();
    lastBuffered = buffered;
    if (buffered < 4 << 20) {
      const end = Math.min(messages.length, sent + 2000);
      for (; sent < end; ++sent) s.ws.send(messages[sent]);
    } else if (Date.now() - lastProgress > stallMs) {
      break;
    }
    await sleep(5);
  }
  return sent;
}

let relay;
let shadow;
const proxy = new Proxy();
const figures = [];
const note = (line) => { figures.push(line); console.log(`# ${line}`); };

before(async () => {
  if (skip) return;
  shadow = await ShadowServer.start();
  await proxy.listen(shadow.port);
  relay = await startRelay({ BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' });
  // The record reaches the shadow server through the proxy.
  const body = { record_id: RECORD, target_host: '127.0.0.1', target_port: proxy.port, target_username: shadow.user,
    target_domain: shadow.domain };
  const phase1 = await post(relay, '/v1/broker/rdp/provision', admin(RECORD), body);
  assert.equal(phase1.status, 200, phase1.text);
  const { fingerprint } = JSON.parse(phase1.text);
  const phase2 = await post(relay, '/v1/broker/rdp/provision', admin(RECORD),
    { ...body, confirm_fingerprint: fingerprint, password: shadow.password });
  assert.equal(phase2.status, 200, phase2.text);
});
after(async () => {
  if (skip) return;
  await proxy.stop();
  await relay?.stop();
  await shadow?.stop();
  if (figures.length) console.log(`# figures:\n# ${figures.join('\n# ')}`);
});

// Threads and memory settle after a session (its worker ends, malloc_trim): the baseline a test compares to.
async function settled() {
  await sleep(500);
  return { threads: threadCount(relay.child.pid), rss: rssMiB(relay.child.pid), fds: descriptorCount(relay.child.pid) };
}

async function liveSession() {
  proxy.silent = false;
  const s = await RdpSocket.open(relay, viewer(), { session_id: newId(), width: 1024, height: 768 });
  await s.waitJson('ready', 20000);
  return s;
}

describe('a target that stops reading once the session is live', { skip }, () => {
  // A page's end reaches the relay when it resets its connection. One that only closes it does not while
  // its own send buffer is full: the relay has paused reading it (the input is held up by the target), so
  // its FIN waits behind the unread bytes and the relay sees a page that is still there. That session is
  // freed by the stream's write limit (20 s without progress) instead.
  const ends = [
    { how: 'the page resets its connection', end: (s) => s.ws._socket.resetAndDestroy(), withinMs: 10000 },
    // Under the sanitizers the worker writes the queued input several times slower: the limit's 20 s come
    // after more of it.
    { how: 'the page closes behind its own full buffer', end: (s) => s.ws.terminate(), withinMs: SANITIZED_RELAY ? 90000 : 40000 },
  ];
  for (const { how, end, withinMs } of ends) {
    test(`${how}: the session's thread and memory are freed`, async () => {
      // The first session of a process may leave what it set up once; the baseline is taken after one.
      const before = threadCount(relay.child.pid);
      const warm = await liveSession();
      warm.ws.terminate();
      await within(10000, () => threadCount(relay.child.pid) <= before, 'the first session\'s worker ends');
      const base = await settled();
      const s = await liveSession();
      proxy.freeze();
      // Input the worker must write: every move is a PDU of its own, so FreeRDP's write blocks once the
      // frozen proxy's buffers are full.
      const moves = Array.from({ length: 400000 }, (_, i) => JSON.stringify({ type: 'mouseMove', x: i % 1000, y: (i >> 3) % 700 }));
      const sent = await pour(s, moves, { stallMs: 3000, deadlineMs: 20000 });
      const held = { threads: threadCount(relay.child.pid), rss: rssMiB(relay.child.pid) };
      note(`${how}: ${sent} moves sent; relay holds +${held.threads - base.threads} threads, +${(held.rss - base.rss).toFixed(1)} MiB`);
      end(s);
      const start = Date.now();
      let freedMs;
      try {
        freedMs = await within(withinMs, () => threadCount(relay.child.pid) <= base.threads, 'the session worker\'s thread ends');
      } finally {
        note(`${how}: threads +${threadCount(relay.child.pid) - base.threads}, RSS +${(rssMiB(relay.child.pid) - base.rss).toFixed(1)} MiB ${Date.now() - start} ms after the page's end`);
        proxy.dropAll();  // lets a worker that was not freed go, for the tests that follow
      }
      note(`${how}: worker thread freed ${freedMs} ms after the page's end`);
      if (!SANITIZED_RELAY) {
        await within(10000, () => rssMiB(relay.child.pid) < base.rss + 32, 'the session\'s memory is given back');
      }
      // The relay still serves RDP pages.
      const again = await liveSession();
      again.ws.terminate();
    });
  }
});

describe('input sized by the relay, not the page', { skip }, () => {
  test('huge texts are refused unparsed, and connecting sessions cost what the limits table says', async () => {
    const silent = proxy;
    silent.silent = true;
    const base = await settled();
    const sockets = [];
    for (let i = 0; i < 8; ++i) sockets.push(await RdpSocket.open(relay, viewer(), { session_id: newId() }));
    await within(10000, () => silent.pairs.size >= 8, 'eight sessions connecting');
    await sleep(500);
    const threads = (threadCount(relay.child.pid) - base.threads) / 8;
    const fds = (descriptorCount(relay.child.pid) - base.fds) / 8;
    note(`a connecting session holds ${threads.toFixed(2)} threads and ${fds.toFixed(2)} descriptors`);
    assert.ok(threads <= 64, `threads per connecting session: ${threads}`);

    // Four 16 MiB mouse moves at once, each padded with a member that would be ignored.
    const head = '{"type":"mouseMove","x":1,"y":2,"pad":"';
    const huge = head + 'p'.repeat((16 << 20) - head.length - 2) + '"}';
    const rssBefore = rssMiB(relay.child.pid);
    const peak = await peakRss(relay.child.pid, async () => {
      for (const s of sockets.slice(0, 4)) s.ws.send(huge);
      await within(30000, () => sockets.every((s) => s.ws.bufferedAmount === 0), 'the relay reads the huge texts');
      await sleep(1000);
    });
    note(`four 16 MiB input texts: peak RSS +${(peak - rssBefore).toFixed(0)} MiB`);
    // The readers hold each message and the copy they queue (2 x 64 MiB at most); one parsed text alone
    // would cost some 260 MiB.
    if (!SANITIZED_RELAY) assert.ok(peak - rssBefore < 200, `peak growth ${peak - rssBefore} MiB`);
    for (const s of sockets) assert.equal(s.closeCode, undefined, 'an ignored text ends nothing');
    assert.deepEqual(sockets.flatMap((s) => s.jsons()), []);
    for (const s of sockets) s.ws.terminate();
    await within(15000, () => threadCount(relay.child.pid) <= base.threads, 'connecting workers end with their sockets');
  });

  test('a flood while connecting is charged what it costs: "error", then the socket is closed', async () => {
    proxy.silent = true;
    const base = await settled();
    const s = await RdpSocket.open(relay, viewer(), { session_id: newId() });
    const moves = Array.from({ length: 120000 }, (_, i) => JSON.stringify({ type: 'mouseMove', x: i % 1000, y: 7 }));
    const peak = await peakRss(relay.child.pid, async () => {
      await pour(s, moves, { stallMs: 3000, deadlineMs: 15000 });
      // The sanitized relay reads the flood several times slower before its bound is passed.
      await s.waitJson('error', SANITIZED_RELAY ? 40000 : 10000);
      await s.waitClosed(10000);
    });
    note(`flood while connecting: peak RSS +${(peak - base.rss).toFixed(1)} MiB; closed with ${s.closeCode}`);
    assert.equal(s.jsons().at(-1).message, INPUT_FLOODED);
    if (!SANITIZED_RELAY) assert.ok(peak - base.rss < 48, `peak growth ${peak - base.rss} MiB`);
    await within(15000, () => threadCount(relay.child.pid) <= base.threads, 'its worker ends');
  });

  test('a burst of maximal pastes on a live session slows the page and loses nothing', async () => {
    const base = await settled();
    const s = await liveSession();
    const paste = JSON.stringify({ type: 'paste', text: 'x'.repeat(16384) });
    const peak = await peakRss(relay.child.pid, async () => {
      for (let i = 0; i < 40; ++i) s.send(paste);
      // The input after the burst reaches the server, so everything before it was taken.
      s.send({ type: 'mouseMove', x: 321, y: 123 });
      await within(30000, () => {
        const at = shadow.mouseLocation();
        return at.x === 321 && at.y === 123;
      }, 'the move after the burst reaches the server');
    });
    note(`40 maximal pastes on a live session: peak RSS +${(peak - base.rss).toFixed(1)} MiB`);
    assert.equal(s.closeCode, undefined, 'the session goes on');
    assert.deepEqual(s.jsons().filter((j) => j.type === 'error'), []);
    if (!SANITIZED_RELAY) assert.ok(peak - base.rss < 96, `peak growth ${peak - base.rss} MiB`);
    s.ws.terminate();
    await within(15000, () => threadCount(relay.child.pid) <= base.threads, 'its worker ends');
  });
});

describe('provisioning checks off the shared blocking pool', { skip }, () => {
  test('70 probes to a silent target: a bounded few run, the rest are refused, other routes go on', async () => {
    const silent = await silentListener();
    // A VNC "target" that answers at once with something that is not RFB.
    const quick = net.createServer((c) => { c.on('error', () => {}); c.end('SSH-2.0-X\r\n'); });
    await new Promise((r) => quick.listen(0, '127.0.0.1', r));
    try {
      const base = await settled();
      const started = Date.now();
      const probes = Array.from({ length: 70 }, () => {
        const rec = randomUUID();
        return post(relay, '/v1/broker/rdp/provision', admin(rec),
          { record_id: rec, target_host: '127.0.0.1', target_port: silent.port, target_username: 'u' })
          .then((r) => ({ ...r, ms: Date.now() - started }));
      });
      await sleep(1500);
      const during = threadCount(relay.child.pid);
      // Other routes' work, each of which needs the blocking pool.
      const timed = async (what, work) => {
        const t0 = Date.now();
        const r = await work();
        const ms = Date.now() - t0;
        note(`beside 70 probes: ${what} answered ${r.status} in ${ms} ms`);
        return { ...r, ms };
      };
      const vncRec = randomUUID();
      const vnc = await timed('VNC provisioning', () => post(relay, '/v1/broker/vnc/provision', admin(vncRec),
        { record_id: vncRec, target_host: '127.0.0.1', target_port: quick.address().port }));
      const list = await timed('recording list', async () => {
        const res = await fetch(`${relay.url}/v1/broker/rdp/recordings`, {
          headers: { authorization: `Bearer ${signer.ticket(recordClaims({ vault_id: VAULT, scope: 'vault', role: 'admin' }))}` },
        });
        return { status: res.status, text: await res.text() };
      });
      const revoke = await timed('share-link revocation', () => post(relay, '/v1/broker/share-links/revoke',
        signer.ticket(recordClaims({ vault_id: VAULT, jti: randomUUID() }))));
      assert.equal(vnc.status, 400, vnc.text);
      assert.equal(list.status, 200, list.text);
      assert.equal(revoke.status, 204, revoke.text);
      for (const r of [vnc, list, revoke]) assert.ok(r.ms < 5000, `answered in ${r.ms} ms`);
      note(`70 probes: relay threads +${during - base.threads} while they wait`);
      assert.ok(during - base.threads <= MAX_CHECKS + 8, `threads held: ${during - base.threads}`);

      const answers = await Promise.all(probes);
      const busy = answers.filter((a) => a.status === 500);
      const timedOut = answers.filter((a) => a.status === 400);
      note(`70 probes: ${busy.length} refused (slowest ${Math.max(0, ...busy.map((a) => a.ms))} ms), ${timedOut.length} ran to their limit`);
      assert.equal(busy.length, 70 - MAX_CHECKS);
      for (const a of busy) {
        assert.equal(a.text, `probe task failed: ${PROVISIONING_BUSY}`);
        assert.ok(a.ms < 5000, `refused at once, not after ${a.ms} ms`);
      }
      assert.equal(timedOut.length, MAX_CHECKS);
      for (const a of timedOut) assert.match(a.text, /^could not reach target: .*timed out/);
      await within(15000, () => threadCount(relay.child.pid) <= base.threads, 'the probes\' threads end');
    } finally {
      await silent.stop();
      await new Promise((r) => quick.close(r));
    }
  });
});
