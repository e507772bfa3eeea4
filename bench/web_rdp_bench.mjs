// Benchmarks of the browser RDP path (a program, not a test), the real binary on loopback:
//
//   RELAY_BIN=build/zembrask-relay-server node bench/web_rdp_bench.mjs [MiB per run, default 128] [rounds, default 5]
//
// throughput  target -> browser after the handshake: a scripted TLS target (it answers the X.224 request with a
//             confirm, then streams) through the scripted agent and the relay's RDCleanPath proxy (TLS taken off
//             by the relay) to the test's RDCleanPath client; side by side with the agent tunnel's own figure:
//             the same agent and a plain TCP target streaming the same bytes to a /v1/bridge viewer. Runs
//             alternate; medians and the ratio are printed (target: at least 70%).
// latency     from the mint request to the first RDP byte forwarded to the target (the browser sends one byte
//             the moment the response arrives), less the target's own handshake time (X.224 request in to TLS
//             session up, measured at the target): the relay's own share, median of 30 (target: under 100 ms).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';

import { startAgent } from '../tests/integration/lib/agent.mjs';
import { CleanPathSocket, encodePdu, sha256hex, x224Request } from '../tests/integration/lib/rdcleanpath.mjs';
import { cleanupDir, startRelay, tempDir, TOKEN } from '../tests/integration/lib/relay.mjs';
import WebSocket from '../tests/integration/node_modules/ws/wrapper.mjs';
import { sleep } from '../tests/integration/lib/wait.mjs';

const MIB = Number(process.argv[2] ?? 128);
const ROUNDS = Number(process.argv[3] ?? 5);
const BYTES = MIB * 1024 * 1024;
process.env.RELAY_BIN ??= path.resolve(import.meta.dirname, '../build/zembrask-relay-server');
const CONFIRM = Buffer.from([3, 0, 0, 19, 0x0e, 0xd0, 0, 0, 0x12, 0x34, 0, 2, 0x1f, 8, 0, 2, 0, 0, 0]);
const CHUNK = Buffer.alloc(64 * 1024, 0x42);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dir = tempDir('zrs-webrdp-bench-');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-subj', '/CN=bench', '-days', '2', '-keyout', `${dir}/k`, '-out', `${dir}/c`], { stdio: 'ignore' });
const cert = { key: readFileSync(`${dir}/k`), cert: readFileSync(`${dir}/c`, 'utf8') };
const pin = sha256hex(Buffer.from(cert.cert.replace(/-----[^-]+-----/g, '').replace(/\s+/g, ''), 'base64'));

// Writes `n` bytes to a stream, respecting its back-pressure.
async function stream(sock, n) {
  let left = n;
  while (left > 0) {
    const piece = left >= CHUNK.length ? CHUNK : CHUNK.subarray(0, left);
    left -= piece.length;
    if (!sock.write(piece)) await new Promise((r) => sock.once('drain', r));
  }
}

// The TLS target: X.224 confirm, TLS, then on the first byte from the browser it streams `BYTES` (throughput)
// or just records the time (latency).
let onSecure = () => {};
let onFirstByte = () => {};
const targets = net.createServer((sock) => {
  sock.on('error', () => {});
  let got = 0;
  let xStart = 0;
  const onData = (d) => {
    if (got === 0) xStart = performance.now();
    got += d.length;
    if (got < 19) return;
    sock.off('data', onData);
    sock.write(CONFIRM);
    const t = new tls.TLSSocket(sock, { isServer: true, key: cert.key, cert: cert.cert });
    t.on('error', () => {});
    t.on('secure', () => onSecure(t, performance.now() - xStart));
    t.once('data', () => onFirstByte(t, performance.now()));
  };
  sock.on('data', onData);
});
await new Promise((r) => targets.listen(0, '127.0.0.1', r));
const tlsPort = targets.address().port;

// The plain target for the tunnel's own figure: streams at once.
const plain = net.createServer((sock) => { sock.on('error', () => {}); stream(sock, BYTES).then(() => sock.end()); });
await new Promise((r) => plain.listen(0, '127.0.0.1', r));
const plainPort = plain.address().port;

const relay = await startRelay();
const agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
// Until every pairing the agent was told of has been let go again (at most 10 s).
const idle = async () => {
  const count = (type) => agent.messages.filter((m) => m.type === type).length;
  for (let i = 0; i < 400 && count('viewer_left') < count('paired'); ++i) await sleep(25);
};

async function mint() {
  const res = await fetch(`${relay.url}/v1/web-rdp/session`, {
    method: 'POST', headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
    body: JSON.stringify({ id: agent.id, password: agent.password, expected_cert_sha256: pin, target_host: '127.0.0.1', target_port: tlsPort }),
  });
  return (await res.json()).token;
}

