// Benchmarks of terminal sessions over SSH (a program, not a test): the relay on /v1/session against
// OpenSSH's own client on the same loopback sshd.
//
//   RELAY_BIN=build-rel/zembrask-relay-server node bench/session_bench.mjs [throughput|broker|echo|idle|storm|all]
//
// throughput  `cat` of a 200 MiB text file: relay to a WebSocket client vs `ssh -tt`
// broker      the same `cat` through /v1/broker/connect (a share-link ticket, as the browser page opens it) and
//             through /v1/session on the same relay, side by side, two runs each in alternating order
// echo        keystroke echo round trip (p50/p99): relay vs `ssh -tt`
// idle        resident memory of 200 idle (detached) sessions
// storm       echo round trip of one session (direct, then through the relay) while 50 relay sessions connect,
//             pooled over several storms; first with every process on all cores, then with the storm's target
//             on cores of its own (a target is normally another machine: here its 50 logins would otherwise
//             compete with the relay and the established session for the same cores)
//
// Runs as root: it creates a throwaway account and stops everything it started.
import { spawn } from 'node:child_process';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdirSync, statSync, chownSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../tests/integration/node_modules/ws/index.js';
import { cleanupDir, startRelay, TOKEN } from '../tests/integration/lib/relay.mjs';
import { createUser, Sshd } from '../tests/integration/lib/sshd.mjs';
import { makeSigner, recordClaims } from '../tests/integration/lib/tickets.mjs';
import { sleep } from '../tests/integration/lib/wait.mjs';

const BIG_MIB = 200;
const STORM_ROUNDS = 5;
// Alternating rounds of the throughput comparison (each round: `ssh -tt`, then the relay).
const THROUGHPUT_ROUNDS = Number(process.env.SESSION_BENCH_ROUNDS ?? 5);
// Extra environment for the relays started here, as JSON (for example to compare allocator settings).
const EXTRA_ENV = JSON.parse(process.env.RELAY_EXTRA_ENV ?? '{}');

function quantile(sorted, q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; }
function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { n: s.length, p50: quantile(s, 0.5), p99: quantile(s, 0.99), max: s[s.length - 1] };
}
const fmt = (st) => `p50 ${st.p50.toFixed(2)} ms, p99 ${st.p99.toFixed(2)} ms, max ${st.max.toFixed(2)} ms (n=${st.n})`;

// A lean /v1/session client: counts bytes, keeps a short tail, calls onData for every output frame.
class Client {
  static open(relay, first) {
    return Client.over(new WebSocket(`${relay.wsUrl}/v1/session`, { headers: { Authorization: `Bearer ${TOKEN}` } }), first);
  }
  // A brokered terminal, opened as the share-link page opens it: the ticket in a subprotocol item.
  static openBrokered(relay, ticket, id) {
    const url = `${relay.wsUrl}/v1/broker/connect?session_id=${encodeURIComponent(id)}&cols=200&rows=50`;
    return Client.over(new WebSocket(url, [`zembrask.ticket.${ticket}`, 'zembrask']), null);
  }
  static over(ws, first) {
    return new Promise((resolve, reject) => {
      const c = new Client(ws);
      ws.once('open', () => { if (first) ws.send(JSON.stringify(first)); resolve(c); });
      ws.once('error', reject);
    });
  }
  constructor(ws) {
    this.ws = ws;
    this.bytes = 0;
    this.tail = '';
    this.onData = null;
    this.errors = [];
    ws.on('message', (d, binary) => {
      if (!binary) {
        const m = JSON.parse(d.toString());
        if (m.type === 'backlog') this.feed(Buffer.from(m.data_b64, 'base64'));
        if (m.type === 'error') this.errors.push(m.message);
        return;
      }
      this.feed(d);
    });
    this.closed = new Promise((r) => ws.on('close', r));
  }
  feed(d) {
    this.bytes += d.length;
    this.tail = (this.tail + d.toString('latin1')).slice(-256);
    this.onData?.(d);
  }
  until(pred, timeoutMs = 30000) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => { this.onData = null; reject(new Error(`timeout; tail ${JSON.stringify(this.tail)}`)); }, timeoutMs);
      const check = () => { if (pred(this)) { clearTimeout(t); this.onData = null; resolve(); } };
      this.onData = check;
      check();
    });
  }
  type(s) { this.ws.send(Buffer.from(s)); }
}

function connectFrame(id, user, port) {
  return { type: 'connect', session_id: id, account_id: 'bench', host: '127.0.0.1', port, username: user.name,
    password: user.password, cols: 200, rows: 50 };
}

async function shell(relay, id, user, port) {
  return ready(await Client.open(relay, connectFrame(id, user, port)));
}

async function ready(c) {
  await c.until((x) => x.tail.endsWith('$ ') || x.errors.length > 0);
  if (c.errors.length) throw new Error(c.errors[0]);
  return c;
}

