// RDP test servers on loopback and a client of the brokered RDP WebSocket.
//
// ShadowServer: an Xvfb display (its number picked by Xvfb itself, -displayfd) with freerdp-shadow-cli on
// a free loopback port and NLA against a SAM file of one account; a display that does not come up within
// 5 s, and a port that turns out taken, are retried; a start that fails says why, with the end of the
// program's output. XrdpServer: xrdp on a free loopback port with its own certificate (TLS only, no NLA, its
// login screen). Every process started here is stopped by its id when the server is stopped.
//
// RdpSocket: opens /v1/broker/rdp as the canvas page does (the ticket in a subprotocol item), records the
// text messages and decodes the binary frame batches.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { stopChild } from './proc.mjs';
import { cleanupDir, freePort, tempDir } from './relay.mjs';
import { registerSecret } from './secrets.mjs';
import { openWithTicket } from './tickets.mjs';
import { listening, until } from './wait.mjs';

// An X display of its own: resolves { child, display } once the server says it is ready. Xvfb picks the
// number (the first whose lock file and socket it gets); one that exits or says nothing within 5 s is
// stopped and started again, three times in all.
export async function startXvfb(size = '1024x768x24') {
  let why = '';
  for (let attempt = 0; attempt < 3; ++attempt) {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp', '-nolisten', 'unix',
      '-listen', 'local'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const display = await new Promise((resolve) => {
      let out = '';
      const timer = setTimeout(() => resolve(null), 5000);
      // The whole line: Xvfb writes the number and the newline apart.
      child.stdio[3].on('data', (d) => {
        out += d;
        if (out.includes('\n')) { clearTimeout(timer); resolve(`:${out.trim()}`); }
      });
      child.once('exit', () => { clearTimeout(timer); resolve(null); });
      child.once('error', () => { clearTimeout(timer); resolve(null); });
    });
    if (display !== null) return { child, display };
    await stopChild(child);
    why = `Xvfb did not start (exit ${child.exitCode}): ${err.slice(-2000)}`;
  }
  throw new Error(why);
}

// The last 2000 bytes of a program's log.
function tailOf(file) {
  try { return readFileSync(file, 'utf8').slice(-2000); } catch { return ''; }
}

// What the fixtures here start, for lib/needs.mjs.
export const SHADOW_PROGRAMS = ['Xvfb', 'freerdp-shadow-cli', 'winpr-hash'];
export const XRDP_PROGRAMS = ['xrdp', 'openssl'];

export class ShadowServer {
  constructor() {
    this.user = 'alice';
    this.password = registerSecret('rdp-pw-1', 'RDP password');
    this.domain = 'TESTDOM';
    this.dir = tempDir('zrs-shadow-');
    this.home = path.join(this.dir, 'home');
    mkdirSync(this.home);
    this.xvfb = null;
    this.child = null;
    this.port = 0;
    this.display = '';
  }

  static async start() {
    const s = new ShadowServer();
    const sam = execFileSync('winpr-hash', ['-u', s.user, '-p', s.password, '-d', s.domain, '-f', 'sam']);
    writeFileSync(path.join(s.dir, 'sam'), sam);
    const x = await startXvfb();
    s.xvfb = x.child;
    s.display = x.display;
    try {
      await s.listen();
    } catch (e) {
      // The caller never gets the server to stop: a display left running would keep the test process alive.
      await s.stop();
      throw e;
    }
    return s;
  }

  // freerdp-shadow-cli on a free port; another port when it does not come up (taken in between). Its first
  // start makes its certificate and key, which takes a while on a busy machine.
  async listen() {
    const log = path.join(this.dir, 'shadow.log');
    for (let attempt = 0; attempt < 5; ++attempt) {
      const port = await freePort();
      const out = openSync(log, 'a');
      const child = spawn('freerdp-shadow-cli', ['/bind-address:127.0.0.1', `/port:${port}`, '/sec:nla',
        `/sam-file:${path.join(this.dir, 'sam')}`],
      { env: { PATH: process.env.PATH, HOME: this.home, DISPLAY: this.display }, stdio: ['ignore', out, out] });
      closeSync(out);
      let exited = false;
      child.once('exit', () => { exited = true; });
      try {
        await until(async () => exited || await listening(port), 'freerdp-shadow-cli', 15000);
      } catch { /* stopped below */ }
      if (!exited && await listening(port)) {
        this.child = child;
        this.port = port;
        return;
      }
      await stopChild(child);
    }
    throw new Error(`freerdp-shadow-cli did not start; its output:\n${tailOf(log)}`);
  }

  // Restarts the RDP server (same display, same account); `newCertificate` makes it present another one.
  async restart({ newCertificate = false } = {}) {
    await stopChild(this.child);
    if (newCertificate) cleanupDir(path.join(this.home, '.config', 'freerdp'));
    await this.listen();
  }

  x(cmd, args) {
    return execFileSync(cmd, args, { env: { PATH: process.env.PATH, DISPLAY: this.display } }).toString();
  }

  // The root window's colour, as xsetroot sets it ("#rrggbb").
  setRootColour(hex) { this.x('xsetroot', ['-solid', hex]); }

  mouseLocation() {
    const m = /x:(\d+) y:(\d+)/.exec(this.x('xdotool', ['getmouselocation']));
    return { x: Number(m[1]), y: Number(m[2]) };
  }

  // Established TCP connections to the server's port (from /proc/net/tcp, no tool needed).
  connections() {
    return countEstablished(this.port);
  }

  async stop() {
    await stopChild(this.child);
    await stopChild(this.xvfb);
    cleanupDir(this.dir);
  }
}