async function webRdpRun() {
  await idle();
  const token = await mint();
  const s = await CleanPathSocket.open(relay, token);
  onSecure = () => {};
  onFirstByte = (t) => { stream(t, BYTES).then(() => t.end()); };
  s.send(encodePdu({ destination: 'x', proxyAuth: token, x224: x224Request() }));
  await s.next();
  let have = 0;
  const t0 = performance.now();
  s.messages.length = 0;
  s.ws.removeAllListeners('message');
  const done = new Promise((resolve) => s.ws.on('message', (d) => { have += d.length; if (have >= BYTES) resolve(); }));
  s.send(Buffer.from([0x30]));
  await done;
  const secs = (performance.now() - t0) / 1000;
  s.ws.close();
  await s.waitClosed();
  return MIB / secs;
}

const pairings = []; // viewer_connect sent to "paired" received: the bridge's own pairing time
async function tunnelRun() {
  await idle();
  let asked = 0;
  const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { authorization: `Bearer ${TOKEN}` } });
  await new Promise((r) => ws.on('open', r));
  let have = 0;
  let t0 = 0;
  const done = new Promise((resolve) => ws.on('message', (d, isBinary) => {
    if (!isBinary) {
      if (JSON.parse(d.toString()).type === 'paired') {
        t0 = performance.now();
        pairings.push(t0 - asked);
        agent.openTarget(`127.0.0.1:${plainPort}`);
      }
      return;
    }
    have += d.length;
    if (have >= BYTES) resolve();
  }));
  asked = performance.now();
  ws.send(JSON.stringify({ type: 'viewer_connect', id: agent.id, password: agent.password }));
  await done;
  const secs = (performance.now() - t0) / 1000;
  ws.close();
  await new Promise((r) => ws.on('close', r));
  return MIB / secs;
}

// A /v1/bridge viewer pairs and leaves at once: the pairing's own time, for comparison.
async function tunnelPairingOnly() {
  await idle();
  const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { authorization: `Bearer ${TOKEN}` } });
  await new Promise((r) => ws.on('open', r));
  const paired = new Promise((resolve) => ws.on('message', (d, isBinary) => {
    if (!isBinary && JSON.parse(d.toString()).type === 'paired') resolve();
  }));
  const asked = performance.now();
  ws.send(JSON.stringify({ type: 'viewer_connect', id: agent.id, password: agent.password }));
  await paired;
  pairings.push(performance.now() - asked);
  ws.close();
  await new Promise((r) => ws.on('close', r));
}

async function latencyRun() {
  await idle();
  let handshake = 0;
  let first = 0;
  onSecure = (_t, ms) => { handshake = ms; };
  const arrived = new Promise((resolve) => { onFirstByte = (_t, at) => { first = at; resolve(); }; });
  const t0 = performance.now();
  const token = await mint();
  const minted = performance.now();
  const s = await CleanPathSocket.open(relay, token);
  const opened = performance.now();
  let x224At = 0;
  const xWait = new Promise((r) => { const prev = onSecure; onSecure = (t, ms) => { x224At = performance.now() - ms; prev(t, ms); r(); }; });
  s.send(encodePdu({ destination: 'x', proxyAuth: token, x224: x224Request() }));
  await s.next();
  const responded = performance.now();
  s.send(Buffer.from([0x30]));
  await arrived;
  await xWait;
  s.ws.close();
  await s.waitClosed();
  return {
    total: first - t0, handshake, own: first - t0 - handshake, mint: minted - t0, upgrade: opened - minted,
    pairing: x224At - opened, response: responded - (x224At + handshake), forward: first - responded,
  };
}

try {
  const web = [];
  const tunnel = [];
  for (let i = 0; i < ROUNDS; ++i) {
    tunnel.push(await tunnelRun());
    web.push(await webRdpRun());
  }
  const w = median(web);
  const t = median(tunnel);
  console.log(`throughput target->browser, ${MIB} MiB x ${ROUNDS}: web-rdp ${w.toFixed(0)} MiB/s, agent tunnel ${t.toFixed(0)} MiB/s, ratio ${(100 * w / t).toFixed(0)}%`);
  console.log(`  web-rdp runs ${web.map((x) => x.toFixed(0)).join(' ')}; tunnel runs ${tunnel.map((x) => x.toFixed(0)).join(' ')}`);
  const lat = [];
  for (let i = 0; i < 30; ++i) {
    lat.push(await latencyRun());
    if (i % 3 === 0) await tunnelPairingOnly();
  }
  const pick = (k) => median(lat.map((x) => x[k])).toFixed(1);
  console.log(`  medians: mint ${pick('mint')} ms, upgrade ${pick('upgrade')} ms, request to X.224 at the target (pairing: one Argon2id hash) ${pick('pairing')} ms, TLS up to response received ${pick('response')} ms, first byte forwarded ${pick('forward')} ms`);
  console.log(`  a /v1/bridge viewer's own pairing (viewer_connect to "paired"), median of ${pairings.length}: ${median(pairings).toFixed(1)} ms`);
  console.log(`mint to first RDP byte at the target, median of 30: ${pick('total')} ms, of which the target's handshake ${pick('handshake')} ms; the relay's own share ${pick('own')} ms (max ${Math.max(...lat.map((x) => x.own)).toFixed(1)} ms)`);
} finally {
  agent.ws.terminate();
  await relay.stop();
  targets.close();
  plain.close();
  cleanupDir(dir);
}
