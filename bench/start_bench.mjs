// Benchmark of the relay's start (a program, not a test): the time from spawning the binary to its listening
// line, and the threads the idle relay holds, against the time to spawn a trivial process (`true`) measured
// in the same run, in alternating order, so a loaded machine shows in both.
//
//   RELAY_BIN=build/zembrask-relay-server [BASELINE_BIN=other/zembrask-relay-server] node bench/start_bench.mjs
//
// START_BENCH_ROUNDS rounds (default 15); each round starts `true`, the relay and, when BASELINE_BIN is set,
// a second relay binary (an earlier build, say), each once. Every relay is stopped with SIGINT after its
// threads have been counted (START_BENCH_SETTLE_MS after the listening line: the idle relay, not the one
// that is still starting).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import { cleanupDir, freePort, tempDir, RELAY_BIN, TOKEN, PASSPHRASE } from '../tests/integration/lib/relay.mjs';
import { threadCount } from '../tests/integration/lib/proc.mjs';

const ROUNDS = Number(process.env.START_BENCH_ROUNDS ?? 15);
const SETTLE_MS = Number(process.env.START_BENCH_SETTLE_MS ?? 500);
const BASELINE_BIN = process.env.BASELINE_BIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p10: q(0.1), p90: q(0.9), min: s[0], max: s[s.length - 1] };
}
const ms = (st) => `median ${st.median.toFixed(1)} ms (p10 ${st.p10.toFixed(1)}, p90 ${st.p90.toFixed(1)}, min ${st.min.toFixed(1)}, max ${st.max.toFixed(1)})`;

// Spawn to exit of `true`.
function startTrue() {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const child = spawn('true', [], { stdio: 'ignore' });
    child.once('error', reject);
    child.once('exit', () => resolve(now() - t0));
  });
}

// Spawn to the listening line; then the idle relay's threads; then a graceful stop.
async function startRelayOnce(bin) {
  const port = await freePort();
  const cwd = tempDir('zrs-start-');
  const env = {
    PATH: process.env.PATH, NO_COLOR: '1', RELAY_AUTH_TOKEN: TOKEN, RELAY_CACHE_PASSPHRASE: PASSPHRASE,
    BIND_ADDR: `127.0.0.1:${port}`,
  };
  const t0 = now();
  const child = spawn(bin, [], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const listening = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${bin}: no listening line within 10 s:\n${out}`)), 10000);
    child.once('error', reject);
    child.stdout.on('data', (d) => {
      out += d;
      if (/listening on/.test(out)) { clearTimeout(timer); resolve(now() - t0); }
    });
    child.stderr.on('data', (d) => { out += d; });
  });
  await sleep(SETTLE_MS);
  const threads = threadCount(child.pid);
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGINT');
  await exited;
  cleanupDir(cwd);
  return { listening, threads };
}

const kinds = [{ name: 'relay', bin: RELAY_BIN }];
if (BASELINE_BIN) kinds.push({ name: 'baseline', bin: BASELINE_BIN });
const results = { true: [] };
for (const k of kinds) results[k.name] = { listening: [], threads: [] };

await startRelayOnce(RELAY_BIN);  // the first start also warms the page cache: not counted
if (BASELINE_BIN) await startRelayOnce(BASELINE_BIN);
for (let round = 0; round < ROUNDS; ++round) {
  // The order turns every round, so neither side always runs first.
  const order = [{ name: 'true' }, ...kinds];
  for (let i = 0; i < round % order.length; ++i) order.push(order.shift());
  for (const k of order) {
    if (k.name === 'true') {
      results.true.push(await startTrue());
    } else {
      const r = await startRelayOnce(k.bin);
      results[k.name].listening.push(r.listening);
      results[k.name].threads.push(r.threads);
    }
  }
}

const cores = os.cpus().length;
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`start-up, ${ROUNDS} rounds, ${cores} cores, load average ${load}`);
const ref = summary(results.true);
console.log(`  reference: spawn to exit of \`true\`: ${ms(ref)}`);
for (const k of kinds) {
  const st = summary(results[k.name].listening);
  const ratios = summary(results[k.name].listening.map((x, i) => x / results.true[i]));
  const threads = summary(results[k.name].threads);
  console.log(`  ${k.name} (${k.bin}):`);
  console.log(`    spawn to listening line: ${ms(st)}`);
  console.log(`    per round against \`true\`: median ${ratios.median.toFixed(2)}x (p10 ${ratios.p10.toFixed(2)}x, p90 ${ratios.p90.toFixed(2)}x)`);
  console.log(`    idle threads ${SETTLE_MS} ms after listening: median ${threads.median} (min ${threads.min}, max ${threads.max}); bound 2 per core + 4 = ${2 * cores + 4}`);
}
if (BASELINE_BIN) {
  const ratios = summary(results.relay.listening.map((x, i) => x / results.baseline.listening[i]));
  console.log(`  relay against baseline, per round: median ${ratios.median.toFixed(2)}x (p10 ${ratios.p10.toFixed(2)}x, p90 ${ratios.p90.toFixed(2)}x)`);
}
