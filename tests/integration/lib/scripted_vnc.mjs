// Test peers for the browser VNC page.
//
// VncFront: a loopback HTTP server in front of the real relay. Plain requests go to the relay unchanged (so
// the browser gets the relay's own page, scripts and headers); WebSocket upgrades of /v1/broker/vnc are
// answered here and piped byte for byte to a TCP target, as the relay's VNC pipe does. `refusal` makes it
// answer both the upgrade and the plain GET of that route with a status and a plain-text body instead, as
// the relay does after its checks. It records every upgrade (URL, offered subprotocols) and every plain GET
// of the route (headers).
//
// RfbStub: a small RFB 3.8 server for what Xvnc cannot show: a security type that needs a user name
// (VeNCrypt Plain), server verification (RA2ne's RSA public key), a server that never sends its banner,
// and a desktop without authentication that the server ends cleanly.
import { generateKeyPairSync } from 'node:crypto';
import net from 'node:net';
import { offeredProtocols, ScriptedFront } from './scripted_front.mjs';

export class VncFront extends ScriptedFront {
  constructor(server, relayPort) {
    super(server, relayPort);
    this.targetPort = 0;
    this.refusal = null;      // { status, body }
    this.upgrades = [];       // { url, protocols, ws, tcp, closed, toTarget: bytes }
    this.diagnoses = [];      // request headers of plain GETs of the route
  }

  request(req, res) {
    if (req.url.startsWith('/v1/broker/vnc')) {
      this.diagnoses.push({ url: req.url, headers: req.headers });
      const r = this.refusal ?? { status: 200, body: '{"ready":true}' };
      res.writeHead(r.status, { 'content-type': r.status === 200 ? 'application/json' : 'text/plain; charset=utf-8' });
      res.end(r.body);
      return;
    }
    this.forward(req, res);
  }

  upgrade(req, sock, head) {
    const protocols = offeredProtocols(req);
    const entry = { url: new URL(req.url, 'http://x'), protocols, ws: null, tcp: null, closed: false, toTarget: 0 };
    this.upgrades.push(entry);
    if (!req.url.startsWith('/v1/broker/vnc') || this.refusal) {
      const r = this.refusal ?? { status: 404, body: '' };
      const body = Buffer.from(r.body);
      sock.end(`HTTP/1.1 ${r.status} Refused\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ${body.length}\r\nconnection: close\r\n\r\n${r.body}`);
      entry.closed = true;
      return;
    }
    this.wss.handleUpgrade(req, sock, head, (ws) => {
      entry.ws = ws;
      const tcp = net.connect({ host: '127.0.0.1', port: this.targetPort });
      entry.tcp = tcp;
      const end = () => {
        if (entry.closed) return;
        entry.closed = true;
        tcp.destroy();
        ws.terminate();
      };
      ws.on('message', (data, binary) => {
        if (!binary) return;
        entry.toTarget += data.length;
        tcp.write(data);
      });
      tcp.on('data', (d) => { if (ws.readyState === ws.OPEN) ws.send(d, { binary: true }); });
      ws.on('close', end);
      ws.on('error', end);
      tcp.on('close', end);
      tcp.on('error', end);
    });
  }

  // The WebSockets that were accepted and piped (refused upgrades left out).
  get piped() { return this.upgrades.filter((u) => u.ws !== null); }

  drop() {
    for (const u of this.upgrades) { u.tcp?.destroy(); u.ws?.terminate(); }
  }
}

// Reads exactly n bytes from a socket, across packets.
class Reader {
  constructor(sock) {
    this.buf = Buffer.alloc(0);
    this.waiters = [];
    this.ended = false;
    sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.wake(); });
    sock.on('close', () => { this.ended = true; this.wake(); });
  }
  wake() { const w = this.waiters; this.waiters = []; w.forEach((f) => f()); }
  async read(n) {
    while (this.buf.length < n) {
      if (this.ended) throw new Error('closed');
      await new Promise((r) => this.waiters.push(r));
    }
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }
}

const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
const reasonMsg = (text) => Buffer.concat([u32(Buffer.byteLength(text)), Buffer.from(text)]);

