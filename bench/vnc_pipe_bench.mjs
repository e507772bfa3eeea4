// Benchmarks of the brokered VNC pipe (a program, not a test), all on loopback.
//
//   RELAY_BIN=build/zembrask-relay-server node bench/vnc_pipe_bench.mjs [throughput|idle|all]
//
// throughput  bytes per second browser->target and target->browser, side by side in one run: through the
//             relay's /v1/broker/vnc, through websockify (the usual WebSocket-to-TCP bridge, as
//             `websockify 127.0.0.1:P 127.0.0.1:Q`), through a plain user-space TCP forwarder (bench_tcp_forwarder:
//             one thread per direction, 64 KiB reads; FORWARDER_BIN, by default beside RELAY_BIN's build), and over
//             a plain loopback TCP connection with no bridge at all. The same client program and the same TCP
//             peer serve all of them; the rounds alternate (VNC_BENCH_ROUNDS transfers of VNC_BENCH_MIB MiB
//             each), and each figure is the median with its spread, each ratio the median of the rounds' own.
//             The CPU per byte of the relay, the forwarder and websockify (its connection processes included).
// idle        200 pipes (VNC_BENCH_PIPES) held open after an RFB-sized exchange: the relay's resident memory
//             (/proc/PID/status) before and with them, and the cost per pipe.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { cleanupDir, freePort, RELAY_BIN, startRelay, tempDir } from '../tests/integration/lib/relay.mjs';
import { makeSigner, recordClaims } from '../tests/integration/lib/tickets.mjs';
import { listening, sleep } from '../tests/integration/lib/wait.mjs';

const MIB = Number(process.env.VNC_BENCH_MIB ?? 512);
const ROUNDS = Number(process.env.VNC_BENCH_ROUNDS ?? 5);
const PIPES = Number(process.env.VNC_BENCH_PIPES ?? 200);
// Extra environment for the relay, as JSON (for example to compare allocator settings).
const EXTRA_ENV = JSON.parse(process.env.RELAY_EXTRA_ENV ?? '{}');
const CHUNK = 64 * 1024;  // the client's message size browser->target; the peer's write size target->browser
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const FORWARDER_BIN = process.env.FORWARDER_BIN ?? path.resolve(path.dirname(RELAY_BIN), 'bench/bench_tcp_forwarder');
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// The TCP peer (the "VNC server"): sends the RFB banner, then per connection either swallows everything
// (mode "sink": reports the byte count at the end) or writes `total` bytes as fast as it may ("source").
class Peer {
  constructor() {
    this.next = null;  // { mode, total, done(bytes, ms) } for the next connection
    this.received = 0;  // bytes that reached connections without a plan
    this.server = net.createServer((sock) => this.serve(sock));
  }
  async start() {
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.port = this.server.address().port;
    return this;
  }
  expect(plan) { this.next = plan; }
  serve(sock) {
    sock.on('error', () => {});
    sock.setNoDelay(true);
    sock.write('RFB 003.008\n');
    const plan = this.next;
    this.next = null;
    if (!plan) {  // idle pipes and probes: count what arrives
      sock.on('data', (d) => { this.received += d.length; });
      return;
    }
    if (plan.mode === 'sink') {
      let got = 0;
      let t0 = 0;
      sock.on('data', (d) => {
        if (got === 0) t0 = performance.now();
        got += d.length;
        if (got >= plan.total) plan.done(got, performance.now() - t0);
      });
      return;
    }
    const block = Buffer.alloc(CHUNK, 0x42);
    let sent = 0;
    plan.start = () => {
      const pump = () => {
        while (sent < plan.total) {
          sent += block.length;
          if (!sock.write(block)) { sock.once('drain', pump); return; }
        }
      };
      pump();
    };
    plan.ready?.();
  }
  stop() { return new Promise((r) => this.server.close(r)); }
}

