// What a process holds now, read from /proc: the figures the tests use to show that a peer cannot make
// the relay keep memory, threads or descriptors.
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