// RFB server scripts, chosen per connection by `mode`:
//   'plain'  VeNCrypt 0.2 with the Plain subtype: user name and password checked against `user`/`password`,
//            a mismatch refused with `reason` (its default text when undefined)
//   'vncauth' classic VNC authentication with a fixed challenge, any answer accepted; with `dropAfterAuth`
//            the server closes right after reading the answer instead
//   'ra2ne'  RSA-AES (type 6): sends its 2048-bit RSA public key and waits for the client's
//   'stall'  accepts and never sends the version banner
//   'none'   no authentication; a `width` x `height` desktop of colour `rgb` named `name`, closed by
//            the server after `closeAfterMs` when given
export class RfbStub {
  constructor(server) {
    this.server = server;
    this.mode = 'none';
    this.user = 'alice';
    this.password = 'plain-pw';
    this.name = 'stub desktop';
    this.width = 640;
    this.height = 400;
    this.rgb = [40, 160, 90];
    this.closeAfterMs = 0;
    this.reason = undefined;
    this.dropAfterAuth = false;
    this.connections = [];   // { mode, sock, events: [...], closedByClient }
    const { publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
    const jwk = publicKey.export({ format: 'jwk' });
    const n = Buffer.from(jwk.n, 'base64url');
    const e = Buffer.concat([Buffer.alloc(n.length - Buffer.from(jwk.e, 'base64url').length), Buffer.from(jwk.e, 'base64url')]);
    // What the server sends, and what noVNC hands to the page as the key: bit length, modulus, exponent.
    this.rsaKey = Buffer.concat([u32(2048), n, e]);
  }

  get port() { return this.server.address().port; }

  static async start() {
    const server = net.createServer();
    const stub = new RfbStub(server);
    server.on('connection', (sock) => stub.serve(sock).catch(() => sock.destroy()));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return stub;
  }

  async serve(sock) {
    const conn = { mode: this.mode, sock, events: [], closedByClient: false };
    this.connections.push(conn);
    sock.on('end', () => { conn.closedByClient = true; });
    sock.on('error', () => {});
    const r = new Reader(sock);
    if (conn.mode === 'stall') return;
    sock.write('RFB 003.008\n');
    conn.events.push(`client ${(await r.read(12)).toString().trim()}`);
    if (conn.mode === 'plain') {
      sock.write(Buffer.from([1, 19]));
      await r.read(1);
      sock.write(Buffer.from([0, 2]));
      await r.read(2);
      sock.write(Buffer.concat([Buffer.from([0, 1]), u32(256)]));
      const sub = (await r.read(4)).readUInt32BE();
      const lens = await r.read(8);
      const user = (await r.read(lens.readUInt32BE(0))).toString();
      const pass = (await r.read(lens.readUInt32BE(4))).toString();
      conn.events.push(`plain ${sub} ${user} ${pass}`);
      if (user !== this.user || pass !== this.password) {
        sock.end(Buffer.concat([u32(1), reasonMsg(this.reason ?? 'wrong user name or password')]));
        return;
      }
      sock.write(u32(0));
    } else if (conn.mode === 'vncauth') {
      sock.write(Buffer.from([1, 2]));
      await r.read(1);
      sock.write(Buffer.alloc(16, 0x5a));
      conn.events.push(`vncauth ${(await r.read(16)).toString('hex')}`);
      if (this.dropAfterAuth) { sock.destroy(); return; }
      sock.write(u32(0));
    } else if (conn.mode === 'ra2ne') {
      sock.write(Buffer.from([1, 6]));
      await r.read(1);
      sock.write(this.rsaKey);
      const clientKey = await r.read(4 + 512);
      conn.events.push(`client key ${clientKey.readUInt32BE(0)}`);
      return;
    } else {
      sock.write(Buffer.from([1, 1]));
      await r.read(1);
      sock.write(u32(0));
    }
    await r.read(1);  // ClientInit: shared flag
    const name = Buffer.from(this.name);
    const pf = Buffer.from([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0]);
    const init = Buffer.alloc(4);
    init.writeUInt16BE(this.width, 0);
    init.writeUInt16BE(this.height, 2);
    sock.write(Buffer.concat([init, pf, u32(name.length), name]));
    if (this.closeAfterMs > 0) setTimeout(() => sock.end(), this.closeAfterMs);
    await this.session(conn, r);
  }

  // The client's messages after the initialisation; each FramebufferUpdateRequest gets the whole desktop
  // in raw encoding, in the pixel format noVNC asks for (32 bits, red in the lowest byte).
  async session(conn, r) {
    const sizes = { 3: 9, 4: 7, 5: 5 };
    for (;;) {
      const type = (await r.read(1))[0];
      if (type === 0) { await r.read(19); continue; }
      if (type === 2) { const h = await r.read(3); await r.read(4 * h.readUInt16BE(1)); continue; }
      if (type === 6) { const h = await r.read(7); await r.read(h.readUInt32BE(3)); continue; }
      if (!(type in sizes)) return;  // nothing else is asked of this stub
      const body = await r.read(sizes[type]);
      if (type !== 3 || body[0] === 1 && conn.sentFrame) continue;
      conn.sentFrame = true;
      const head = Buffer.alloc(16);
      head.writeUInt16BE(1, 2);
      head.writeUInt16BE(this.width, 8);
      head.writeUInt16BE(this.height, 10);
      const px = Buffer.alloc(this.width * this.height * 4);
      for (let i = 0; i < this.width * this.height; i++) px.set([...this.rgb, 0], i * 4);
      conn.sock.write(Buffer.concat([head, px]));
    }
  }

  async close() {
    for (const c of this.connections) c.sock.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