// A client connection of one kind: "relay" and "websockify" are WebSockets, "tcp" a plain socket. Resolves
// { send(buf), onData(fn), close(), banner } once the 12-byte banner has arrived.
async function openClient(kind, where) {
  if (kind === 'tcp') {
    const sock = net.connect({ host: '127.0.0.1', port: where.port });
    sock.setNoDelay(true);
    let handler = null;
    let banner = Buffer.alloc(0);
    await new Promise((resolve) => {
      sock.on('data', (d) => {
        if (banner.length < 12) {
          banner = Buffer.concat([banner, d]);
          if (banner.length >= 12) {
            resolve();
            if (banner.length > 12 && handler) handler(banner.length - 12);
          }
          return;
        }
        handler?.(d.length);
      });
    });
    return {
      send: (buf) => sock.write(buf),
      drained: () => new Promise((r) => (sock.writableNeedDrain ? sock.once('drain', r) : r())),
      onData: (fn) => { handler = fn; },
      close: () => sock.destroy(),
    };
  }
  return openRawWebSocket(where);
}

// A WebSocket client kept as thin as the plain TCP one, so the figures compare the bridges and not the
// clients: the handshake by hand, then pre-built masked frames written to the socket as they are, and a
// frame parser that only counts payload bytes (no message objects).
async function openRawWebSocket(where) {
  const url = new URL(where.url);
  const sock = net.connect({ host: url.hostname, port: Number(url.port) });
  sock.setNoDelay(true);
  const key = Buffer.from(Array.from({ length: 16 }, (_, i) => i * 7)).toString('base64');
  const lines = [`GET ${url.pathname}${url.search} HTTP/1.1`, `Host: ${url.host}`, 'Upgrade: websocket', 'Connection: Upgrade',
    `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13'];
  if (where.protocols.length) lines.push(`Sec-WebSocket-Protocol: ${where.protocols.join(', ')}`);
  sock.write(`${lines.join('\r\n')}\r\n\r\n`);
  let handler = null;
  let pending = Buffer.alloc(0);  // unparsed bytes: the answer's head, then frame headers
  let skip = 0;                   // payload bytes of the current frame still to come
  let banner = 0;
  let headDone = false;
  let resolveBanner;
  const bannerSeen = new Promise((r) => { resolveBanner = r; });
  const payload = (n) => {
    if (banner < 12) {
      const b = Math.min(n, 12 - banner);
      banner += b;
      n -= b;
      if (banner >= 12) resolveBanner();
    }
    if (n > 0) handler?.(n);
  };
  sock.on('data', (d) => {
    let buf = pending.length ? Buffer.concat([pending, d]) : d;
    pending = Buffer.alloc(0);
    if (!headDone) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) { pending = buf; return; }
      if (!buf.subarray(0, 12).toString().includes('101')) throw new Error(`upgrade refused: ${buf.subarray(0, end)}`);
      headDone = true;
      buf = buf.subarray(end + 4);
    }
    let i = 0;
    while (i < buf.length) {
      if (skip > 0) {
        const n = Math.min(skip, buf.length - i);
        skip -= n;
        i += n;
        payload(n);
        continue;
      }
      if (buf.length - i < 2) break;
      let len = buf[i + 1] & 0x7f;
      let h = 2;
      if (len === 126) { if (buf.length - i < 4) break; len = buf.readUInt16BE(i + 2); h = 4; }
      else if (len === 127) { if (buf.length - i < 10) break; len = Number(buf.readBigUInt64BE(i + 2)); h = 10; }
      i += h;
      skip = len;
    }
    if (i < buf.length) pending = Buffer.from(buf.subarray(i));
  });
  sock.on('error', () => {});
  await bannerSeen;
  // One binary frame of CHUNK bytes, masked once with a fixed key (the payload is the same every time).
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  const frameOf = (buf) => {
    // The shortest length form, as the protocol requires.
    let head;
    if (buf.length < 126) {
      head = Buffer.from([0x82, 0x80 | buf.length]);
    } else if (buf.length < 65536) {
      head = Buffer.from([0x82, 0x80 | 126, 0, 0]);
      head.writeUInt16BE(buf.length, 2);
    } else {
      head = Buffer.from([0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 0]);
      head.writeBigUInt64BE(BigInt(buf.length), 2);
    }
    const body = Buffer.alloc(buf.length);
    for (let k = 0; k < buf.length; ++k) body[k] = buf[k] ^ mask[k & 3];
    return Buffer.concat([head, mask, body]);
  };
  let lastIn = null;
  let lastOut = null;
  return {
    send: (buf) => {
      if (buf !== lastIn) { lastIn = buf; lastOut = frameOf(buf); }
      sock.write(lastOut);
    },
    drained: () => new Promise((r) => (sock.writableNeedDrain ? sock.once('drain', r) : r())),
    onData: (fn) => { handler = fn; },
    close: () => sock.destroy(),
  };
}

// Bytes per second of one transfer of `total` bytes in one direction.
// CPU seconds (user + system) the process has used so far.
// With the children it has waited for (websockify serves each connection in a process of its own).
function cpuSeconds(pid) {
  if (!pid) return 0;
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])) / 100;
}
const cpu = { pids: {}, used: {} };

async function transfer(kind, where, peer, direction, total) {
  const c0 = cpuSeconds(cpu.pids[kind]);
  const rate = await transferOnce(where.kind ?? kind, where, peer, direction, total);
  await sleep(100);  // a websockify connection process is reaped, and counted
  const k = `${kind} ${direction}`;
  cpu.used[k] = (cpu.used[k] ?? 0) + (cpuSeconds(cpu.pids[kind]) - c0);
  return rate;
}

async function transferOnce(kind, where, peer, direction, total) {
  if (direction === 'up') {
    const done = new Promise((resolve) => peer.expect({ mode: 'sink', total, done: (got, ms) => resolve({ got, ms }) }));
    const c = await openClient(kind, where);
    const block = Buffer.alloc(CHUNK, 0x24);
    const t0 = performance.now();
    for (let sent = 0; sent < total; sent += CHUNK) {
      c.send(block);
      await c.drained();
    }
    await done;
    const ms = performance.now() - t0;
    c.close();
    return total / (ms / 1000);
  }
  let plan;
  const ready = new Promise((resolve) => { plan = { mode: 'source', total, ready: resolve }; });
  peer.expect(plan);
  const c = await openClient(kind, where);
  await ready;
  let got = 0;
  const finished = new Promise((resolve) => c.onData((n) => { got += n; if (got >= total) resolve(); }));
  const t0 = performance.now();
  plan.start();
  await finished;
  const ms = performance.now() - t0;
  c.close();
  return total / (ms / 1000);
}

async function setup() {
  const signer = makeSigner();
  const cwd = tempDir('zrs-vnc-bench-');
  const relay = await startRelay({ BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'bench-pass', ...EXTRA_ENV },
    { cwd, ownSession: true });
  const peer = await new Peer().start();
  const record = randomUUID();
  const ticket = (role) => signer.ticket(recordClaims({ record_id: record, role, exp_ms: Date.now() + 3600000 }));
  const res = await fetch(`${relay.url}/v1/broker/vnc/provision`, {
    method: 'POST', headers: { authorization: `Bearer ${ticket('admin')}`, 'content-type': 'application/json' },
    body: JSON.stringify([record, '127.0.0.1', peer.port]),
  });
  if (res.status !== 200) throw new Error(`provisioning: ${res.status} ${await res.text()}`);
  const view = ticket('viewer');
  const where = { url: `${relay.wsUrl}/v1/broker/vnc?session_id=bench`, protocols: [`zembrask.ticket.${view}`, 'zembrask'] };
  return { relay, peer, where, cwd };
}

async function startWebsockify(targetPort) {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    const child = spawn('websockify', [`127.0.0.1:${port}`, `127.0.0.1:${targetPort}`], { stdio: 'ignore', detached: true });
    for (let i = 0; i < 100; ++i) {
      if (await listening(port)) return { child, url: `ws://127.0.0.1:${port}/`, protocols: [] };
      if (child.exitCode !== null) break;
      await sleep(50);
    }
    child.kill('SIGKILL');
  }
  throw new Error('websockify did not start');
}

