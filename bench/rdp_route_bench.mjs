// Benchmarks of brokered RDP (a program, not a test): the relay on /v1/broker/rdp against a real
// freerdp-shadow-cli on Xvfb (NLA through a SAM file), all on loopback.
//
//   RELAY_BIN=build/zembrask-relay-server node bench/rdp_route_bench.mjs [concurrent|latency|backpressure|recording|all]
//
// concurrent    32 sessions at once: every one gets "ready" and frame batches; the relay's resident memory and
//               open descriptors (/proc/PID/status, /proc/PID/fd) idle, with the sessions up, and after they end
// latency       from an xsetroot change (the command started) to the first frame batch with the new colour on
//               the WebSocket, median of N: an upper bound of the time from the server's paint to the socket
// backpressure  one session whose browser stops reading while the screen keeps changing: the relay's memory
//               stays bounded, and once the browser reads again the latest screen arrives
// recording     the relay's CPU time for one session whose whole 1024x768 screen changes 10 times a second,
//               unrecorded and recorded, side by side (alternating windows of the same length)
import { readdirSync, readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { RdpSocket, ShadowServer, hasColour } from '../tests/integration/lib/rdp.mjs';
import { cleanupDir, startRelay, tempDir } from '../tests/integration/lib/relay.mjs';
import { makeSigner, recordClaims } from '../tests/integration/lib/tickets.mjs';
import { sleep, within } from '../tests/integration/lib/wait.mjs';

const SESSIONS = Number(process.env.RDP_BENCH_SESSIONS ?? 32);
const LATENCY_ROUNDS = Number(process.env.RDP_BENCH_ROUNDS ?? 30);
const CONCURRENT_ROUNDS = Number(process.env.RDP_BENCH_CONCURRENT_ROUNDS ?? 2);
// Extra environment for the relay, as JSON (for example to compare allocator settings).
const EXTRA_ENV = JSON.parse(process.env.RELAY_EXTRA_ENV ?? '{}');

function procFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
  const fds = readdirSync(`/proc/${pid}/fd`).length;
  const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
  return { rssMiB: rss / 1024, fds, threads };
}
const show = (f) => `RSS ${f.rssMiB.toFixed(1)} MiB, ${f.fds} descriptors, ${f.threads} threads`;

const colourOf = (i) => [(i * 37) % 200 + 20, (i * 91) % 200 + 20, (i * 53) % 200 + 20];
const hexOf = ([r, g, b]) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;

async function setup() {
  const signer = makeSigner();
  const cwd = tempDir('zrs-rdp-bench-');
  const relay = await startRelay({ BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'bench-pass', ...EXTRA_ENV },
    { cwd, ownSession: true });
  const shadow = await ShadowServer.start();
  const vault = randomUUID();
  const ticketFor = (record, role = 'viewer') => signer.ticket(recordClaims({ vault_id: vault, record_id: record, role, exp_ms: Date.now() + 3600000 }));
  const provision = async (record, recordSession) => {
    const body = { record_id: record, target_host: '127.0.0.1', target_port: shadow.port, target_username: shadow.user,
      target_domain: shadow.domain, record_session: recordSession };
    const post = async (b) => {
      const res = await fetch(`${relay.url}/v1/broker/rdp/provision`, {
        method: 'POST', headers: { authorization: `Bearer ${ticketFor(record, 'admin')}`, 'content-type': 'application/json' }, body: JSON.stringify(b),
      });
      const text = await res.text();
      if (res.status !== 200) throw new Error(`provisioning: ${res.status} ${text}`);
      return JSON.parse(text);
    };
    const { fingerprint } = await post(body);
    await post({ ...body, confirm_fingerprint: fingerprint, password: shadow.password });
  };
  const record = randomUUID();
  const recorded = randomUUID();
  await provision(record, false);
  await provision(recorded, true);
  let seq = 0;
  const open = (rec = record) => RdpSocket.open(relay, ticketFor(rec), { session_id: `bench-${++seq}` });
  return {
    relay, shadow, open, recorded,
    async stop() { await relay.stop(); await shadow.stop(); cleanupDir(cwd); },
  };
}

async function concurrent(env, round) {
  const { relay, shadow, open } = env;
  await sleep(500);
  const idle = procFigures(relay.child.pid);
  const t0 = performance.now();
  const sockets = await Promise.all(Array.from({ length: SESSIONS }, () => open()));
  await Promise.all(sockets.map((s) => s.waitJson('ready', 60000)));
  const allReady = performance.now() - t0;
  await Promise.all(sockets.map((s) => s.wait(() => s.batches().length > 0, 'a frame batch', 30000)));
  const colour = colourOf(100 + round);
  const from = sockets.map((s) => s.events.length);
  shadow.setRootColour(hexOf(colour));
  await Promise.all(sockets.map((s, i) => s.waitColour(colour, from[i], 30000)));
  const busy = procFigures(relay.child.pid);
  const targetConnections = shadow.connections();
  const closing = performance.now();
  await Promise.all(sockets.map((s) => s.close()));
  await within(5000, () => shadow.connections() === 0, 'every target connection closed');
  const freed = performance.now() - closing;
  await sleep(2000);
  const after = procFigures(relay.child.pid);
  console.log(`concurrent (round ${round}): ${SESSIONS} sessions, all "ready" in ${allReady.toFixed(0)} ms; every one saw frames and the new colour`);
  console.log(`  target connections with the sessions up: ${targetConnections}; all closed ${freed.toFixed(0)} ms after the sockets`);
  console.log(`  idle:        ${show(idle)}`);
  console.log(`  32 sessions: ${show(busy)}`);
  console.log(`  after:       ${show(after)}`);
}