// OpenSSH's client with a forced PTY and the bench key.
function ssh(env, args) {
  return spawn('ssh', ['-tt', '-i', env.key, '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no',
    '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', '-p', String(env.sshd.port),
    `${env.user.name}@127.0.0.1`, ...args], { stdio: ['pipe', 'pipe', 'ignore'] });
}

// Confines a process and all its threads (and the children it starts later) to the given cores.
function pin(pid, cores) {
  execFileSync('taskset', ['-a', '-p', '-c', cores, String(pid)], { stdio: 'ignore' });
}

function rssKiB(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
}

// Echo round trips: `send(ch)` types one character, `onOut(cb)` delivers output; a letter's echo ends a sample.
async function echoSamples(send, waitFor, count, gapMs = 5) {
  const samples = [];
  for (let i = 0; i < count; i++) {
    const ch = String.fromCharCode(97 + (i % 26));
    const t0 = process.hrtime.bigint();
    const seen = waitFor(ch);
    send(ch);
    const lost = await Promise.race([seen.then(() => false), sleep(5000).then(() => true)]);
    if (lost) throw new Error(`no echo of ${JSON.stringify(ch)} within 5 s`);
    samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (i % 40 === 39) { send('\x15'); await sleep(20); }  // clear the line now and then
    if (gapMs) await sleep(gapMs);
  }
  send('\x15');
  return samples;
}

// The 200 MiB text file in the account's home, and how many bytes its `cat` gives through the PTY.
function bigFile(env) {
  const file = `/home/${env.user.name}/big.txt`;
  execFileSync('sh', ['-c', `head -c ${Math.round(BIG_MIB * 1024 * 1024 * 3 / 4)} /dev/urandom | base64 -w 76 > ${file}`]);
  const size = statSync(file).size;
  const lines = Math.ceil(size / 77);
  const expected = size + lines;  // the PTY writes CR LF for every LF
  return { file, size, expected };
}

// `cat` of the file in an open shell; the rate from the first output byte to the end marker.
async function catThrough(c, big) {
  const before = c.bytes;
  let first = 0n;
  c.onData = () => {};
  const done = c.until((x) => { if (!first && x.bytes > before + 200) first = process.hrtime.bigint(); return x.tail.includes('END-2'); }, 300000);
  c.type(`cat ${big.file}; echo END-$((1+1))\r`);
  await done;
  const secs = Number(process.hrtime.bigint() - first) / 1e9;
  const got = c.bytes - before;
  return { rate: got / 1048576 / secs, got, secs, short: Math.max(0, big.expected - got + 100) };
}
const fmtRate = (r) => `${r.rate.toFixed(1)} MiB/s (${(r.got / 1048576).toFixed(1)} MiB in ${r.secs.toFixed(2)} s; ${r.short} bytes short of the file)`;

async function benchThroughput(env) {
  const big = bigFile(env);
  console.log(`throughput: ${(big.size / 1048576).toFixed(1)} MiB file, ${(big.expected / 1048576).toFixed(1)} MiB through the PTY`);

  const ratios = [];
  for (let round = 0; round < THROUGHPUT_ROUNDS; round++) {
    let direct = 0;
    // Direct OpenSSH.
    {
      const child = ssh(env, [`cat ${big.file}`]);
      let bytes = 0;
      let first = 0n;
      child.stdout.on('data', (d) => { if (!first) first = process.hrtime.bigint(); bytes += d.length; });
      await new Promise((r) => child.on('exit', r));
      const secs = Number(process.hrtime.bigint() - first) / 1e9;
      direct = bytes / 1048576 / secs;
      console.log(`  ssh -tt:  ${direct.toFixed(1)} MiB/s (${(bytes / 1048576).toFixed(1)} MiB in ${secs.toFixed(2)} s)`);
    }
    // Through the relay.
    {
      const c = await shell(env.relay, `bench-tp-${round}`, env.user, env.sshd.port);
      const r = await catThrough(c, big);
      console.log(`  relay:    ${fmtRate(r)}`);
      ratios.push(r.rate / direct);
      c.ws.terminate();
    }
  }
  const sorted = [...ratios].sort((a, b) => a - b);
  console.log(`  relay / ssh -tt, per round: median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)}x ` +
    `[${sorted[0].toFixed(2)}-${sorted[sorted.length - 1].toFixed(2)}] over ${ratios.length} rounds`);
}

