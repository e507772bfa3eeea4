// A bounded load soak (a program, not a test): the real relay on loopback with real peers, all at once, for
// SOAK_SECS seconds (default 600), then every stream is checked at its far end.
//
//   RELAY_BIN=build/zembrask-relay-server node bench/soak.mjs      (or `make soak`)
//
// bridge     SOAK_PAIRS host + viewer pairs on /v1/bridge (default 1000); each side sends a numbered binary frame
//            about once a second, the other side checks the numbers arrive in order, none missing
// terminal   SOAK_TERMS sockets on /v1/session (default 500) against a local OpenSSH sshd, each running a program
//            that prints a numbered marker every 200 ms; the client checks the sequence, and types one key about
//            once a second (a letter, then DEL), timing the echo of the line discipline (p50/p99, target p99 under
//            10 ms); beside them SOAK_DIRECT OpenSSH clients (default 10) type the same keys to the same sshd
//            without the relay, so the report shows the relay's share of the echo time apart from the machine's;
//            as many of the relay's sockets run on a client thread of their own, like the baseline's clients
// browser    SOAK_PAGES share-link terminal pages (/s/<ticket>, default 50) in one headless Chromium, each running
//            the marker program (typed into the page); the markers are counted in the frames the page receives
// rdp        SOAK_RDP sessions on /v1/broker/rdp (default 10) against freerdp-shadow-cli on Xvfb; the root window
//            changes colour every 2 s and every session must see every colour in order
//
// The relay's resident memory, threads and descriptors are sampled every SOAK_SAMPLE_SECS (default 5) from
// /proc/PID/status. The samples and the figures go to bench/results/soak-<date>.json, a plot of memory and
// threads over time to bench/results/soak-<date>.png (gnuplot). Exits 1 when a stream lost, reordered or
// duplicated anything, or a socket ended early.
//
// Runs as root: it creates a throwaway account and stops everything it started. The bridge and terminal
// clients run on worker threads of their own (the terminals on SOAK_TERM_WORKERS of them, default 4, plus
// one for the sockets timed beside the OpenSSH baseline), so the echo timings do not wait behind the other
// clients.
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads';
import WebSocket from '../tests/integration/node_modules/ws/wrapper.mjs';
import { sleep } from '../tests/integration/lib/wait.mjs';

const env = (name, dflt) => Number(process.env[name] ?? dflt);
const SOAK_SECS = env('SOAK_SECS', 600);
const PAIRS = env('SOAK_PAIRS', 1000);
const TERMS = env('SOAK_TERMS', 500);
// The terminal clients are spread over this many worker threads, so that one client thread's event loop,
// busy with hundreds of marker streams, does not add its own delay to the echo timings.
const TERM_WORKERS = Math.max(1, Math.min(env('SOAK_TERM_WORKERS', 4), TERMS));
const DIRECT = env('SOAK_DIRECT', 10);
const PAGES = env('SOAK_PAGES', 50);
const RDP = env('SOAK_RDP', 10);
const SAMPLE_SECS = env('SOAK_SAMPLE_SECS', 5);
// Samples from the first WARMUP_SECS of the steady phase are left out of the growth figures.
const WARMUP_SECS = env('SOAK_WARMUP_SECS', Math.min(120, Math.max(10, SOAK_SECS / 5)));
const BRIDGE_FRAME = 1024;
const MARKER_MS = 200;
const PAGE_MARKER_MS = 500;
const TOKEN = 'test-relay-token-0123456789';

function quantile(sorted, q) { return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN; }
// "p50 … ms, p90 …, p99 …, p99.9 …, max … ms (n=…)" for the summary.
function latencyText(st) {
  const f = (x) => (Number.isFinite(x) ? x.toFixed(2) : String(x));
  return `p50 ${f(st.p50)} ms, p90 ${f(st.p90)} ms, p99 ${f(st.p99)} ms, p99.9 ${f(st.p999)} ms, max ${f(st.max)} ms (n=${st.n})`;
}
function latencyStats(samples) {
  const s = Float64Array.from(samples).sort();
  return { n: s.length, p50: quantile(s, 0.5), p90: quantile(s, 0.9), p99: quantile(s, 0.99), p999: quantile(s, 0.999), max: s.length ? s[s.length - 1] : NaN };
}

// Runs `fn` over `items`, `width` at a time.
async function pool(items, width, fn) {
  let next = 0;
  const lanes = Array.from({ length: Math.min(width, items.length) }, async () => {
    while (next < items.length) { const i = next++; await fn(items[i], i); }
  });
  await Promise.all(lanes);
}

// Sequence checking for one stream: numbers must come 0, 1, 2, ... with none missing, repeated or out of order.
class Sequence {
  constructor() { this.next = 0; this.gaps = 0; this.repeats = 0; }
  see(n) {
    if (n === this.next) { this.next++; return; }
    if (n > this.next) { this.gaps += n - this.next; this.next = n + 1; } else this.repeats++;
  }
  get faults() { return this.gaps + this.repeats; }
}

// Markers in terminal output: "M<n>;" followed by padding dots and a line end. The echo of typed keys ('x',
// and "\b \b" for DEL) may fall between any two bytes, so those characters are removed before matching.
class MarkerReader {
  constructor() { this.seq = new Sequence(); this.tail = ''; this.started = false; }
  feed(text) {
    const s = this.tail + text.replace(/[x\b ]/g, '');
    const re = /M(\d+);/g;
    let m;
    let end = 0;
    while ((m = re.exec(s)) !== null) { this.seq.see(Number(m[1])); end = re.lastIndex; this.started = true; }
    // Keep what could be the start of a marker cut in two.
    const rest = s.slice(end);
    const at = rest.lastIndexOf('M');
    this.tail = at >= 0 ? rest.slice(at).slice(0, 32) : '';
  }
}

