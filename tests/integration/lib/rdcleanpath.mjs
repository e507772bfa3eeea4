// A small RDCleanPath client for tests: its own DER encoder and decoder (explicit context tags, version 3390,
// as the browser RDP component speaks it), a real X.224 Connection Request, a CredSSP TSRequest carrying an
// NTLM NEGOTIATE message, and the independent way to learn a server's certificate pin (X.224 then Node's
// TLS). Nothing here uses the relay's code.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import WebSocket from 'ws';

export const VERSION = 3390;

// ---- DER

function derLength(n) {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) bytes.unshift(v & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}
export function tlv(tag, content) {
  const c = Buffer.from(content);
  return Buffer.concat([Buffer.from([tag]), derLength(c.length), c]);
}
function derInteger(n) {
  const bytes = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) bytes.unshift(v & 0xff);
  if (bytes.length === 0 || bytes[0] & 0x80) bytes.unshift(0);
  return tlv(0x02, bytes);
}
const explicit = (n, inner) => tlv(0xa0 + n, inner);
const utf8 = (s) => tlv(0x0c, Buffer.from(s, 'utf8'));
const octets = (b) => tlv(0x04, b);

// Reads one TLV at `pos`: { tag, start (content), end }.
function readTlv(buf, pos) {
  const tag = buf[pos];
  let len = buf[pos + 1];
  let start = pos + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    len = 0;
    for (let i = 0; i < n; ++i) len = len * 256 + buf[pos + 2 + i];
    start += n;
  }
  if (start + len > buf.length) throw new Error('truncated DER');
  return { tag, start, end: start + len };
}
function readInteger(buf, t) {
  let v = 0;
  for (let i = t.start; i < t.end; ++i) v = v * 256 + buf[i];
  return v;
}

// An RDCleanPath message from its fields: { version, destination, proxyAuth, serverAuth, pcb, x224 (Buffer),
// chain ([Buffer]), serverAddr }. Fields left undefined are left out.
export function encodePdu(f) {
  const parts = [explicit(0, derInteger(f.version ?? VERSION))];
  if (f.destination !== undefined) parts.push(explicit(2, utf8(f.destination)));
  if (f.proxyAuth !== undefined) parts.push(explicit(3, utf8(f.proxyAuth)));
  if (f.serverAuth !== undefined) parts.push(explicit(4, utf8(f.serverAuth)));
  if (f.pcb !== undefined) parts.push(explicit(5, utf8(f.pcb)));
  if (f.x224 !== undefined) parts.push(explicit(6, octets(f.x224)));
  if (f.chain !== undefined) parts.push(explicit(7, tlv(0x30, Buffer.concat(f.chain.map(octets)))));
  if (f.serverAddr !== undefined) parts.push(explicit(9, utf8(f.serverAddr)));
  return tlv(0x30, Buffer.concat(parts));
}

export function decodePdu(buf) {
  const outer = readTlv(buf, 0);
  if (outer.tag !== 0x30) throw new Error('not a SEQUENCE');
  if (outer.end !== buf.length) throw new Error('bytes after the message');
  const out = {};
  for (let pos = outer.start; pos < outer.end;) {
    const field = readTlv(buf, pos);
    const inner = readTlv(buf, field.start);
    const n = field.tag - 0xa0;
    const content = buf.subarray(inner.start, inner.end);
    if (n === 0) out.version = readInteger(buf, inner);
    else if (n === 1) out.error = content;
    else if (n === 2) out.destination = content.toString('utf8');
    else if (n === 3) out.proxyAuth = content.toString('utf8');
    else if (n === 6) out.x224 = Buffer.from(content);
    else if (n === 7) {
      out.chain = [];
      for (let p = inner.start; p < inner.end;) {
        const c = readTlv(buf, p);
        out.chain.push(Buffer.from(buf.subarray(c.start, c.end)));
        p = c.end;
      }
    } else if (n === 9) out.serverAddr = content.toString('utf8');
    pos = field.end;
  }
  return out;
}

// ---- RDP

// TPKT + X.224 Connection Request with a negotiation request for TLS and CredSSP (protocols 3).
export function x224Request(protocols = 3) {
  const neg = Buffer.from([0x01, 0x00, 0x08, 0x00, protocols & 0xff, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from([0x0e, 0xe0, 0, 0, 0, 0, 0]), neg]);
  const tpkt = Buffer.from([3, 0, 0, 4 + body.length]);
  return Buffer.concat([tpkt, body]);
}