// /v1/broker/connect against /v1/session on one relay, on the same sshd and file.
async function benchBroker(env) {
  const signer = makeSigner();
  const relay = await startRelay({ ...EXTRA_ENV, BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'bench-broker-pass' },
    { ownSession: true });
  try {
    const claims = recordClaims();
    const provisioning = signer.ticket(claims);
    const body = { record_id: claims.record_id, target_host: '127.0.0.1', target_port: env.sshd.port, target_username: env.user.name };
    const send = (b) => fetch(`${relay.url}/v1/broker/provision`, {
      method: 'POST', headers: { authorization: `Bearer ${provisioning}`, 'content-type': 'application/json' }, body: JSON.stringify(b),
    }).then((r) => r.text());
    const { fingerprint } = JSON.parse(await send(body));
    const stored = await send({ ...body, confirm_fingerprint: fingerprint, password: env.user.password });
    if (stored !== '{"step":"provisioned"}') throw new Error(`provisioning failed: ${stored}`);
    const browser = signer.ticket({ ...claims, role: 'viewer', jti: `bench-${process.pid}`, exp_ms: Date.now() + 3600000 });

    const big = bigFile(env);
    console.log(`broker throughput: ${(big.size / 1048576).toFixed(1)} MiB file, ${(big.expected / 1048576).toFixed(1)} MiB through the PTY`);
    const rates = { session: [], broker: [] };
    const open = {
      session: (id) => shell(relay, id, env.user, env.sshd.port),
      broker: async (id) => ready(await Client.openBrokered(relay, browser, id)),
    };
    for (let round = 0; round < 2; round++) {
      for (const route of round === 0 ? ['session', 'broker'] : ['broker', 'session']) {
        const c = await open[route](`bench-${route}-${round}`);
        const r = await catThrough(c, big);
        rates[route].push(r.rate);
        console.log(`  ${(route === 'broker' ? '/v1/broker/connect:' : '/v1/session:').padEnd(20)} ${fmtRate(r)}`);
        c.ws.terminate();
      }
    }
    const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
    console.log(`  broker / session: ${(100 * mean(rates.broker) / mean(rates.session)).toFixed(1)} % (target >= 95 %)`);
  } finally {
    await relay.stop();
    cleanupDir(relay.cwd);
  }
}

async function benchEcho(env) {
  const count = 300;
  const c = await shell(env.relay, 'bench-echo', env.user, env.sshd.port);
  let waiter = null;
  c.onData = (d) => { if (waiter && d.toString('latin1').includes(waiter.ch)) { const w = waiter; waiter = null; w.resolve(); } };
  const relaySamples = await echoSamples((ch) => c.type(ch),
    (ch) => new Promise((resolve) => { waiter = { ch, resolve }; }), count);
  c.ws.terminate();

  const child = ssh(env, []);
  let out = '';
  let sshWaiter = null;
  child.stdout.on('data', (d) => {
    out = (out + d.toString('latin1')).slice(-256);
    if (sshWaiter && d.toString('latin1').includes(sshWaiter.ch)) { const w = sshWaiter; sshWaiter = null; w.resolve(); }
  });
  while (!out.endsWith('$ ')) await sleep(10);
  const sshSamples = await echoSamples((ch) => child.stdin.write(ch),
    (ch) => new Promise((resolve) => { sshWaiter = { ch, resolve }; }), count);
  child.kill();
  console.log('echo round trip:');
  console.log(`  ssh -tt:  ${fmt(stats(sshSamples))}`);
  console.log(`  relay:    ${fmt(stats(relaySamples))}`);
}

async function benchIdle(env) {
  const n = 200;
  const relay = await startRelay(EXTRA_ENV, { ownSession: true });
  try {
    await sleep(300);
    const base = rssKiB(relay.child.pid);
    for (let i = 0; i < n; i += 20) {
      await Promise.all(Array.from({ length: 20 }, async (_, k) => {
        const c = await shell(relay, `idle-${i + k}`, env.user, env.sshd.port);
        c.ws.close();
        await c.closed;
      }));
    }
    await sleep(2000);
    const after = rssKiB(relay.child.pid);
    console.log(`idle sessions: ${n} detached sessions: RSS ${(base / 1024).toFixed(1)} MiB -> ${(after / 1024).toFixed(1)} MiB, ` +
      `${((after - base) / n).toFixed(0)} KiB per session`);
  } finally {
    await relay.stop();
    cleanupDir(relay.cwd);
  }
}