export function countEstablished(port) {
  let n = 0;
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = execFileSync('cat', [file]).toString(); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4 || f[3] !== '01') continue;  // ESTABLISHED
      const local = Number.parseInt(f[1].split(':')[1], 16);
      if (local === port) ++n;
    }
  }
  return n;
}

export class XrdpServer {
  static async start() {
    const s = new XrdpServer();
    s.dir = tempDir('zrs-xrdp-');
    const key = path.join(s.dir, 'key.pem');
    const cert = path.join(s.dir, 'cert.pem');
    s.cert = cert;
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-days', '2', '-subj', '/CN=rdp-target'], { stdio: 'ignore' });
    for (let attempt = 0; attempt < 5; ++attempt) {
      const port = await freePort();
      const ini = path.join(s.dir, 'xrdp.ini');
      writeFileSync(ini, `[Globals]\nport=tcp://127.0.0.1:${port}\nsecurity_layer=tls\ncertificate=${cert}\n`
        + `key_file=${key}\nssl_protocols=TLSv1.2, TLSv1.3\ncrypt_level=high\nmax_bpp=32\n`
        + `[Logging]\nLogFile=${path.join(s.dir, 'xrdp.log')}\nLogLevel=ERROR\nEnableSyslog=false\n`
        + `[Xorg]\nname=Xorg\nlib=libxup.so\nusername=ask\npassword=ask\nip=127.0.0.1\nport=-1\ncode=20\n`);
      const child = spawn('xrdp', ['--nodaemon', '--config', ini], { cwd: s.dir, stdio: 'ignore' });
      let exited = false;
      child.once('exit', () => { exited = true; });
      try {
        await until(async () => exited || await listening(port), 'xrdp', 5000);
      } catch { /* stopped below */ }
      if (!exited && await listening(port)) {
        s.child = child;
        s.port = port;
        return s;
      }
      await stopChild(child);
    }
    throw new Error('xrdp did not start');
  }

  async stop() {
    await stopChild(this.child);
    cleanupDir(this.dir);
  }
}

// One frame batch: u8 version | u16 count | count × (u16 x, y, w, h | u32 length | pixels), little-endian.
export function decodeBatch(buf) {
  if (buf.length < 3 || buf[0] !== 1) throw new Error(`not a frame batch (${buf.length} bytes)`);
  const count = buf.readUInt16LE(1);
  const rects = [];
  let at = 3;
  for (let i = 0; i < count; ++i) {
    const x = buf.readUInt16LE(at);
    const y = buf.readUInt16LE(at + 2);
    const w = buf.readUInt16LE(at + 4);
    const h = buf.readUInt16LE(at + 6);
    const length = buf.readUInt32LE(at + 8);
    at += 12;
    if (length !== w * h * 4) throw new Error(`rectangle ${i}: ${length} bytes for ${w}x${h}`);
    rects.push({ x, y, w, h, data: buf.subarray(at, at + length) });
    at += length;
  }
  if (at !== buf.length) throw new Error(`${buf.length - at} bytes after the last rectangle`);
  return rects;
}

// True when some pixel of the batch has the colour [r, g, b] (alpha 255).
export function hasColour(rects, [r, g, b]) {
  for (const rect of rects) {
    const d = rect.data;
    for (let i = 0; i < d.length; i += 4) if (d[i] === r && d[i + 1] === g && d[i + 2] === b && d[i + 3] === 255) return true;
  }
  return false;
}

export class RdpSocket {
  constructor(ws) {
    this.ws = ws;
    this.events = [];    // { json } | { batch: rects, at } in arrival order
    this.waiters = new Set();
    ws.on('message', (data, isBinary) => {
      if (isBinary) this.events.push({ batch: decodeBatch(Buffer.from(data)), at: performance.now() });
      else this.events.push({ json: JSON.parse(data.toString()) });
      this.poke();
    });
    this.closed = new Promise((resolve) => ws.on('close', (code) => {
      this.closeCode = code;
      this.poke();
      resolve(code);
    }));
    ws.on('error', () => {});
  }

  // Resolves once upgraded (status and subprotocol kept); rejects with { status, body } on a refusal.
  static open(relay, ticket, query = {}) {
    return openWithTicket(relay, '/v1/broker/rdp', ticket, query, (ws) => new RdpSocket(ws));
  }

  poke() { for (const w of this.waiters) w(); }

  jsons() { return this.events.filter((e) => e.json).map((e) => e.json); }
  batches() { return this.events.filter((e) => e.batch); }

  // Waits until `pred()` gives something truthy, or the socket closes (then rejects), or the time is up.
  wait(pred, what, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const v = pred();
        if (v) { done(); resolve(v); return; }
        if (this.closeCode !== undefined) { done(); reject(new Error(`closed (${this.closeCode}) while waiting for ${what}: ${JSON.stringify(this.jsons())}`)); }
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${what}: ${JSON.stringify(this.jsons())}`)); }, timeoutMs);
      const done = () => { clearTimeout(timer); this.waiters.delete(check); };
      this.waiters.add(check);
      check();
    });
  }

  waitJson(type, timeoutMs) { return this.wait(() => this.jsons().find((j) => j.type === type), `"${type}"`, timeoutMs); }

  // The first batch after event index `from` that holds the colour.
  waitColour(rgb, from = 0, timeoutMs) {
    return this.wait(() => this.events.slice(from).find((e) => e.batch && hasColour(e.batch, rgb)), `colour ${rgb}`, timeoutMs);
  }

  send(obj) { this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); }

  async waitClosed(timeoutMs = 15000) {
    const t = setTimeout(() => this.ws.terminate(), timeoutMs);
    await this.closed;
    clearTimeout(t);
  }

  close() { this.ws.close(); return this.closed; }
}
