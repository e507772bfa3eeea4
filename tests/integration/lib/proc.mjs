// What a process holds now, read from /proc: the figures the tests use to show that a peer cannot make
// the relay keep memory, threads or descriptors; and the one way the fixtures stop a peer they started.
import { readdirSync, readFileSync } from 'node:fs';

const MiB = 1024 * 1024;

function statusField(pid, name) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
  if (!m) throw new Error(`/proc/${pid}/status has no ${name}`);
  return Number(m[1]);
}

// Resident memory in bytes.
export function rssBytes(pid) {
  return statusField(pid, 'VmRSS') * 1024;
}

export function rssKiB(pid) {
  return statusField(pid, 'VmRSS');
}

export function rssMiB(pid) {
  return rssBytes(pid) / MiB;
}

export function threadCount(pid) {
  return statusField(pid, 'Threads');
}

export function descriptorCount(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// Stops a child process by its id: SIGTERM, then SIGKILL when it has not exited within 2 s. Resolves once it
// has exited (at once when it already had).
export function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(() => child.kill('SIGKILL'), 2000);
    child.once('exit', () => { clearTimeout(t); resolve(); });
    child.kill('SIGTERM');
  });
}