async function startForwarder(targetPort) {
  if (!existsSync(FORWARDER_BIN)) throw new Error(`${FORWARDER_BIN} is missing: ninja -C build bench_tcp_forwarder`);
  const port = await freePort();
  const child = spawn(FORWARDER_BIN, [String(port), String(targetPort)], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.stdout.once('data', resolve);
  });
  return { child, port };
}

function spread(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
}

async function throughput() {
  const { relay, peer, where, cwd } = await setup();
  const wsfy = await startWebsockify(peer.port);
  const fwd = await startForwarder(peer.port);
  const total = MIB * 1024 * 1024;
  cpu.pids = { relay: relay.child.pid, websockify: wsfy.child.pid, forwarder: fwd.child.pid };
  const kinds = {
    relay: where,
    websockify: { url: wsfy.url, protocols: wsfy.protocols },
    forwarder: { kind: 'tcp', port: fwd.port },
    tcp: { port: peer.port },
  };
  const figures = {};
  try {
    for (const direction of ['up', 'down']) {
      for (const kind of Object.keys(kinds)) figures[`${kind} ${direction}`] = [];
      // Interleaved rounds, the order turning each round, so a change in the machine's load touches every
      // kind alike.
      const order = Object.entries(kinds);
      for (let round = 0; round < ROUNDS; ++round) {
        for (const [kind, w] of order) figures[`${kind} ${direction}`].push(await transfer(kind, w, peer, direction, total));
        order.push(order.shift());
      }
    }
  } finally {
    wsfy.child.kill('SIGTERM');
    fwd.child.kill('SIGTERM');
    await relay.stop();
    await peer.stop();
    cleanupDir(cwd);
  }
  const MiB = 1024 * 1024;
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`throughput, ${MIB} MiB per transfer, ${ROUNDS} alternating rounds (MiB/s: median [min-max]), load average ${load}:`);
  for (const direction of ['up', 'down']) {
    const name = direction === 'up' ? 'browser->target' : 'target->browser';
    const line = Object.keys(kinds).map((kind) => {
      const st = spread(figures[`${kind} ${direction}`].map((x) => x / MiB));
      return `${kind} ${st.median.toFixed(0)} [${st.min.toFixed(0)}-${st.max.toFixed(0)}]`;
    }).join('   ');
    console.log(`  ${name}: ${line}`);
    const ratio = (a, b) => spread(figures[`${a} ${direction}`].map((x, i) => x / figures[`${b} ${direction}`][i]));
    const fmtRatio = (st) => `${st.median.toFixed(2)}x [${st.min.toFixed(2)}-${st.max.toFixed(2)}]`;
    console.log(`    relay/forwarder ${fmtRatio(ratio('relay', 'forwarder'))}   relay/websockify ${fmtRatio(ratio('relay', 'websockify'))}`
      + `   relay/direct TCP ${fmtRatio(ratio('relay', 'tcp'))}`);
    const perGiB = (kind) => cpu.used[`${kind} ${direction}`] / (ROUNDS * MIB / 1024);
    console.log(`    CPU s per GiB: relay ${perGiB('relay').toFixed(2)}   forwarder ${perGiB('forwarder').toFixed(2)}`
      + `   websockify ${perGiB('websockify').toFixed(2)}   relay/websockify ${(perGiB('relay') / perGiB('websockify')).toFixed(2)}x`);
  }
}

