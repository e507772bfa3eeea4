// Capture mode for fuzzing seeds. With ZRS_FUZZ_CAPTURE set to a directory, every request path, query,
// body, raw request head and WebSocket message a test sends is appended there, one file per distinct
// input, in a subdirectory named after what it is and where it went (for example "body@v1.broker.provision",
// "ws-text@v1.session", "query@v1.broker.vnc"). scripts/seed-fuzz-corpus turns a capture into corpus files.
// Without the variable nothing is wrapped and nothing is written.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import WebSocket from 'ws';

const dir = process.env.ZRS_FUZZ_CAPTURE;
// A bound on what one test process writes, so a load test cannot fill the disk.
const MAX_FILES = 2000;
const MAX_BYTES = 65536;
let written = 0;

function slug(pathname) {
  return pathname.replace(/^\/+/, '').replace(/[^A-Za-z0-9_-]+/g, '.') || 'root';
}

export function capture(kind, where, data) {
  if (!dir || written >= MAX_FILES || data == null) return;
  let bytes;
  try {
    bytes = Buffer.isBuffer(data) || data instanceof Uint8Array ? Buffer.from(data)
      : data instanceof ArrayBuffer ? Buffer.from(new Uint8Array(data)) : Buffer.from(String(data));
  } catch { return; }
  if (bytes.length === 0 || bytes.length > MAX_BYTES) return;
  const sub = path.join(dir, where ? `${kind}@${slug(where)}` : kind);
  const name = createHash('sha256').update(bytes).digest('hex').slice(0, 24);
  try {
    mkdirSync(sub, { recursive: true });
    writeFileSync(path.join(sub, name), bytes, { flag: 'wx' });
    written += 1;
  } catch { /* already captured, or the directory is gone */ }
}

function captureUrl(url, method = 'GET') {
  let u;
  try { u = new URL(String(url)); } catch { return; }
  capture('path', method.toUpperCase(), u.pathname);
  if (u.search.length > 1) capture('query', u.pathname, u.search.slice(1));
  for (const key of ['ticket', 'access_ticket']) {
    const t = u.searchParams.get(key);
    if (t) capture('bearer', '', t);
  }
}

function captureAuthorization(value) {
  const m = /^Bearer\s+(.+)$/i.exec(String(value ?? ''));
  if (m) capture('bearer', '', m[1]);
}

function install() {
  const realFetch = globalThis.fetch;
  globalThis.fetch = function capturedFetch(input, init = {}) {
    try {
      const url = input instanceof Request ? input.url : input;
      const method = init.method ?? (input instanceof Request ? input.method : 'GET');
      captureUrl(url, method);
      const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
      captureAuthorization(headers.get('authorization'));
      if (typeof init.body === 'string' || init.body instanceof Uint8Array) {
        capture('body', new URL(String(url)).pathname, init.body);
      }
    } catch { /* capture never changes what the test does */ }
    return realFetch.call(this, input, init);
  };

  // A client socket's URL (path and query) is taken at its first event, so sockets that never send count too.
  const realEmit = WebSocket.prototype.emit;
  WebSocket.prototype.emit = function capturedEmit(...args) {
    if (!this.zrsCaptureSeen) {
      this.zrsCaptureSeen = true;
      try { if (this.url) captureUrl(this.url, 'GET'); } catch { /* ignore */ }
    }
    return realEmit.apply(this, args);
  };
  const realSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function capturedSend(data, ...rest) {
    try {
      const where = new URL(this.url).pathname;
      capture(typeof data === 'string' ? 'ws-text' : 'ws-binary', where, data);
    } catch { /* ignore */ }
    return realSend.call(this, data, ...rest);
  };
  // The first bytes written on each TCP socket: a request head when they start with a request line (fetch,
  // ws and the raw exchanges all write their heads this way; answers and other streams are left alone).
  const realWrite = net.Socket.prototype.write;
  net.Socket.prototype.write = function capturedWrite(chunk, ...rest) {
    if (!this.zrsCaptureWritten) {
      this.zrsCaptureWritten = true;
      try {
        const bytes = typeof chunk === 'string' ? Buffer.from(chunk, 'latin1') : Buffer.from(chunk);
        if (/^[A-Z]+ \S+ HTTP\/1\.[01]\r?\n/.test(bytes.toString('latin1'))) capture('head', '', bytes);
      } catch { /* ignore */ }
    }
    return realWrite.call(this, chunk, ...rest);
  };
}

// The files a stopped relay left: its broker store, the share links beside it and the names of its
// recordings (the recordings themselves are sealed with a key derived from the test's passphrase).
export function captureRelayFiles(cwd, env = {}) {
  if (!dir || !cwd) return;
  const store = path.resolve(cwd, env.BROKER_STORE_PATH || 'broker_store.json');
  const files = [['store', store], ['share-links', path.join(path.dirname(store), 'share_links.json')]];
  for (const [kind, file] of files) {
    try { if (existsSync(file) && statSync(file).isFile()) capture(kind, '', readFileSync(file)); } catch { /* gone */ }
  }
  if (!env.RDP_RECORDINGS_PATH) return;
  const walk = (d, depth) => {
    if (depth > 3) return;
    let entries = [];
    try { entries = readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      if (e.isDirectory()) walk(path.join(d, e.name), depth + 1);
      else capture('recording-name', '', e.name);
    }
  };
  walk(path.resolve(cwd, env.RDP_RECORDINGS_PATH), 0);
}

if (dir) install();