// The marker program: no process is started per marker (500 of them run at once).
const markerCommand = (ms) => `perl -e '$|=1;for($i=0;;$i++){print "M$i;"."."x40 ."\\n";select(undef,undef,undef,${ms / 1000})}'`;

// ---------------------------------------------------------------------------------------------------------
// Worker: bridge pairs.

function openWs(url, opts) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, opts);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
    ws.once('unexpected-response', (_q, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
}

function firstText(ws, timeoutMs = 120000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('no answer')), timeoutMs);
    const on = (d, binary) => {
      if (binary) return;
      clearTimeout(t);
      ws.off('message', on);
      resolve(JSON.parse(d.toString()));
    };
    ws.on('message', on);
    ws.once('close', () => { clearTimeout(t); reject(new Error('closed')); });
  });
}

async function bridgeWorker({ wsUrl, pairs, secs }) {
  const headers = { Authorization: `Bearer ${TOKEN}` };
  const errors = [];
  const ends = [];   // { ws, sent, seq, closedEarly }
  const watch = (ws, label) => {
    const end = { ws, sent: 0, seq: new Sequence(), closedEarly: false, label };
    ws.on('message', (d, binary) => { if (binary && d.length >= 4) end.seq.see(d.readUInt32LE(0)); });
    ws.on('close', (code) => { if (!end.stopping) { end.closedEarly = true; errors.push(`${label} closed early (${code})`); } });
    ws.on('error', () => {});
    ends.push(end);
    return end;
  };
  const t0 = Date.now();
  await pool(Array.from({ length: pairs }, (_, i) => i), 50, async (i) => {
    try {
      const host = await openWs(`${wsUrl}/v1/bridge`, { headers });
      const reg = firstText(host);
      host.send(JSON.stringify({ type: 'host_register' }));
      const r = await reg;
      if (r.type !== 'registered') throw new Error(`host: ${JSON.stringify(r)}`);
      const viewer = await openWs(`${wsUrl}/v1/bridge`, { headers });
      const paired = firstText(viewer);
      viewer.send(JSON.stringify({ type: 'viewer_connect', id: r.id, password: r.password }));
      const p = await paired;
      if (p.type !== 'paired') throw new Error(`viewer: ${JSON.stringify(p)}`);
      watch(host, `bridge host ${i}`);
      watch(viewer, `bridge viewer ${i}`);
    } catch (e) { errors.push(`bridge pair ${i}: ${e.message}`); }
  });
  parentPort.postMessage({ ready: 'bridge', count: ends.length / 2, setupMs: Date.now() - t0 });
  await new Promise((resolve) => parentPort.once('message', resolve));  // the go

  // Every end sends once a second, spread over ten ticks.
  const payload = Buffer.alloc(BRIDGE_FRAME, 0x5a);
  let tick = 0;
  const timer = setInterval(() => {
    for (let i = tick % 10; i < ends.length; i += 10) {
      const e = ends[i];
      if (e.ws.readyState !== WebSocket.OPEN) continue;
      const frame = Buffer.from(payload);
      frame.writeUInt32LE(e.sent++, 0);
      e.ws.send(frame, { binary: true });
    }
    tick++;
  }, 100);
  await sleep(secs * 1000);
  clearInterval(timer);
  await sleep(3000);  // what is in flight arrives
  // Each end's peer is the other end of its pair (they were added host, viewer).
  let sent = 0; let received = 0; let gaps = 0; let repeats = 0; let short = 0;
  for (let i = 0; i < ends.length; i += 2) {
    for (const [from, to] of [[ends[i], ends[i + 1]], [ends[i + 1], ends[i]]]) {
      sent += from.sent; received += to.seq.next - to.seq.gaps; gaps += to.seq.gaps; repeats += to.seq.repeats;
      if (to.seq.next !== from.sent) short++;
    }
  }
  for (const e of ends) { e.stopping = true; e.ws.close(); }
  await sleep(1000);
  parentPort.postMessage({ done: 'bridge', pairs: ends.length / 2, framesSent: sent, framesReceived: received, gaps, repeats,
    streamsShort: short, closedEarly: ends.filter((e) => e.closedEarly).length, errors: errors.slice(0, 50), errorCount: errors.length });
}

// ---------------------------------------------------------------------------------------------------------
// Worker: terminal sockets.

// What one terminal client keeps of its output: the echo it waits for ends that key's timing; once the marker
// program runs its markers are counted, before that the last 512 characters are kept to spot the prompt.
function echoState() {
  return { markers: new MarkerReader(), text: '', running: false, waitingFor: null, sentAt: 0, samples: [] };
}
function seeOutput(t, s) {
  if (t.waitingFor !== null && s.includes(t.waitingFor)) {
    t.samples.push(performance.now() - t.sentAt);
    t.waitingFor = null;
  }
  if (t.running) t.markers.feed(s); else t.text = (t.text + s).slice(-512);
}

// One key per client about once a second, spread evenly over ticks of 10 ms; a key waits until the previous
// echo came back (a letter, then DEL, which the line discipline echoes as "\b \b" and which empties the line
// again). Returns the stop, which gives the number of keys skipped because an echo was still due.
function typeKeys(clients) {
  let tick = 0;
  let unanswered = 0;
  const timer = setInterval(() => {
    for (let i = tick % 100; i < clients.length; i += 100) {
      const c = clients[i];
      if (!c.isOpen()) continue;
      if (c.waitingFor !== null) { unanswered++; continue; }
      const letter = c.samples.length % 2 === 0;
      c.waitingFor = letter ? 'x' : '\b';
      c.sentAt = performance.now();
      c.send(Buffer.from(letter ? 'x' : '\x7f'));
    }
    tick++;
  }, 10);
  return () => { clearInterval(timer); return unanswered; };
}

