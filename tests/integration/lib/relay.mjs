// Test harness: starts the real relay binary in a temporary working directory on a free loopback port,
// waits for its listening line, and stops it. Every process it starts is killed when the test ends.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { captureRelayFiles } from './capture.mjs';
import { appendLog, recordErrorText, registerEnvSecrets, registerSecret, relayLogFile } from './secrets.mjs';

export const RELAY_BIN = process.env.RELAY_BIN ?? path.resolve(import.meta.dirname, '../../../build/zembrask-relay-server');
// Set for a relay built with ASan and UBSan. Its resident memory is mostly the sanitizers' own (shadow memory,
// and the quarantine that keeps freed blocks for up to 256 MiB), so memory bounds are checked against the plain
// build only; everything else is checked against both.
export const SANITIZED_RELAY = process.env.ZRS_RELAY_SANITIZED === '1';
export const TOKEN = 'test-relay-token-0123456789';
export const PASSPHRASE = 'test-cache-passphrase';
registerSecret(TOKEN, 'RELAY_AUTH_TOKEN');
registerSecret(PASSPHRASE, 'RELAY_CACHE_PASSPHRASE');

export function tempDir(prefix = 'zrs-') {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A free port below the kernel's ephemeral range, for a test that needs a port to stay closed. A port from
// freePort() can be taken again while such a test waits: by another test's listener, or as the source port of
// an outgoing connection, which then connects to itself. Neither lands below the ephemeral range.
export async function closedPort() {
  const [low] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  const floor = 10000;
  if (low < floor + 1000) return freePort();  // a machine with no room below its range
  for (let tries = 0; tries < 100; tries++) {
    const port = floor + crypto.randomInt(low - floor);
    const free = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.unref();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

// Environment for the relay: only what the test gives (plus PATH), so the machine's variables never leak in.
// The sanitizer settings are the one exception: against a sanitized relay they send every report to the
// directory that the run checks at its end.
const SANITIZER_VARS = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'];
export function baseEnv(extra = {}) {
  const env = { PATH: process.env.PATH, NO_COLOR: '1' };
  for (const k of SANITIZER_VARS) if (process.env[k]) env[k] = process.env[k];
  for (const [k, v] of Object.entries(extra)) if (v !== undefined) env[k] = v;
  return env;
}

// Runs the relay until it exits (for start-up failures); resolves { code, stdout, stderr }.
export function runToExit(env, { cwd = tempDir(), timeoutMs = 10000 } = {}) {
  return new Promise((resolve) => {
    registerEnvSecrets(env);
    const child = spawn(RELAY_BIN, [], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const outLog = relayLogFile('stdout');
    const errLog = relayLogFile('stderr');
    child.stdout.on('data', (d) => { stdout += d; appendLog(outLog, d); });
    child.stderr.on('data', (d) => { stderr += d; appendLog(errLog, d); });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, cwd });
    });
  });
}

export class Relay {
  constructor(child, port, cwd) {
    this.child = child;
    this.port = port;
    this.cwd = cwd;
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    // Kept for the secrets check, however the process was started.
    const outLog = relayLogFile('stdout');
    const errLog = relayLogFile('stderr');
    child.stdout?.on('data', (d) => appendLog(outLog, d));
    child.stderr?.on('data', (d) => appendLog(errLog, d));
  }
  get url() { return `http://127.0.0.1:${this.port}`; }
  get wsUrl() { return `ws://127.0.0.1:${this.port}`; }
  // Resolves once a stdout line matching `re` has appeared (looking at what came before too).
  waitForLog(re, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.stdout.match(re);
        if (m) { cleanup(); resolve(m); }
      };
      const timer = setTimeout(() => { cleanup(); reject(new Error(`log ${re} not seen; stdout:\n${this.stdout}\nstderr:\n${this.stderr}`)); }, timeoutMs);
      const cleanup = () => { clearTimeout(timer); this.child.stdout.off('data', check); };
      this.child.stdout.on('data', check);
      check();
    });
  }
  async stop(signal = 'SIGINT') {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill(signal);
    const t = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    const r = await this.exited;
    clearTimeout(t);
    captureRelayFiles(this.cwd, this.env);
    return r;
  }
}

// Starts the relay with the two required secrets (unless overridden) on a free port and waits until it listens.
// `ownSession` starts it in a session of its own, as a service runs: the scheduler then shares the processor
// between it and this process as between two programs, not as within one (for benchmarks). `wrapper` is a
// command that execs the binary given as its last argument (e.g. ['prlimit', '--nofile=64:64']), so the
// child's PID is still the relay's.
export async function startRelay(extraEnv = {}, { cwd = tempDir(), ownSession = false, wrapper = [] } = {}) {
  const port = await freePort();
  const env = baseEnv({
    RELAY_AUTH_TOKEN: TOKEN,
    RELAY_CACHE_PASSPHRASE: PASSPHRASE,
    BIND_ADDR: `127.0.0.1:${port}`,
    ...extraEnv,
  });
  registerEnvSecrets(env);
  const [cmd, ...args] = [...wrapper, RELAY_BIN];
  const child = spawn(cmd, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'], detached: ownSession });
  const relay = new Relay(child, port, cwd);
  relay.env = env;
  child.stdout.on('data', (d) => (relay.stdout += d));
  child.stderr.on('data', (d) => (relay.stderr += d));
  // A binary that cannot be started fails this call, so the caller's clean-up still runs; unheard, the
  // spawn error would end the whole process and leave the peers it had started running.
  const spawnFailed = new Promise((_, reject) => child.once('error', (e) => reject(new Error(`starting ${cmd}: ${e.message}`))));
  await Promise.race([relay.waitForLog(/listening on/), spawnFailed]);
  return relay;
}

export function cleanupDir(dir) {
  try { rmSync(dir, { recursive: true, force: true }); } catch { /* already gone */ }
}

// A raw HTTP/1.1 exchange over one TCP connection (for malformed requests and exact bytes). Resolves the
// answer as text, or with `binary` as the bytes exactly as they arrived (a Buffer).
export function rawHttp(port, request, { timeoutMs = 5000, binary = false } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    const done = () => {
      const bytes = Buffer.concat(chunks);
      const text = bytes.toString();
      if (/^HTTP\/1\.[01] [45]\d\d/.test(text)) recordErrorText('raw http', text);
      return binary ? bytes : text;
    };
    const timer = setTimeout(() => { sock.destroy(); resolve(done()); }, timeoutMs);
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => { clearTimeout(timer); resolve(done()); });
    sock.on('error', (e) => { clearTimeout(timer); chunks.length ? resolve(done()) : reject(e); });
    sock.write(request);
  });
}
