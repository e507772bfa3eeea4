// VNC test peers on loopback and a client of the brokered VNC WebSocket.
//
// XvncServer: TigerVNC's Xvnc on a free loopback port with classic VNC authentication against a password
// file of its own; the display number is picked by Xvnc itself (-displayfd), a port that turns out taken is
// retried with another, and the process is stopped by its id. setRootColour paints the desktop (xsetroot).
//
// VncSocket: opens /v1/broker/vnc as the VNC page does (the ticket in a subprotocol item, then "zembrask"),
// collects the binary messages into one byte stream and records how the socket ended. rfbHandshake runs
// the client side of an RFB 3.8 handshake with VNC authentication over it.
import { execFileSync, spawn } from 'node:child_process';
import { createCipheriv } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { stopChild } from './proc.mjs';
import { cleanupDir, freePort, tempDir } from './relay.mjs';
import { openWithTicket } from './tickets.mjs';
import { listening, sleep } from './wait.mjs';

// What the fixtures here and in lib/xvnc_page.mjs start, for lib/needs.mjs.
export const XVNC_PROGRAMS = ['Xvnc', 'vncpasswd'];

export class XvncServer {
  constructor(password) {
    this.password = password;
    this.dir = tempDir('zrs-xvnc-');
    this.child = null;
    this.port = 0;
    this.display = '';
  }

  static async start({ password = 'vnc-pw-1', geometry = '640x480' } = {}) {
    const s = new XvncServer(password);
    const file = path.join(s.dir, 'passwd');
    writeFileSync(file, execFileSync('vncpasswd', ['-f'], { input: `${password}\n${password}\n` }), { mode: 0o600 });
    for (let attempt = 0; attempt < 5; ++attempt) {
      const port = await freePort();
      if (await s.launch(port, file, geometry)) return s;
    }
    await s.stop();
    throw new Error('Xvnc did not start');
  }

  launch(port, file, geometry) {
    return new Promise((resolve) => {
      const child = spawn('Xvnc', ['-displayfd', '3', '-rfbport', String(port), '-localhost', '-interface', '127.0.0.1',
        '-SecurityTypes', 'VncAuth', '-PasswordFile', file,
        // Probes and reachability checks close before any handshake, which Xvnc counts as failures.
        '-BlacklistThreshold', '1000000', '-geometry', geometry, '-depth', '24',
        '-nolisten', 'tcp', '-nolisten', 'unix', '-listen', 'local'],
      { env: { PATH: process.env.PATH, HOME: this.dir }, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
      let out = '';
      let settled = false;
      const settle = (ok) => { if (!settled) { settled = true; resolve(ok); } };
      child.stderr.on('data', () => {});
      child.once('exit', () => settle(false));
      child.stdio[3].on('data', async (d) => {
        out += d;
        if (!out.includes('\n')) return;
        // The display is up; the RFB port answers a moment later (or never, when it was taken).
        for (let i = 0; i < 100 && child.exitCode === null; ++i) {
          if (await listening(port)) {
            this.child = child;
            this.port = port;
            this.display = `:${out.trim()}`;
            settle(true);
            return;
          }
          await sleep(20);
        }
        await stopChild(child);
        settle(false);
      });
    });
  }

  setRootColour(hex) {
    execFileSync('xsetroot', ['-solid', hex], { env: { PATH: process.env.PATH, DISPLAY: this.display } });
  }

  async stop() {
    await stopChild(this.child);
    cleanupDir(this.dir);
  }
}

// The VNC authentication response: the 16-byte challenge encrypted with DES under the password (at most 8
// bytes, zero-padded, each key byte's bits reversed). DES is triple DES with one key three times.
export function vncAuthResponse(password, challenge) {
  const key = Buffer.alloc(8);
  Buffer.from(password, 'latin1').copy(key, 0, 0, 8);
  for (let i = 0; i < 8; ++i) {
    let b = key[i];
    let r = 0;
    for (let k = 0; k < 8; ++k) { r = (r << 1) | (b & 1); b >>= 1; }
    key[i] = r;
  }
  const cipher = createCipheriv('des-ede3-ecb', Buffer.concat([key, key, key]), null);
  cipher.setAutoPadding(false);
  return Buffer.concat([cipher.update(challenge), cipher.final()]);
}

export class VncSocket {
  constructor(ws) {
    this.ws = ws;
    this.status = 0;
    this.protocol = '';
    this.texts = [];          // text messages from the relay (none are expected)
    this.messages = [];       // sizes of the binary messages, in order
    this.bytes = Buffer.alloc(0);
    this.closeCode = null;    // 1005: a close frame without a code; 1006: dropped without one
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code) => { this.closeCode = code; this.wake(); resolve(code); }));
    ws.on('message', (data, isBinary) => {
      if (!isBinary) { this.texts.push(data.toString()); return; }
      this.messages.push(data.length);
      this.bytes = Buffer.concat([this.bytes, data]);
      this.wake();
    });
    ws.on('error', () => {});
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  // Opens the socket: resolves once it is open, rejects with { status, body } when the upgrade is refused.
  static open(relay, ticket, query = {}, { protocols } = {}) {
    return openWithTicket(relay, '/v1/broker/vnc', ticket || null, query, (ws) => new VncSocket(ws), { protocols });
  }

  // Takes exactly n bytes of what the relay sent (waiting at most timeoutMs).
  async read(n, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    while (this.bytes.length < n) {
      if (this.closeCode !== null) throw new Error(`socket closed (${this.closeCode}) with ${this.bytes.length} of ${n} bytes`);
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${n} bytes (have ${this.bytes.length})`);
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, left); });
    }
    const out = this.bytes.subarray(0, n);
    this.bytes = this.bytes.subarray(n);
    return Buffer.from(out);
  }

  send(bytes) { this.ws.send(bytes, { binary: true }); }
  sendText(text) { this.ws.send(text); }

  // Resolves the close code, or null when the socket is still open after timeoutMs.
  async waitClosed(timeoutMs = 10000) {
    let timer;
    const t = new Promise((r) => { timer = setTimeout(() => r(null), timeoutMs); });
    const code = await Promise.race([this.closed, t]);
    clearTimeout(timer);
    return code;
  }

  close() { this.ws.terminate(); }
}

// The client side of an RFB 3.8 handshake with VNC authentication through an open VncSocket: resolves the
// banner, the offered security types, the result and the server's name and framebuffer size.
export async function rfbHandshake(s, password) {
  const banner = (await s.read(12)).toString('latin1');
  s.send(Buffer.from('RFB 003.008\n', 'latin1'));
  const count = (await s.read(1))[0];
  const types = [...await s.read(count)];
  s.send(Buffer.from([2]));
  const challenge = await s.read(16);
  s.send(vncAuthResponse(password, challenge));
  const result = (await s.read(4)).readUInt32BE(0);
  if (result !== 0) {
    const len = (await s.read(4)).readUInt32BE(0);
    return { banner, types, result, reason: (await s.read(len)).toString() };
  }
  s.send(Buffer.from([1]));  // ClientInit: shared
  const init = await s.read(24);
  const name = (await s.read(init.readUInt32BE(20))).toString();
  return { banner, types, result, width: init.readUInt16BE(0), height: init.readUInt16BE(2), name };
}