async function terminalWorker({ wsUrl, first, count, secs, user, port }) {
  const headers = { Authorization: `Bearer ${TOKEN}` };
  const errors = [];
  const terms = [];
  const t0 = Date.now();
  await pool(Array.from({ length: count }, (_, i) => first + i), 40, async (i) => {
    try {
      const ws = await openWs(`${wsUrl}/v1/session`, { headers });
      const t = { ws, i, ...echoState(), closedEarly: false, serverErrors: [] };
      ws.on('message', (d, binary) => {
        if (!binary) {
          const m = JSON.parse(d.toString());
          if (m.type === 'error') { t.serverErrors.push(m.message); errors.push(`terminal ${i}: ${m.message}`); }
          if (m.type === 'backlog') t.onText(Buffer.from(m.data_b64, 'base64').toString('latin1'));
          return;
        }
        t.onText(d.toString('latin1'));
      });
      t.onText = (s) => seeOutput(t, s);
      t.isOpen = () => ws.readyState === WebSocket.OPEN;
      t.send = (b) => ws.send(b);
      ws.on('close', (code) => { if (!t.stopping) { t.closedEarly = true; errors.push(`terminal ${i} closed early (${code})`); } });
      ws.on('error', () => {});
      ws.send(JSON.stringify({ type: 'connect', session_id: `soak-term-${i}`, account_id: 'soak', host: '127.0.0.1', port,
        username: user.name, password: user.password, cols: 120, rows: 40 }));
      const until = Date.now() + 120000;
      while (!t.text.endsWith('$ ')) {
        if (t.serverErrors.length || Date.now() > until || ws.readyState !== WebSocket.OPEN) {
          throw new Error(`no prompt: ${t.serverErrors[0] ?? JSON.stringify(t.text.slice(-80))}`);
        }
        await sleep(20);
      }
      t.running = true;
      ws.send(Buffer.from(`${markerCommand(MARKER_MS)}\n`));
      terms.push(t);
    } catch (e) { errors.push(`terminal ${i}: ${e.message}`); }
  });
  // Wait for every marker program to have started (its first marker), so typed keys go to the line discipline.
  const started = Date.now() + 30000;
  while (terms.some((t) => !t.markers.started) && Date.now() < started) await sleep(100);
  parentPort.postMessage({ ready: 'terminal', count: terms.length, setupMs: Date.now() - t0 });
  await new Promise((resolve) => parentPort.once('message', resolve));

  const lag = monitorEventLoopDelay({ resolution: 5 });
  lag.enable();
  const stopTyping = typeKeys(terms);
  const runStart = Date.now();
  await sleep(secs * 1000);
  const unanswered = stopTyping();
  const ranMs = Date.now() - runStart;
  await sleep(2000);
  lag.disable();
  for (const t of terms) { t.stopping = true; t.ws.close(); }
  await sleep(1000);
  const all = [];
  for (const t of terms) for (const s of t.samples) all.push(s);
  let markers = 0; let gaps = 0; let repeats = 0; let shortStreams = 0;
  // Each program printed for at least the run's length; a stream with far fewer markers stopped somewhere.
  const expected = Math.floor(ranMs / MARKER_MS);
  for (const t of terms) {
    markers += t.markers.seq.next - t.markers.seq.gaps; gaps += t.markers.seq.gaps; repeats += t.markers.seq.repeats;
    if (t.markers.seq.next < expected * 0.9) shortStreams++;
  }
  parentPort.postMessage({ done: 'terminal', sockets: terms.length, markers, expectedAtLeast: expected * terms.length, gaps, repeats,
    shortStreams, closedEarly: terms.filter((t) => t.closedEarly).length, echoSamples: Float64Array.from(all), keysUnanswered: unanswered,
    clientLoopDelayMs: { p50: lag.percentile(50) / 1e6, p99: lag.percentile(99) / 1e6, max: lag.max / 1e6 },
    errors: errors.slice(0, 50), errorCount: errors.length });
}

// ---------------------------------------------------------------------------------------------------------
// Worker: the same keystrokes without the relay.

// OpenSSH's own client (`ssh -tt`, the account's key) against the same sshd while the soak runs, each running
// the marker program and typing like the relay's terminal clients. The relay replaces this client on the
// terminal path, so the two echo timings side by side show what the relay adds on this machine under this
// load, apart from what sshd, the shells and the scheduler cost both alike.
async function directWorker({ count, secs, user, port, keyFile }) {
  const clients = [];
  const errors = [];
  try {
    for (let i = 0; i < count; i++) {
      const child = spawn('ssh', ['-tt', '-i', keyFile, '-p', String(port), '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no',
        '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', `${user}@127.0.0.1`], { stdio: ['pipe', 'pipe', 'ignore'] });
      const c = { child, ...echoState(), exited: false };
      child.stdout.on('data', (d) => seeOutput(c, d.toString('latin1')));
      child.on('exit', () => { c.exited = true; });
      child.stdin.on('error', () => {});
      c.isOpen = () => !c.exited;
      c.send = (b) => child.stdin.write(b);
      clients.push(c);
    }
    const until = Date.now() + 60000;
    for (const c of clients) {
      while (!c.text.endsWith('$ ') && !c.exited && Date.now() < until) await sleep(20);
      if (!c.text.endsWith('$ ')) { errors.push(`direct client: no prompt: ${JSON.stringify(c.text.slice(-80))}`); continue; }
      c.running = true;
      c.send(Buffer.from(`${markerCommand(MARKER_MS)}\n`));
    }
    const started = Date.now() + 30000;
    while (clients.some((c) => c.running && !c.markers.started) && Date.now() < started) await sleep(100);
    const live = clients.filter((c) => c.running);
    parentPort.postMessage({ ready: 'direct', count: live.length });
    await new Promise((resolve) => parentPort.once('message', resolve));
    const stopTyping = typeKeys(live);
    await sleep(secs * 1000);
    const unanswered = stopTyping();
    await sleep(2000);
    const samples = live.flatMap((c) => c.samples);
    parentPort.postMessage({ done: 'direct', clients: live.length, echo: latencyStats(samples), keysUnanswered: unanswered, errors });
  } finally {
    for (const c of clients) if (!c.exited) c.child.kill('SIGKILL');
  }
}