// An NTLM NEGOTIATE message (no domain, no workstation, with the version field).
export function ntlmNegotiate() {
  const b = Buffer.alloc(40);
  b.write('NTLMSSP\0', 0, 'latin1');
  b.writeUInt32LE(1, 8);
  b.writeUInt32LE(0xe2088235, 12);
  b.writeUInt32LE(40 << 16, 20); // domain: length 0, offset 40
  b.writeUInt32LE(40 << 16, 28); // workstation: length 0, offset 40
  Buffer.from([6, 1, 0xb1, 0x1d, 0, 0, 0, 0x0f]).copy(b, 32);
  return b;
}

// TSRequest { version [0] 2, negoTokens [1] SEQUENCE OF SEQUENCE { [0] OCTET STRING } }.
export function tsRequest(token = ntlmNegotiate()) {
  return tlv(0x30, Buffer.concat([explicit(0, derInteger(2)),
    explicit(1, tlv(0x30, tlv(0x30, explicit(0, octets(token)))))]));
}

export const sha256hex = (der) => createHash('sha256').update(der).digest('hex');

// A self-signed certificate of a test's own in `dir`: its key and PEM text, and its pin.
export function makeCert(dir, name) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.pem`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', `/CN=${name}`, '-days', '2', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const pem = readFileSync(cert, 'utf8');
  const der = Buffer.from(pem.replace(/-----[^-]+-----/g, '').replace(/\s+/g, ''), 'base64');
  return { key: readFileSync(key), cert: pem, pin: sha256hex(der) };
}

// The pin of an RDP server learned without the relay: X.224 over TCP, then a TLS handshake by Node.
export function serverPin(port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host, port });
    let got = Buffer.alloc(0);
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('pin: timed out')); }, 10000);
    sock.on('error', reject);
    sock.on('connect', () => sock.write(x224Request()));
    const onData = (d) => {
      got = Buffer.concat([got, d]);
      if (got.length < 4 || got.length < got.readUInt16BE(2)) return;
      sock.off('data', onData);
      const t = tls.connect({ socket: sock, rejectUnauthorized: false, servername: 'rdp-target' }, () => {
        const raw = t.getPeerCertificate(true).raw;
        clearTimeout(timer);
        t.destroy();
        resolve(sha256hex(raw));
      });
      t.on('error', (e) => { clearTimeout(timer); reject(e); });
    };
    sock.on('data', onData);
  });
}

// The browser side of /v1/web-rdp: every binary message and the close, in order.
export class CleanPathSocket {
  constructor(ws) {
    this.ws = ws;
    this.messages = []; // Buffers
    this.sizes = [];    // the length of every binary message, in order
    this.closeCode = null;
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code) => { this.closeCode = code; this.wake(); resolve(code); }));
    ws.on('message', (data, isBinary) => {
      if (isBinary) { this.messages.push(Buffer.from(data)); this.sizes.push(data.length); }
      this.wake();
    });
    ws.on('error', () => {});
  }
  wake() { for (const w of this.waiters.splice(0)) w(); }

  // `rawQuery` (without "?") replaces the query built from `token`.
  static open(relay, token, rawQuery) {
    return new Promise((resolve, reject) => {
      let q = token === undefined ? '' : `?token=${encodeURIComponent(token)}`;
      if (rawQuery !== undefined) q = `?${rawQuery}`;
      const ws = new WebSocket(`${relay.wsUrl}/v1/web-rdp${q}`);
      ws.on('open', () => resolve(new CleanPathSocket(ws)));
      ws.on('unexpected-response', (_req, res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode, body })));
      });
      ws.on('error', (e) => reject(e));
    });
  }

  // Resolves with the next binary message (waiting up to timeoutMs), or null once the socket has closed.
  async next(timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      if (this.messages.length > 0) return this.messages.shift();
      if (this.closeCode !== null) return null;
      if (Date.now() > end) throw new Error('no message');
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, 50); });
    }
  }

  // Gathers binary messages until `n` bytes have come.
  async bytes(n, timeoutMs = 10000) {
    const parts = [];
    let have = 0;
    while (have < n) {
      const m = await this.next(timeoutMs);
      if (m === null) break;
      parts.push(m);
      have += m.length;
    }
    return Buffer.concat(parts);
  }

  send(buf) { this.ws.send(buf, { binary: true }); }
  async waitClosed(timeoutMs = 10000) {
    const t = setTimeout(() => this.ws.terminate(), timeoutMs);
    await this.closed;
    clearTimeout(t);
    return this.closeCode;
  }
}