async function latency(env) {
  const { shadow, open } = env;
  const s = await open();
  await s.waitJson('ready');
  await s.wait(() => s.batches().length > 0, 'a frame batch');
  const samples = [];
  for (let i = 0; i < LATENCY_ROUNDS; ++i) {
    const colour = colourOf(i + 1);
    await sleep(150);  // the previous change has settled
    const from = s.events.length;
    const t0 = performance.now();
    shadow.setRootColour(hexOf(colour));
    const e = await s.waitColour(colour, from, 10000);
    samples.push(e.at - t0);
  }
  await s.close();
  samples.sort((a, b) => a - b);
  const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
  console.log(`latency: xsetroot change to first frame batch with the colour, n=${samples.length}: median ${q(0.5).toFixed(1)} ms, `
    + `p90 ${q(0.9).toFixed(1)} ms, min ${samples[0].toFixed(1)} ms, max ${samples.at(-1).toFixed(1)} ms`);
}

async function backpressure(env) {
  const { relay, shadow, open } = env;
  const s = await open();
  await s.waitJson('ready');
  await s.wait(() => s.batches().length > 0, 'a frame batch');
  await sleep(500);
  const before = procFigures(relay.child.pid);
  s.ws.pause();  // the browser stops reading: TCP fills, then the relay's queue, then its budget
  const end = Date.now() + 8000;
  let i = 0;
  let peak = before.rssMiB;
  while (Date.now() < end) {
    shadow.setRootColour(hexOf(colourOf(++i)));
    await sleep(40);
    peak = Math.max(peak, procFigures(relay.child.pid).rssMiB);
  }
  const last = colourOf(i);
  const paused = procFigures(relay.child.pid);
  const from = s.events.length;
  s.ws.resume();
  const t0 = performance.now();
  await s.wait(() => s.events.slice(from).some((e) => e.batch && hasColour(e.batch, last)), 'the latest colour', 30000);
  const caughtUp = performance.now() - t0;
  const bytes = s.batches().slice(from).reduce((n, e) => n + e.batch.reduce((m, r) => m + r.data.length + 12, 3), 0);
  await s.close();
  console.log(`backpressure: ${i} screen changes in 8 s while the browser did not read`);
  console.log(`  before: ${show(before)}; peak RSS ${peak.toFixed(1)} MiB; at the end of the pause: ${show(paused)}`);
  console.log(`  after reading again: ${(bytes / 1048576).toFixed(1)} MiB of batches arrived (the server's backlog, drained `
    + `at the browser's pace); the latest screen came ${caughtUp.toFixed(0)} ms later`);
}

// The relay's user and system CPU time so far, in milliseconds (clock ticks of 10 ms).
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

async function recording(env) {
  const { relay, shadow, open, recorded } = env;
  const WINDOW_MS = 5000;
  const ROUNDS = Number(process.env.RDP_BENCH_RECORDING_ROUNDS ?? 3);
  let i = 0;
  const windowOf = async (record) => {
    const s = await open(record);
    await s.waitJson('ready');
    await s.wait(() => s.batches().length > 0, 'a frame batch');
    await sleep(500);
    const c0 = cpuMs(relay.child.pid);
    const end = Date.now() + WINDOW_MS;
    let changes = 0;
    while (Date.now() < end) {
      shadow.setRootColour(hexOf(colourOf(++i)));
      ++changes;
      await sleep(100);
    }
    const last = colourOf(i);
    await s.waitColour(last, 0, 10000);
    const used = cpuMs(relay.child.pid) - c0;
    await s.close();
    await sleep(500);
    return { used, changes };
  };
  const plain = [];
  const withRec = [];
  for (let r = 0; r < ROUNDS; ++r) {
    plain.push(await windowOf(undefined));
    withRec.push(await windowOf(recorded));
  }
  const sum = (xs) => xs.reduce((n, x) => n + x.used, 0);
  const a = sum(plain);
  const b = sum(withRec);
  console.log(`recording: ${ROUNDS} windows of ${WINDOW_MS / 1000} s each way, the whole screen changing 10 times a second`);
  console.log(`  relay CPU unrecorded: ${(a / (ROUNDS * WINDOW_MS / 1000)).toFixed(0)} ms per second of session (${plain.map((x) => x.used).join(', ')} ms)`);
  console.log(`  relay CPU recorded:   ${(b / (ROUNDS * WINDOW_MS / 1000)).toFixed(0)} ms per second of session (${withRec.map((x) => x.used).join(', ')} ms)`);
  console.log(`  recording adds ${(((b - a) / a) * 100).toFixed(1)} %`);
}

const what = process.argv[2] ?? 'all';
const env = await setup();
try {
  // More than once: memory the allocator keeps after the first round is reused by the next, a leak is not.
  if (what === 'concurrent' || what === 'all') for (let round = 1; round <= CONCURRENT_ROUNDS; ++round) await concurrent(env, round);
  if (what === 'latency' || what === 'all') await latency(env);
  if (what === 'backpressure' || what === 'all') await backpressure(env);
  if (what === 'recording' || what === 'all') await recording(env);
} finally {
  await env.stop();
}
