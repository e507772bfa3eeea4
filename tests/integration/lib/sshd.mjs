// Test peer: a real OpenSSH server on a loopback port with its own configuration, host key, pid file and
// log in a temporary directory, and a password account created for the test and removed afterwards.
// Tests run as root. Every process started here is stopped by PID.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { cleanupDir, freePort, tempDir } from './relay.mjs';
import { registerSecret } from './secrets.mjs';
import { sleep } from './wait.mjs';

const SSHD = '/usr/sbin/sshd';

// What the fixtures here start, for lib/needs.mjs.
export const SSHD_PROGRAMS = [SSHD, 'ssh-keygen'];

// A new Ed25519 host key at `file` (and `file`.pub).
export function makeHostKey(file) {
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'zrs-test', '-f', file]);
  return file;
}

// The key's SHA-256 fingerprint as ssh-keygen shows it, without the "SHA256:" prefix.
export function fingerprintOf(keyFile) {
  const out = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', `${keyFile}.pub`]).toString();
  return out.split(' ')[1].replace(/^SHA256:/, '');
}

// Resolves once something on the port answers with an SSH identification line.
async function waitForBanner(port, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      const t = setTimeout(() => { s.destroy(); resolve(false); }, 1000);
      s.on('data', (d) => { clearTimeout(t); s.destroy(); resolve(d.toString().startsWith('SSH-')); });
      s.on('error', () => { clearTimeout(t); resolve(false); });
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`sshd on port ${port} did not come up`);
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch { return -1; }
}

// Every process below `root` (children first found, then theirs).
function descendants(root) {
  const all = readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
  const out = [];
  let frontier = [root];
  while (frontier.length) {
    const next = all.filter((p) => frontier.includes(parentOf(p)));
    out.push(...next);
    frontier = next;
  }
  return out;
}

// Still an sshd process (a remembered PID could have been reused).
function isSshd(pid) {
  try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith('sshd'); } catch { return false; }
}

export class Sshd {
  constructor(dir, port, hostKey) {
    this.dir = dir;
    this.port = port;
    this.hostKey = hostKey;
    this.logFile = path.join(dir, 'sshd.log');
    this.child = null;
  }

  // Starts sshd on a free port (or `port`) with a fresh host key unless `hostKey` names one.
  static async start({ port, hostKey, extraConfig = '' } = {}) {
    const dir = tempDir('zrs-sshd-');
    const key = hostKey ?? makeHostKey(path.join(dir, 'host_key'));
    const sshd = new Sshd(dir, port ?? await freePort(), key);
    sshd.extraConfig = extraConfig;
    await sshd.listen();
    return sshd;
  }

  get fingerprint() { return fingerprintOf(this.hostKey); }

  writeConfig() {
    const cfg = [
      'ListenAddress 127.0.0.1',
      `Port ${this.port}`,
      `HostKey ${this.hostKey}`,
      `PidFile ${path.join(this.dir, 'sshd.pid')}`,
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'PubkeyAuthentication yes',
      'UsePAM no',
      'PrintMotd no',
      'PrintLastLog no',
      'LogLevel VERBOSE',
      this.extraConfig ?? '',
    ].join('\n') + '\n';
    this.config = path.join(this.dir, 'sshd_config');
    writeFileSync(this.config, cfg);
  }

  // (Re)starts the listener; existing connections keep their own processes.
  async listen() {
    if (!existsSync('/run/sshd')) mkdirSync('/run/sshd', { recursive: true });
    this.writeConfig();
    const child = spawn(SSHD, ['-D', '-f', this.config, '-E', this.logFile], { stdio: 'ignore' });
    this.child = child;
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    await waitForBanner(this.port);
  }

  // Every connection process below the listener, and those left behind by earlier listeners.
  connectionPids() {
    const current = this.child ? descendants(this.child.pid) : [];
    this.orphans = (this.orphans ?? []).filter((p) => !current.includes(p) && isSshd(p));
    return [...current, ...this.orphans];
  }

  // Drops every SSH connection at once (SIGKILL to the per-connection processes), like a crashed target.
  killConnections() {
    const pids = this.connectionPids();
    for (const pid of pids.reverse()) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ } }
    this.orphans = [];
    return pids.length;
  }

  // Stops the listener only; its connections keep running (and are remembered for killConnections).
  async stopListener() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.orphans = this.connectionPids();
    this.child.kill('SIGTERM');
    await this.exited;
  }

  // Restarts the listener with another host key (the same port).
  async restartWithKey(hostKey) {
    await this.stopListener();
    this.hostKey = hostKey;
    await this.listen();
  }

  log() { try { return readFileSync(this.logFile, 'utf8'); } catch { return ''; } }

  async stop() {
    this.killConnections();
    await this.stopListener();
    cleanupDir(this.dir);
  }
}

// The PIDs of the processes running as `uid`.
function processesOf(uid) {
  const out = [];
  for (const n of readdirSync('/proc')) {
    if (!/^\d+$/.test(n)) continue;
    try {
      const m = readFileSync(`/proc/${n}/status`, 'utf8').match(/^Uid:\s+(\d+)/m);
      if (m && Number(m[1]) === uid) out.push(Number(n));
    } catch { /* exited meanwhile */ }
  }
  return out;
}

// A local account that logs in with a password: a random name and password, removed with remove().
export function createUser() {
  const name = `zrs${crypto.randomBytes(4).toString('hex')}`;
  const password = registerSecret(`pw-${crypto.randomBytes(9).toString('base64url')}`, 'sshd account password');
  execFileSync('useradd', ['-m', '-s', '/bin/bash', name]);
  execFileSync('chpasswd', [], { input: `${name}:${password}\n` });
  // A quiet, predictable prompt so tests can tell when the shell is ready.
  writeFileSync(`/home/${name}/.bashrc`, "PS1='$ '\nbind 'set enable-bracketed-paste off' 2>/dev/null\n");
  const uid = Number(execFileSync('id', ['-u', name]).toString().trim());
  return {
    name,
    password,
    remove() {
      for (const pid of processesOf(uid)) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ } }
      try { execFileSync('userdel', ['-r', '-f', name], { stdio: 'ignore' }); } catch { /* already gone */ }
    },
  };
}