if (!isMainThread) {
  const roles = { bridge: bridgeWorker, terminal: terminalWorker, direct: directWorker };
  const run = roles[workerData.role];
  run(workerData).catch((e) => parentPort.postMessage({ fatal: `${workerData.role}: ${e.stack ?? e}` }));
}

// ---------------------------------------------------------------------------------------------------------
// Main thread: peers, the relay, RDP sessions, browser pages, sampling and the report.

// The relay's memory, threads, descriptors and CPU time (ms, user + system, clock ticks of 10 ms), and the
// machine's load average (other work on the machine shows in the latencies).
function figures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return {
    rssKiB: Number(/VmRSS:\s+(\d+)/.exec(status)[1]),
    threads: Number(/Threads:\s+(\d+)/.exec(status)[1]),
    fds: readdirSync(`/proc/${pid}/fd`).length,
    cpuMs: (Number(stat[11]) + Number(stat[12])) * 10,
    load1: Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]),
  };
}

// With the kernel's autogroup scheduling every session is weighed as one task, whatever its threads: the
// relay, started in a session of its own as a service runs, would count as one task against the hundreds of
// shell sessions the soak's sshd starts, all stand-ins for machines that in use are not the relay's. Its
// session gets the weight of about one ordinary task per processor instead (nice -log1.25(cores), as each
// step of nice is a factor of 1.25), as a multi-threaded service in a cgroup of its own has against
// single-threaded programs. SOAK_RELAY_GROUP_NICE sets another value; "off" leaves the session as it is.
function relayGroupNice(pid) {
  const setting = process.env.SOAK_RELAY_GROUP_NICE ?? String(-Math.round(Math.log(os.cpus().length) / Math.log(1.25)));
  if (setting === 'off') return null;
  try {
    writeFileSync(`/proc/${pid}/autogroup`, setting);
    return Number(setting);
  } catch { return null; }  // no autogroup scheduling here: nothing to weigh
}

// Least-squares slope of y over x.
function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return 0;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0; let den = 0;
  for (let i = 0; i < n; i++) { num += (xs[i] - mx) * (ys[i] - my); den += (xs[i] - mx) ** 2; }
  return den ? num / den : 0;
}

function startWorker(role, data) {
  const w = new Worker(new URL(import.meta.url), { workerData: { role, ...data } });
  const messages = [];
  const waiters = [];
  w.on('message', (m) => { messages.push(m); for (const f of [...waiters]) f(); });
  w.on('error', (e) => { messages.push({ fatal: `${role}: ${e.stack ?? e}` }); for (const f of [...waiters]) f(); });
  const next = (key) => new Promise((resolve, reject) => {
    const check = () => {
      const fatal = messages.find((m) => m.fatal);
      if (fatal) { reject(new Error(fatal.fatal)); return; }
      const m = messages.find((x) => x[key]);
      if (m) { waiters.splice(waiters.indexOf(check), 1); resolve(m); }
    };
    waiters.push(check);
    check();
  });
  return { w, next, go: () => w.postMessage('go') };
}

// TERM_WORKERS terminal workers, each with its share of the TERMS sockets, behind the interface of one:
// `next('ready')` and `next('done')` wait for all of them and merge what they report. When the OpenSSH
// baseline runs, the first DIRECT sockets get a worker of their own as well, so that the relay's echo can
// also be read from a client thread as lightly loaded as the baseline's.
function startTerminalWorkers(data) {
  const probes = TERMS > 1 ? Math.min(DIRECT, TERMS - 1) : 0;
  const rest = TERMS - probes;
  const shares = probes ? [{ first: 0, count: probes }] : [];
  for (let k = 0; k < TERM_WORKERS; k++) {
    const first = probes + Math.floor((k * rest) / TERM_WORKERS);
    shares.push({ first, count: probes + Math.floor(((k + 1) * rest) / TERM_WORKERS) - first });
  }
  const workers = shares.map((share) => startWorker('terminal', { ...data, ...share }));
  const sum = (ms, key) => ms.reduce((a, m) => a + m[key], 0);
  const merge = (ms) => {
    const merged = { done: 'terminal' };
    for (const key of ['sockets', 'markers', 'expectedAtLeast', 'gaps', 'repeats', 'shortStreams', 'closedEarly', 'keysUnanswered', 'errorCount']) {
      merged[key] = sum(ms, key);
    }
    const samples = [];
    for (const m of ms) for (const v of m.echoSamples) samples.push(v);
    merged.echo = latencyStats(samples);
    if (probes) merged.echoOnOwnThread = { sockets: ms[0].sockets, ...latencyStats(ms[0].echoSamples) };
    // The worst worker's event loop: a delay there adds to that worker's echo timings.
    merged.clientLoopDelayMs = {
      p50: Math.max(...ms.map((m) => m.clientLoopDelayMs.p50)),
      p99: Math.max(...ms.map((m) => m.clientLoopDelayMs.p99)),
      max: Math.max(...ms.map((m) => m.clientLoopDelayMs.max)),
    };
    merged.clientWorkers = ms.length;
    merged.errors = ms.flatMap((m) => m.errors).slice(0, 50);
    return merged;
  };
  return {
    workers,
    async next(key) {
      const ms = await Promise.all(workers.map((w) => w.next(key)));
      if (key !== 'done') return { [key]: 'terminal', count: sum(ms, 'count'), setupMs: Math.max(...ms.map((m) => m.setupMs)) };
      return merge(ms);
    },
    go() { for (const w of workers) w.go(); },
  };
}

