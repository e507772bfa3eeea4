// Test peer for the RDP canvas page: a loopback HTTP server in front of the real relay. Every plain request
// is passed to the relay unchanged (so the browser gets the relay's own page, script and headers), while
// WebSocket upgrades of /v1/broker/rdp are answered here by a script that plays the relay's side of the
// canvas protocol: "ready", frame batches, "error", close codes. It records what the page sends.
import { offeredProtocols, ScriptedFront } from './scripted_front.mjs';

export class ScriptedRdp extends ScriptedFront {
  constructor(server, relayPort) {
    super(server, relayPort);
    this.sockets = [];        // { ws, url, protocols, received: [{ binary, data, at }], closed }
    this.onSocket = () => {};
  }

  upgrade(req, sock, head) {
    if (!req.url.startsWith('/v1/broker/rdp')) { sock.destroy(); return; }
    const protocols = offeredProtocols(req);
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

  drop() {
    for (const s of this.sockets) s.ws.terminate();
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