// The echo of one established session (through the relay, or a direct `ssh -tt` as the machine's own
// baseline) while 50 relay sessions connect at once.
async function benchStorm(env, via, placement) {
  const relay = await startRelay(EXTRA_ENV, { ownSession: true });
  const stormPort = placement === 'apart' ? env.stormSshd.port : env.sshd.port;
  const all = `0-${os.availableParallelism() - 1}`;
  if (placement === 'apart') {
    for (const pid of [process.pid, relay.child.pid, env.sshd.child.pid]) pin(pid, env.cpus.relay);
    pin(env.stormSshd.child.pid, env.cpus.storm);
  }
  let stop = () => {};
  try {
    let send;
    let sample;
    let waiter = null;
    const onOut = (d) => { if (waiter && d.toString('latin1').includes(waiter.ch)) { const w = waiter; waiter = null; w.resolve(); } };
    if (via === 'relay') {
      const c = await shell(relay, 'storm-echo', env.user, env.sshd.port);
      c.onData = onOut;
      send = (ch) => c.type(ch);
      stop = () => c.ws.terminate();
    } else {
      const child = ssh(env, []);
      let out = '';
      child.stdout.on('data', (d) => { out = (out + d.toString('latin1')).slice(-256); onOut(d); });
      while (!out.endsWith('$ ')) await sleep(10);
      send = (ch) => child.stdin.write(ch);
      stop = () => child.kill();
    }
    sample = (count) => echoSamples(send, (ch) => new Promise((resolve) => { waiter = { ch, resolve }; }), count, 10);
    const quiet = await sample(150);
    // A storm lasts about two seconds: several of them, with their samples pooled, give a p99 that does
    // not hang on one or two samples.
    const during = [];
    const took = [];
    let failed = 0;
    let why;
    for (let round = 0; round < STORM_ROUNDS; round++) {
      let connecting = true;
      const storm = (async () => {
        const t0 = Date.now();
        const results = await Promise.allSettled(
          Array.from({ length: 50 }, (_, k) => shell(relay, `storm-${round}-${k}`, env.user, stormPort)));
        connecting = false;
        took.push((Date.now() - t0) / 1000);
        for (const r of results) {
          // The shell's exit ends the session (a detach alone would keep it).
          if (r.status === 'fulfilled') { r.value.type('exit\r'); r.value.ws.close(); }
          else { failed++; why ??= r.reason?.message; }
        }
      })();
      while (connecting) during.push(...await sample(10));
      await storm;
      await sleep(2000);  // the ended sessions go before the next round
    }
    console.log(`echo of one ${via === 'relay' ? 'relay session' : '`ssh -tt` session'} while 50 relay sessions connect` +
      (placement === 'apart' ? ` (their target on cores ${env.cpus.storm}, the rest on ${env.cpus.relay}):` : ' (one machine):'));
    console.log(`  quiet:    ${fmt(stats(quiet))}`);
    console.log(`  storm:    ${fmt(stats(during))} (${STORM_ROUNDS} rounds; 50 sessions open in ` +
      `${took.map((t) => t.toFixed(2)).join(', ')} s${failed ? `; ${failed} failed: ${why}` : ''})`);
  } finally {
    stop();
    await relay.stop();
    cleanupDir(relay.cwd);
    if (placement === 'apart') for (const pid of [process.pid, env.sshd.child.pid]) pin(pid, all);
  }
}

async function main() {
  const which = process.argv[2] ?? 'all';
  const sshd = await Sshd.start({ extraConfig: 'MaxStartups 1000\nMaxSessions 1000\nLogLevel ERROR' });
  const user = createUser();
  const key = path.join(sshd.dir, 'client_key');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  const ssh = `/home/${user.name}/.ssh`;
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  writeFileSync(`${ssh}/authorized_keys`, readFileSync(`${key}.pub`));
  const uid = Number(execFileSync('id', ['-u', user.name]).toString());
  chownSync(ssh, uid, uid);
  chownSync(`${ssh}/authorized_keys`, uid, uid);
  // For the storm "apart": the storm's target gets cores of its own, as a target on another machine would;
  // this process, its `ssh -tt`, the relay and the established session's sshd share the others.
  const stormSshd = await Sshd.start({ extraConfig: 'MaxStartups 1000\nMaxSessions 1000\nLogLevel ERROR' });
  const n = os.availableParallelism();
  const stormCores = Math.max(1, Math.floor((n * 3) / 8));
  const cpus = { relay: `0-${n - stormCores - 1}`, storm: `${n - stormCores}-${n - 1}` };
  const relay = await startRelay(EXTRA_ENV, { ownSession: true });
  const env = { sshd, stormSshd, cpus, user, key, relay };
  try {
    if (which === 'throughput' || which === 'all') await benchThroughput(env);
    if (which === 'broker' || which === 'all') await benchBroker(env);
    if (which === 'echo' || which === 'all') await benchEcho(env);
    if (which === 'idle' || which === 'all') await benchIdle(env);
    if (which === 'storm' || which === 'all') {
      for (const placement of ['together', 'apart']) {
        await benchStorm(env, 'ssh', placement);
        await benchStorm(env, 'relay', placement);
      }
    }
  } finally {
    // Every step runs even when an earlier one fails: nothing may be left behind.
    const steps = [async () => { await relay.stop(); cleanupDir(relay.cwd); }, () => sshd.stop(), () => stormSshd.stop(),
      () => user.remove()];
    for (const step of steps) {
      try { await step(); } catch (e) { console.error(`cleanup: ${e.message}`); }
    }
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