async function idle() {
  const { relay, peer, where, cwd } = await setup();
  const pid = relay.child.pid;
  const open = async () => {
    const c = await openClient('relay', where);
    // An RFB-sized exchange: the client's version and a security choice, as a viewer's first messages.
    c.send(Buffer.from('RFB 003.008\n'));
    c.send(Buffer.from([2]));
    return c;
  };
  try {
    // Warm up the relay's allocator and connection paths, then let it settle.
    const warm = [];
    for (let i = 0; i < 20; ++i) warm.push(await open());
    for (const c of warm) c.close();
    await sleep(1000);
    const before = rssKiB(pid);
    const pipes = [];
    for (let i = 0; i < PIPES; ++i) pipes.push(await open());
    await sleep(1500);
    const during = rssKiB(pid);
    // Every pipe must still be open: one more byte through each reaches the peer.
    const before2 = peer.received;
    for (const c of pipes) c.send(Buffer.from([0]));
    for (let i = 0; i < 100 && peer.received - before2 < PIPES; ++i) await sleep(20);
    if (peer.received - before2 < PIPES) throw new Error(`only ${peer.received - before2} of ${PIPES} pipes still open`);
    for (const c of pipes) c.close();
    await sleep(1500);
    const afterwards = rssKiB(pid);
    console.log(`idle pipes: ${PIPES} open, relay RSS ${(before / 1024).toFixed(1)} MiB before, ${(during / 1024).toFixed(1)} MiB with them,`
      + ` ${(afterwards / 1024).toFixed(1)} MiB after; ${((during - before) / PIPES).toFixed(1)} KiB per pipe`);
  } finally {
    await relay.stop();
    await peer.stop();
    cleanupDir(cwd);
  }
}

const what = process.argv[2] ?? 'all';
if (what === 'throughput' || what === 'all') await throughput();
if (what === 'idle' || what === 'all') await idle();
process.exit(0);
