// Test peer for the terminal page: a loopback HTTP server in front of the real relay. Every plain request is
// passed to the relay unchanged (so the browser gets the relay's own pages and headers), while WebSocket
// upgrades of /v1/broker/connect are answered here by a script, which plays the relay's side of the
// protocol: backlog, output, errors, close codes. It records what the page sends.
import { offeredProtocols, ScriptedFront } from './scripted_front.mjs';

export class ScriptedConnect extends ScriptedFront {
  constructor(server, relayPort) {
    super(server, relayPort);
    this.sockets = [];        // { ws, url, protocols, received: [{ binary, data }] }
    this.onSocket = () => {};
  }

  upgrade(req, sock, head) {
    if (!req.url.startsWith('/v1/broker/connect')) { sock.destroy(); return; }
    const protocols = offeredProtocols(req);
    this.wss.handleUpgrade(req, sock, head, (ws) => {
      const entry = { ws, url: new URL(req.url, 'http://x'), protocols, received: [] };
      ws.on('message', (data, isBinary) => entry.received.push({ binary: isBinary, data: Buffer.from(data), at: Date.now() }));
      this.sockets.push(entry);
      this.onSocket(entry);
    });
  }

  // The resize messages a socket has received, decoded.
  static resizes(entry) {
    return entry.received.filter((m) => !m.binary).map((m) => JSON.parse(m.data.toString())).filter((m) => m.type === 'resize');
  }

  drop() {
    for (const s of this.sockets) s.ws.terminate();
  }
}
