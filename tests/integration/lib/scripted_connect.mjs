// Test peer for the terminal page: a loopback HTTP server in front of the real relay. Every plain request is
// passed to the relay unchanged (so the browser gets the relay's own pages and headers), while WebSocket
// upgrades of /v1/broker/connect are answered here by a script, which plays the relay's side of the
// protocol: backlog, output, errors, close codes. It records what the page sends.
import http from 'node:http';
import { WebSocketServer } from 'ws';

export class ScriptedConnect {
  constructor(server, relayPort) {
    this.server = server;
    this.relayPort = relayPort;
    this.sockets = [];        // { ws, url, protocols, received: [{ binary, data }] }
    this.onSocket = () => {};
    this.wss = new WebSocketServer({ noServer: true, handleProtocols: (set) => (set.has('zembrask') ? 'zembrask' : false) });
  }

  get url() { return `http://127.0.0.1:${this.server.address().port}`; }

  static async start(relayPort) {
    const server = http.createServer();
    const sc = new ScriptedConnect(server, relayPort);
    server.on('request', (req, res) => sc.forward(req, res));
    server.on('upgrade', (req, sock, head) => sc.upgrade(req, sock, head));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return sc;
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
    if (!req.url.startsWith('/v1/broker/connect')) { sock.destroy(); return; }
    const protocols = (req.headers['sec-websocket-protocol'] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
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

  async close() {
    for (const s of this.sockets) s.ws.terminate();
    this.wss.close();
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
