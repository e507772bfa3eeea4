// Test peer for the RDP canvas page: a loopback HTTP server in front of the real relay. Every plain request
// is passed to the relay unchanged (so the browser gets the relay's own page, script and headers), while
// WebSocket upgrades of /v1/broker/rdp are answered here by a script that plays the relay's side of the
// canvas protocol: "ready", frame batches, "error", close codes. It records what the page sends.
import http from 'node:http';
import { WebSocketServer } from 'ws';

export class ScriptedRdp {
  constructor(server, relayPort) {
    this.server = server;
    this.relayPort = relayPort;
    this.sockets = [];        // { ws, url, protocols, received: [{ binary, data, at }], closed }
    this.onSocket = () => {};
    this.wss = new WebSocketServer({ noServer: true, handleProtocols: (set) => (set.has('zembrask') ? 'zembrask' : false) });
  }

  get url() { return `http://127.0.0.1:${this.server.address().port}`; }

  static async start(relayPort) {
    const server = http.createServer();
    const sr = new ScriptedRdp(server, relayPort);
    server.on('request', (req, res) => sr.forward(req, res));
    server.on('upgrade', (req, sock, head) => sr.upgrade(req, sock, head));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return sr;
  }

  forward(req, res) {
    const up = http.request({ host: '127.0.0.1', port: this.relayPort, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.rawHeaders);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  }

  upgrade(req, sock, head) {
    if (!req.url.startsWith('/v1/broker/rdp')) { sock.destroy(); return; }
    const protocols = (req.headers['sec-websocket-protocol'] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
    this.wss.handleUpgrade(req, sock, head, (ws) => {
      const entry = { ws, url: new URL(req.url, 'http://x'), protocols, received: [], closed: null };
      ws.on('message', (data, isBinary) => entry.received.push({ binary: isBinary, data: Buffer.from(data), at: Date.now() }));
      ws.on('close', (code) => { entry.closed = code; });
      this.sockets.push(entry);
      this.onSocket(entry);
    });
  }

  // The JSON messages a socket has received, decoded, in order.
  static messages(entry) {
    return entry.received.filter((m) => !m.binary).map((m) => JSON.parse(m.data.toString()));
  }

  async close() {
    for (const s of this.sockets) s.ws.terminate();
    this.wss.close();
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// One frame batch as the relay writes it: version 1, the count, then per rectangle x, y, w, h, the pixel
// length (little-endian) and the pixels. A rectangle gives `rgb` (filled w x h), or `pixels` as they
// stand; `length` overrides the stated length and `extra` appends bytes beyond w x h x 4.
export function frameBatch(rects, { version = 1, count = rects.length } = {}) {
  const parts = [Buffer.from([version, count & 0xff, count >> 8])];
  for (const r of rects) {
    let pixels = r.pixels;
    if (!pixels) {
      pixels = Buffer.alloc(r.w * r.h * 4);
      for (let i = 0; i < r.w * r.h; i++) pixels.set([r.rgb[0], r.rgb[1], r.rgb[2], 255], i * 4);
    }
    if (r.extra) pixels = Buffer.concat([pixels, Buffer.alloc(r.extra, 0x7f)]);
    const head = Buffer.alloc(12);
    head.writeUInt16LE(r.x, 0);
    head.writeUInt16LE(r.y, 2);
    head.writeUInt16LE(r.w, 4);
    head.writeUInt16LE(r.h, 6);
    head.writeUInt32LE(r.length ?? pixels.length, 8);
    parts.push(head, pixels);
  }
  return Buffer.concat(parts);
}
