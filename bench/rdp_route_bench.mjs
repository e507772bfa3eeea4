// Benchmarks of brokered RDP (a program, not a test): the relay on /v1/broker/rdp against a real
// freerdp-shadow-cli on Xvfb (NLA through a SAM file), all on loopback.
//
//   RELAY_BIN=build/zembrask-relay-server node bench/rdp_route_bench.mjs [concurrent|latency|backpressure|recording|xfreerdp|all]
//
// concurrent    32 sessions at once: every one gets "ready" and frame batches; the relay's resident memory and
//               open descriptors (/proc/PID/status, /proc/PID/fd) idle, with the sessions up, and after they end
// latency       from an xsetroot change (the command started) to the first frame batch with the new colour on
//               the WebSocket, median of N: an upper bound of the time from the server's paint to the socket
// backpressure  one session whose browser stops reading while the screen keeps changing: the relay's memory
//               stays bounded, and once the browser reads again the latest screen arrives
// recording     the relay's CPU time for one session whose whole 1024x768 screen changes 10 times a second,
//               unrecorded and recorded, side by side (alternating windows of the same length)
// xfreerdp      one session through the relay against FreeRDP's own X11 client (xfreerdp, under an Xvfb of
//               its own) with the relay's settings, alternating windows of the same length on the same busy
//               desktop (the whole screen redrawn with noise 20 times a second): CPU of the relay and of
//               xfreerdp from /proc, their ratio as median and spread, and the memory and threads a session
//               adds to the relay against xfreerdp's own, and what the RDP server sent each (the same frames
//               when they match). RDP_BENCH_PERF=<file> records one more window of each (not counted) with
//               perf record -g, the relay's into that file and xfreerdp's into <file>.xfreerdp
//               (RDP_BENCH_PERF_DWARF=1: DWARF call graphs, for libraries built without frame pointers).
import { execFile, execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { RdpSocket, ShadowServer, hasColour, startXvfb } from '../tests/integration/lib/rdp.mjs';
import { rssKiB, stopChild, threadCount } from '../tests/integration/lib/proc.mjs';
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

// Bytes the RDP server has sent on its connections so far (the kernel's count, from ss).
function sentBytes(port) {
  const out = execFileSync('ss', ['-tinH', 'state', 'established', `( sport = :${port} )`], { encoding: 'utf8' });
  return [...out.matchAll(/bytes_sent:(\d+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
}

// perf record of process `pid` into `file` until the returned function is awaited (none without a file).
function recordPerf(file, pid) {
  if (!file) return async () => {};
  const graph = process.env.RDP_BENCH_PERF_DWARF ? ['--call-graph', 'dwarf,16384'] : ['-g'];
  const perf = spawn('perf', ['record', ...graph, '-q', '-o', file, '-p', String(pid)], { stdio: 'ignore' });
  return async () => {
    perf.kill('SIGINT');
    await new Promise((resolve) => perf.once('exit', resolve));
  };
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

// A 256x256 bitmap of noise (X bitmap format), which xsetroot tiles over the whole screen.
function noiseXbm(file, seed) {
  let x = Math.imul(seed, 2654435761) >>> 0;
  const bytes = [];
  for (let i = 0; i < 256 * 256 / 8; ++i) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes.push(`0x${(x >>> 24).toString(16).padStart(2, '0')}`);
  }
  const lines = [];
  for (let i = 0; i < bytes.length; i += 12) lines.push(`   ${bytes.slice(i, i + 12).join(', ')}`);
  writeFileSync(file, `#define n_width 256\n#define n_height 256\nstatic unsigned char n_bits[] = {\n${lines.join(',\n')}};\n`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function vsXfreerdp(env) {
  const { relay, shadow, open } = env;
  const ROUNDS = Number(process.env.RDP_BENCH_XF_ROUNDS ?? 5);
  const WINDOW_MS = Number(process.env.RDP_BENCH_XF_WINDOW_MS ?? 5000);
  const WARM_MS = 2000;
  const RATE = 20;
  const dir = tempDir('zrs-rdp-busy-');
  const bitmaps = [0, 1, 2, 3].map((i) => {
    const file = path.join(dir, `noise${i}.xbm`);
    noiseXbm(file, i + 1);
    return file;
  });
  // The busy desktop: the root window redrawn with another noise bitmap in other colours, RATE times a second.
  let painting = true;
  const painter = (async () => {
    for (let i = 0; painting; ++i) {
      const args = ['-bitmap', bitmaps[i % 4], '-fg', hexOf(colourOf(i)), '-bg', hexOf(colourOf(i + 7))];
      const t = Date.now();
      const failed = await new Promise((resolve) => execFile('xsetroot', args, { env: { PATH: process.env.PATH, DISPLAY: shadow.display } }, resolve));
      if (failed) throw new Error(`xsetroot: ${failed.message}`);
      await sleep(Math.max(0, 1000 / RATE - (Date.now() - t)));
    }
  })();
  const own = await startXvfb();
  const pid = relay.child.pid;

  // Samples the process's memory and threads while `ms` pass; the peaks.
  const watch = async (p, ms) => {
    let rss = 0;
    let threads = 0;
    const end = Date.now() + ms;
    while (Date.now() < end) {
      rss = Math.max(rss, rssKiB(p));
      threads = Math.max(threads, threadCount(p));
      await sleep(200);
    }
    return { rss, threads };
  };

  const relayWindow = async (perfFile) => {
    await within(30000, () => shadow.connections() === 0, 'the previous connection to the server ends');
    await sleep(500);
    const idle = { rss: rssKiB(pid), threads: threadCount(pid) };
    const s = await open();
    await s.waitJson('ready', 30000);
    await s.wait(() => s.batches().length > 0, 'a frame batch', 30000);
    let bytes = 0;
    s.ws.on('message', (d) => { bytes += d.length; });
    const drain = setInterval(() => { s.events.length = 0; }, 100);
    await sleep(WARM_MS);
    const stopPerf = recordPerf(perfFile, pid);
    const b0 = bytes;
    const s0 = sentBytes(shadow.port);
    const c0 = cpuMs(pid);
    const peak = await watch(pid, WINDOW_MS);
    const cpu = cpuMs(pid) - c0;
    const rdp = sentBytes(shadow.port) - s0;
    const carried = bytes - b0;
    await stopPerf();
    clearInterval(drain);
    await s.close();
    return { cpu, rdpMiB: rdp / 1048576, mib: carried / 1048576, rss: peak.rss - idle.rss, threads: peak.threads - idle.threads };
  };

  const xfWindow = async (perfFile) => {
    // The window before may still be closing its connection, which would hide this one in the count.
    await within(30000, () => shadow.connections() === 0, 'the previous connection to the server ends');
    const home = tempDir('zrs-xfreerdp-');
    const before = shadow.connections();
    const child = spawn('xfreerdp', [`/v:127.0.0.1:${shadow.port}`, `/u:${shadow.user}`, `/p:${shadow.password}`,
      `/d:${shadow.domain}`, '/cert:ignore', '/sec:nla', '/bpp:32', '-compression', '-clipboard', '/gdi:sw',
      '/size:1024x768'], { env: { PATH: process.env.PATH, HOME: home, DISPLAY: own.display }, stdio: 'ignore' });
    try {
      await within(30000, () => shadow.connections() > before || child.exitCode !== null, 'xfreerdp connects');
      if (child.exitCode !== null) throw new Error(`xfreerdp exited (${child.exitCode})`);
      await sleep(WARM_MS);
      const stopPerf = recordPerf(perfFile, child.pid);
      const s0 = sentBytes(shadow.port);
      const c0 = cpuMs(child.pid);
      const peak = await watch(child.pid, WINDOW_MS);
      const cpu = cpuMs(child.pid) - c0;
      const rdp = sentBytes(shadow.port) - s0;
      await stopPerf();
      if (child.exitCode !== null) throw new Error(`xfreerdp exited (${child.exitCode})`);
      return { cpu, rdpMiB: rdp / 1048576, rss: peak.rss, threads: peak.threads };
    } finally {
      await stopChild(child);
      cleanupDir(home);
    }
  };

  const relayRuns = [];
  const xfRuns = [];
  try {
    for (let r = 0; r < ROUNDS; ++r) {
      if (r % 2 === 0) {
        relayRuns.push(await relayWindow());
        xfRuns.push(await xfWindow());
      } else {
        xfRuns.push(await xfWindow());
        relayRuns.push(await relayWindow());
      }
      const a = relayRuns.at(-1);
      const b = xfRuns.at(-1);
      console.log(`  round ${r + 1}: relay ${a.cpu} ms CPU for ${a.rdpMiB.toFixed(0)} MiB of RDP (${a.mib.toFixed(0)} MiB of batches), `
        + `xfreerdp ${b.cpu} ms CPU for ${b.rdpMiB.toFixed(0)} MiB of RDP: ${(a.cpu / b.cpu).toFixed(2)}x`);
    }
    // The profile comes from a window of its own: perf slows the process it records.
    if (process.env.RDP_BENCH_PERF) {
      await relayWindow(process.env.RDP_BENCH_PERF);
      await xfWindow(`${process.env.RDP_BENCH_PERF}.xfreerdp`);
    }
  } finally {
    painting = false;
    await painter;
    await stopChild(own.child);
    cleanupDir(dir);
  }
  const ratios = relayRuns.map((a, i) => a.cpu / xfRuns[i].cpu);
  const secs = WINDOW_MS / 1000;
  console.log(`xfreerdp: ${ROUNDS} alternating windows of ${secs} s each, the whole 1024x768 screen redrawn ${RATE} times a second`);
  console.log(`  relay CPU:    median ${(median(relayRuns.map((x) => x.cpu)) / secs).toFixed(0)} ms per second of session`);
  console.log(`  xfreerdp CPU: median ${(median(xfRuns.map((x) => x.cpu)) / secs).toFixed(0)} ms per second of session`);
  console.log(`  relay / xfreerdp CPU: median ${median(ratios).toFixed(2)}x (spread ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}x)`);
  // The server sends what each client keeps up with: CPU per MiB the server sent compares the same frames.
  const perMiB = relayRuns.map((a, i) => (a.cpu / a.rdpMiB) / (xfRuns[i].cpu / xfRuns[i].rdpMiB));
  console.log(`  RDP received: relay ${median(relayRuns.map((x) => x.rdpMiB)).toFixed(0)} MiB, xfreerdp ${median(xfRuns.map((x) => x.rdpMiB)).toFixed(0)} MiB per window`);
  console.log(`  relay / xfreerdp CPU per MiB received: median ${median(perMiB).toFixed(2)}x (spread ${Math.min(...perMiB).toFixed(2)}-${Math.max(...perMiB).toFixed(2)}x)`);
  console.log(`  memory per session: relay +${(median(relayRuns.map((x) => x.rss)) / 1024).toFixed(1)} MiB, xfreerdp ${(median(xfRuns.map((x) => x.rss)) / 1024).toFixed(1)} MiB`);
  console.log(`  threads per session: relay +${median(relayRuns.map((x) => x.threads))}, xfreerdp ${median(xfRuns.map((x) => x.threads))}`);
}

const what = process.argv[2] ?? 'all';
const env = await setup();
try {
  // More than once: memory the allocator keeps after the first round is reused by the next, a leak is not.
  if (what === 'concurrent' || what === 'all') for (let round = 1; round <= CONCURRENT_ROUNDS; ++round) await concurrent(env, round);
  if (what === 'latency' || what === 'all') await latency(env);
  if (what === 'backpressure' || what === 'all') await backpressure(env);
  if (what === 'recording' || what === 'all') await recording(env);
  if (what === 'xfreerdp' || what === 'all') await vsXfreerdp(env);
} finally {
  await env.stop();
}