// A lean /v1/broker/rdp client that keeps nothing: it checks each batch for the colours it waits for.
class RdpClient {
  constructor(ws, label, colours, errors) {
    this.ws = ws; this.label = label; this.ready = false; this.batches = 0; this.seen = -1; this.missed = 0; this.closedEarly = false;
    ws.on('message', (data, binary) => {
      if (!binary) {
        const m = JSON.parse(data.toString());
        if (m.type === 'ready') this.ready = true;
        if (m.type === 'error') errors.push(`${label}: ${m.message}`);
        return;
      }
      this.batches++;
      const rects = decodeBatch(Buffer.from(data));
      // The newest colour shown wins; any colour between the last seen and it that never showed is missed.
      for (let i = colours.current; i > this.seen; i--) {
        if (hasColour(rects, colours.list[i])) { this.missed += i - this.seen - 1; this.seen = i; break; }
      }
    });
    ws.on('close', (code) => { if (!this.stopping) { this.closedEarly = true; errors.push(`${label} closed early (${code})`); } });
    ws.on('error', () => {});
  }
}

let decodeBatch;
let hasColour;

async function main() {
  const { cleanupDir, startRelay, tempDir } = await import('../tests/integration/lib/relay.mjs');
  const { createUser, Sshd } = await import('../tests/integration/lib/sshd.mjs');
  const { makeSigner, recordClaims } = await import('../tests/integration/lib/tickets.mjs');
  const rdpLib = await import('../tests/integration/lib/rdp.mjs');
  ({ decodeBatch, hasColour } = rdpLib);
  const { Browser } = await import('../tests/integration/lib/browser.mjs');

  const errors = [];
  const stamp = new Date().toISOString().replace(/[:.]/g, '-').replace(/-\d+Z$/, 'Z');
  const resultsDir = path.resolve(import.meta.dirname, 'results');
  mkdirSync(resultsDir, { recursive: true });
  const log = (s) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${s}`);

  const signer = makeSigner();
  const vault = randomUUID();
  const cwd = tempDir('zrs-soak-');
  // sshd's default MaxStartups refuses logins beyond ten unauthenticated at once.
  const sshd = await Sshd.start({ extraConfig: 'MaxStartups 1000\nMaxSessions 100\nLogLevel ERROR\n' });
  const user = createUser();
  const keyDir = tempDir('zrs-soak-key-');
  const keyFile = path.join(keyDir, 'id_ed25519');
  if (DIRECT > 0) {
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'zrs-soak', '-f', keyFile]);
    const sshDir = `/home/${user.name}/.ssh`;
    mkdirSync(sshDir, { mode: 0o700 });
    writeFileSync(path.join(sshDir, 'authorized_keys'), readFileSync(`${keyFile}.pub`), { mode: 0o600 });
    execFileSync('chown', ['-R', `${user.name}:`, sshDir]);
  }
  let shadow = null;
  let relay = null;
  let browser = null;
  const workers = [];
  const samples = [];
  let sampler = null;
  let exitCode = 0;
  try {
    shadow = RDP > 0 ? await rdpLib.ShadowServer.start() : null;
    relay = await startRelay({ BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'soak-pass', SPDLOG_LEVEL: 'warn' },
      { cwd, ownSession: true });
    const pid = relay.child.pid;
    const groupNice = relayGroupNice(pid);
    const t00 = Date.now();
    const sample = (phase) => {
      try { samples.push({ t: (Date.now() - t00) / 1000, phase, ...figures(pid) }); } catch { /* exited */ }
    };
    let phase = 'setup';
    sample(phase);
    sampler = setInterval(() => sample(phase), SAMPLE_SECS * 1000);
    log(`relay pid ${pid} on ${relay.url}; sshd on ${sshd.port}${shadow ? `; shadow on ${shadow.port}` : ''}; `
      + `relay session's scheduling weight: ${groupNice === null ? 'as started' : `nice ${groupNice}`}`);

    const ticketFor = (record, role = 'viewer') => signer.ticket(recordClaims({ vault_id: vault, record_id: record, role,
      jti: randomUUID(), exp_ms: Date.now() + (SOAK_SECS + 3600) * 1000 }));
    const post = async (route, record, body) => {
      const res = await fetch(`${relay.url}${route}`, { method: 'POST',
        headers: { authorization: `Bearer ${ticketFor(record, 'admin')}`, 'content-type': 'application/json' }, body: JSON.stringify(body) });
      const text = await res.text();
      if (res.status !== 200) throw new Error(`${route}: ${res.status} ${text}`);
      return JSON.parse(text);
    };

    // Records: one SSH record for the pages, one RDP record for the RDP sessions.
    const sshRecord = randomUUID();
    const sshBody = { record_id: sshRecord, target_host: '127.0.0.1', target_port: sshd.port, target_username: user.name };
    const { fingerprint } = await post('/v1/broker/provision', sshRecord, sshBody);
    await post('/v1/broker/provision', sshRecord, { ...sshBody, confirm_fingerprint: fingerprint, password: user.password });
    const rdpRecord = randomUUID();
    if (shadow) {
      const body = { record_id: rdpRecord, target_host: '127.0.0.1', target_port: shadow.port, target_username: shadow.user,
        target_domain: shadow.domain };
      const probe = await post('/v1/broker/rdp/provision', rdpRecord, body);
      await post('/v1/broker/rdp/provision', rdpRecord, { ...body, confirm_fingerprint: probe.fingerprint, password: shadow.password });
    }

    // Bridge and terminal clients start on their own threads; RDP and pages come up here meanwhile.
    const bridge = startWorker('bridge', { wsUrl: relay.wsUrl, pairs: PAIRS, secs: SOAK_SECS });
    workers.push(bridge);
    const bridgeReady = bridge.next('ready').then((m) => { log(`bridge: ${m.count} pairs in ${m.setupMs} ms`); return m; });
    const terminal = startTerminalWorkers({ wsUrl: relay.wsUrl, secs: SOAK_SECS,
      user: { name: user.name, password: user.password }, port: sshd.port });
    workers.push(...terminal.workers);
    const terminalReady = terminal.next('ready').then((m) => { log(`terminal: ${m.count} sockets in ${m.setupMs} ms`); return m; });
    const direct = DIRECT > 0 ? startWorker('direct', { count: DIRECT, secs: SOAK_SECS, user: user.name, port: sshd.port, keyFile }) : null;
    if (direct) workers.push(direct);
    const directReady = direct?.next('ready').then((m) => { log(`direct: ${m.count} OpenSSH clients`); return m; });

    // RDP sessions.
    const colours = { list: [], current: -1 };
    const colourOf = (i) => [(i * 37) % 200 + 20, (i * 91) % 200 + 20, (i * 53) % 200 + 20];
    const hexOf = ([r, g, b]) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
    const nextColour = () => {
      const c = colourOf(colours.list.length + 1);
      colours.list.push(c);
      shadow.setRootColour(hexOf(c));
      colours.current = colours.list.length - 1;
    };
    const rdps = [];
    if (shadow) {
      nextColour();
      const t0 = Date.now();
      await pool(Array.from({ length: RDP }, (_, i) => i), 5, async (i) => {
        try {
          const qs = new URLSearchParams({ session_id: `soak-rdp-${i}` }).toString();
          const ws = await openWs(`${relay.wsUrl}/v1/broker/rdp?${qs}`, [`zembrask.ticket.${ticketFor(rdpRecord)}`, 'zembrask']);
          const c = new RdpClient(ws, `rdp ${i}`, colours, errors);
          const until = Date.now() + 60000;
          while (!(c.ready && c.seen === colours.current)) {
            if (Date.now() > until || c.closedEarly) throw new Error('no "ready" and first screen');
            await sleep(50);
          }
          rdps.push(c);
        } catch (e) { errors.push(`rdp ${i}: ${e.message}`); }
      });
      log(`rdp: ${rdps.length} sessions in ${Date.now() - t0} ms`);
    }

    // Browser pages.
    const pages = [];
    if (PAGES > 0) {
      const t0 = Date.now();
      browser = await Browser.launch({ viewport: { width: 800, height: 480 } });
      // A page that fails is tried once more; three failures in a row end the opening (one Chromium then
      // holds what it held).
      let failuresInARow = 0;
      const openPage = async (i, attempt) => {
        if (failuresInARow >= 3) return;
        let page = null;
        let p = null;
        try {
          page = await browser.newPage();
          p = { page, i, markers: new MarkerReader(), closedEarly: false, prompt: '', running: false };
          page.on('websocket', (ws) => {
            p.ws = ws;
            ws.on('framereceived', ({ payload }) => {
              const text = typeof payload === 'string' ? payload : Buffer.from(payload).toString('latin1');
              if (p.running) p.markers.feed(text); else p.prompt = (p.prompt + text).slice(-512);
            });
            ws.on('close', () => { if (!p.stopping) { p.closedEarly = true; errors.push(`page ${i}: socket closed early`); } });
          });
          await page.goto(`${relay.url}/s/${ticketFor(sshRecord)}`);
          await page.waitForFunction(() => document.getElementById('status')?.textContent === 'Connected', null, { timeout: 90000 });
          const until = Date.now() + 90000;
          while (!p.prompt.endsWith('$ ')) {
            if (Date.now() > until) throw new Error(`no prompt: ${JSON.stringify(p.prompt.slice(-80))}`);
            await sleep(20);
          }
          p.running = true;
          await page.click('.xterm');
          await page.keyboard.type(markerCommand(PAGE_MARKER_MS));
          await page.keyboard.press('Enter');
          pages.push(p);
          failuresInARow = 0;
        } catch (e) {
          errors.push(`page ${i} (attempt ${attempt}): ${e.message.split('\n')[0]}`);
          failuresInARow++;
          if (p) p.stopping = true;
          await page?.close().catch(() => {});
          if (attempt === 1) await openPage(i, 2);
        }
      };
      await pool(Array.from({ length: PAGES }, (_, i) => i), 3, (i) => openPage(i, 1));
      const until = Date.now() + 30000;
      while (pages.some((p) => !p.markers.started) && Date.now() < until) await sleep(100);
      log(`browser: ${pages.length} pages in ${Date.now() - t0} ms`);
    }

    const bReady = await bridgeReady;
    const tReady = await terminalReady;
    await directReady;
    log(`setup done in ${((Date.now() - t00) / 1000).toFixed(0)} s; running for ${SOAK_SECS} s`);
    phase = 'run';
    sample(phase);
    const runStart = Date.now();
    bridge.go();
    terminal.go();
    direct?.go();
    let lastReport = Date.now();
    const runEnd = runStart + SOAK_SECS * 1000;
    while (Date.now() < runEnd) {
      if (shadow) nextColour();
      await sleep(Math.min(2000, Math.max(0, runEnd - Date.now())));
      if (Date.now() - lastReport >= 60000) {
        lastReport = Date.now();
        const s = samples.at(-1);
        log(`t=${((Date.now() - runStart) / 1000).toFixed(0)} s: RSS ${(s.rssKiB / 1024).toFixed(1)} MiB, ${s.threads} threads, ${s.fds} fds`);
      }
    }
    const ranMs = Date.now() - runStart;
    await sleep(3000);  // the last colour and markers arrive
    phase = 'end';
    sample(phase);

    // RDP and page figures.
    const rdpFig = { sessions: rdps.length, colours: colours.list.length, batches: rdps.reduce((n, c) => n + c.batches, 0),
      missedColours: rdps.reduce((n, c) => n + c.missed, 0),
      notLatest: rdps.filter((c) => c.seen !== colours.current).length, closedEarly: rdps.filter((c) => c.closedEarly).length };
    const pageExpected = Math.floor(ranMs / PAGE_MARKER_MS);
    const pageFig = { pages: pages.length, wanted: PAGES, markers: pages.reduce((n, p) => n + p.markers.seq.next - p.markers.seq.gaps, 0),
      expectedAtLeast: pageExpected * pages.length, gaps: pages.reduce((n, p) => n + p.markers.seq.gaps, 0),
      repeats: pages.reduce((n, p) => n + p.markers.seq.repeats, 0),
      shortStreams: pages.filter((p) => p.markers.seq.next < pageExpected * 0.9).length,
      closedEarly: pages.filter((p) => p.closedEarly).length };
    if (pages.length) {
      const shot = path.join(resultsDir, `soak-${stamp}-page.png`);
      await pages[0].page.screenshot({ path: shot });
      pageFig.screenshot = path.basename(shot);
      pageFig.lastPageStatus = await pages.at(-1).page.evaluate(() => document.getElementById('status')?.textContent);
    }
    for (const c of rdps) { c.stopping = true; c.ws.close(); }
    for (const p of pages) p.stopping = true;

    const bridgeFig = await bridge.next('done');
    const termFig = await terminal.next('done');
    delete bridgeFig.done; delete termFig.done;
    if (direct) {
      const d = await direct.next('done');
      termFig.directOpenSsh = { clients: d.clients, echo: d.echo, keysUnanswered: d.keysUnanswered, errors: d.errors };
    }
    clearInterval(sampler);
    sampler = null;

    // Memory after warm-up: the steady phase without its first WARMUP_SECS.
    const runT0 = samples.find((s) => s.phase === 'run').t;
    const steady = samples.filter((s) => s.phase === 'run' && s.t >= runT0 + WARMUP_SECS);
    const mib = (k) => k / 1024;
    const memory = steady.length >= 2 ? {
      warmupSecs: WARMUP_SECS,
      rssAfterWarmupMiB: mib(steady[0].rssKiB), rssAtEndMiB: mib(steady.at(-1).rssKiB),
      rssMinMiB: mib(Math.min(...steady.map((s) => s.rssKiB))), rssMaxMiB: mib(Math.max(...steady.map((s) => s.rssKiB))),
      rssSlopeMiBPerMin: slope(steady.map((s) => s.t / 60), steady.map((s) => mib(s.rssKiB))),
      threadsMin: Math.min(...steady.map((s) => s.threads)), threadsMax: Math.max(...steady.map((s) => s.threads)),
      fdsMin: Math.min(...steady.map((s) => s.fds)), fdsMax: Math.max(...steady.map((s) => s.fds)),
    } : null;
    const run = samples.filter((s) => s.phase !== 'setup');
    const cpu = run.length >= 2 ? {
      relayCpuPercent: (100 * (run.at(-1).cpuMs - run[0].cpuMs)) / ((run.at(-1).t - run[0].t) * 1000),
      machineLoad1Mean: run.reduce((n, s) => n + s.load1, 0) / run.length, machineLoad1Max: Math.max(...run.map((s) => s.load1)),
    } : null;
    const relayLog = relay.stdout.split('\n');
    const relayWarnings = relayLog.filter((l) => /\b(warn|warning|error|critical)\b/i.test(l));

    const result = {
      date: new Date().toISOString(), soakSecs: SOAK_SECS, ranMs, sampleSecs: SAMPLE_SECS,
      relayGroupNice: groupNice, bridge: bridgeFig, terminal: termFig, browser: pageFig, rdp: rdpFig, memory, cpu,
      relayWarnings: { count: relayWarnings.length, first: relayWarnings.slice(0, 40) },
      errors: { count: errors.length, first: errors.slice(0, 50) },
      samples,
    };
    const lost = bridgeFig.gaps + bridgeFig.repeats + bridgeFig.streamsShort + termFig.gaps + termFig.repeats + termFig.shortStreams
      + pageFig.gaps + pageFig.repeats + pageFig.shortStreams + rdpFig.missedColours + rdpFig.notLatest;
    const early = bridgeFig.closedEarly + termFig.closedEarly + pageFig.closedEarly + rdpFig.closedEarly;
    const incomplete = bridgeFig.pairs < PAIRS || termFig.sockets < TERMS || rdpFig.sessions < RDP;
    result.verdict = { lostOrReordered: lost, closedEarly: early, incompleteSetup: incomplete, echoP99UnderTenMs: termFig.echo.p99 < 10 };
    if (lost || early) exitCode = 1;

    const jsonFile = path.join(resultsDir, `soak-${stamp}.json`);
    writeFileSync(jsonFile, `${JSON.stringify(result, null, 1)}\n`);
    const pngFile = path.join(resultsDir, `soak-${stamp}.png`);
    plot(samples, pngFile, `relay under soak (${bridgeFig.pairs} bridge pairs, ${termFig.sockets} terminals, ${pageFig.pages} pages, ${rdpFig.sessions} RDP)`, runT0);

    const f = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : String(x));
    console.log(`\nsoak: ${(ranMs / 1000).toFixed(0)} s steady, setup ${f(runT0, 0)} s (bridge ${bReady.setupMs} ms, terminals ${tReady.setupMs} ms)`);
    console.log(`bridge:   ${bridgeFig.pairs}/${PAIRS} pairs, ${bridgeFig.framesSent} frames sent, ${bridgeFig.framesReceived} received in order; `
      + `${bridgeFig.gaps} missing, ${bridgeFig.repeats} repeated, ${bridgeFig.streamsShort} streams short, ${bridgeFig.closedEarly} ends closed early`);
    console.log(`terminal: ${termFig.sockets}/${TERMS} sockets, ${termFig.markers} markers (at least ${termFig.expectedAtLeast} expected); `
      + `${termFig.gaps} missing, ${termFig.repeats} repeated, ${termFig.shortStreams} streams short, ${termFig.closedEarly} closed early`);
    console.log(`  echo: ${latencyText(termFig.echo)}; target p99 under 10 ms; keys skipped while an echo was due: ${termFig.keysUnanswered}`);
    if (termFig.echoOnOwnThread) {
      console.log(`  of which the ${termFig.echoOnOwnThread.sockets} sockets on a client thread of their own: ${latencyText(termFig.echoOnOwnThread)}`);
    }
    if (termFig.directOpenSsh) {
      const d = termFig.directOpenSsh;
      console.log(`  the same keys through OpenSSH's client, without the relay (${d.clients} clients): ${latencyText(d.echo)}`);
    }
    console.log(`  client event loop delay (worst of ${termFig.clientWorkers} client threads): p50 ${f(termFig.clientLoopDelayMs.p50)} ms, p99 ${f(termFig.clientLoopDelayMs.p99)} ms, max ${f(termFig.clientLoopDelayMs.max)} ms`);
    console.log(`browser:  ${pageFig.pages}/${PAGES} pages, ${pageFig.markers} markers (at least ${pageFig.expectedAtLeast} expected); `
      + `${pageFig.gaps} missing, ${pageFig.repeats} repeated, ${pageFig.shortStreams} short, ${pageFig.closedEarly} closed early; last page "${pageFig.lastPageStatus}"`);
    console.log(`rdp:      ${rdpFig.sessions}/${RDP} sessions, ${rdpFig.colours} colours, ${rdpFig.batches} batches; ${rdpFig.missedColours} colours missed, `
      + `${rdpFig.notLatest} not on the latest, ${rdpFig.closedEarly} closed early`);
    if (memory) {
      console.log(`memory after ${WARMUP_SECS} s warm-up: RSS ${f(memory.rssAfterWarmupMiB, 1)} -> ${f(memory.rssAtEndMiB, 1)} MiB `
        + `(min ${f(memory.rssMinMiB, 1)}, max ${f(memory.rssMaxMiB, 1)}, slope ${f(memory.rssSlopeMiBPerMin, 3)} MiB/min); `
        + `threads ${memory.threadsMin}..${memory.threadsMax}; descriptors ${memory.fdsMin}..${memory.fdsMax}`);
    }
    if (cpu) {
      console.log(`relay CPU over the run: ${f(cpu.relayCpuPercent, 0)} % of one core; machine load average (1 min) `
        + `mean ${f(cpu.machineLoad1Mean, 1)}, max ${f(cpu.machineLoad1Max, 1)} on ${os.cpus().length} cores`);
    }
    console.log(`errors: ${errors.length + bridgeFig.errorCount + termFig.errorCount} client-side; relay warnings/errors logged: ${relayWarnings.length}`);
    for (const e of [...errors, ...bridgeFig.errors, ...termFig.errors].slice(0, 10)) console.log(`  ${e}`);
    for (const l of relayWarnings.slice(0, 10)) console.log(`  relay: ${l}`);
    console.log(`samples: ${path.relative(process.cwd(), jsonFile)}; plot: ${path.relative(process.cwd(), pngFile)}`);
  } finally {
    if (sampler) clearInterval(sampler);
    for (const w of workers) await w.w.terminate();
    await browser?.close().catch(() => {});
    await relay?.stop();
    await shadow?.stop();
    await sshd.stop();
    user.remove();
    cleanupDir(cwd);
    cleanupDir(keyDir);
  }
  process.exit(exitCode);
}

// RSS (MiB, left axis) and threads (right axis) over time, with the start of the steady phase marked.
function plot(samples, file, title, runT0) {
  const data = samples.map((s) => `${s.t.toFixed(1)} ${(s.rssKiB / 1024).toFixed(2)} ${s.threads}`).join('\n');
  const script = [
    `set terminal pngcairo size 1000,500 noenhanced`, `set output '${file}'`, `set title '${title}'`,
    `set xlabel 'seconds since the relay started'`, `set ylabel 'resident memory (MiB)'`, `set y2label 'threads'`,
    `set ytics nomirror`, `set y2tics`, `set yrange [0:*]`, `set y2range [0:*]`, `set grid`, `set key bottom right`,
    `set arrow from ${runT0},graph 0 to ${runT0},graph 1 nohead dt 2 lc rgb '#888888'`,
    `$d << EOD`, data, `EOD`,
    `plot $d using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'RSS (MiB)', $d using 1:3 axes x1y2 with lines lw 2 lc rgb '#d62728' title 'threads'`,
  ].join('\n');
  try { execFileSync('gnuplot', [], { input: script }); } catch (e) { console.log(`plot failed: ${e.message}`); }
}

if (isMainThread) await main();
