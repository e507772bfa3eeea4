// What the scripted peers of the pages share: a loopback HTTP server in front of the real relay that
// passes every plain request to the relay unchanged (so the browser gets the relay's own pages, scripts and
// headers) and hands WebSocket upgrades to the subclass's upgrade(req, sock, head), which plays the relay's
// side of one route. Upgrades accept the "zembrask" subprotocol only.
import http from 'node:http';
import { WebSocketServer } from 'ws';

// The subprotocol items a WebSocket upgrade offers, in order.
export function offeredProtocols(req) {
  return (req.headers['sec-websocket-protocol'] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
}

export class ScriptedFront {
  constructor(server, relayPort) {
    this.server = server;
    this.relayPort = relayPort;
    this.wss = new WebSocketServer({ noServer: true, handleProtocols: (set) => (set.has('zembrask') ? 'zembrask' : false) });
  }

  get url() { return `http://127.0.0.1:${this.server.address().port}`; }

  // The subclass's peer, listening on a free loopback port.
  static async start(relayPort) {
    const server = http.createServer();
    const front = new this(server, relayPort);
    server.on('request', (req, res) => front.request(req, res));
    server.on('upgrade', (req, sock, head) => front.upgrade(req, sock, head));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return front;
  }

  // A plain request; a subclass answers some itself and passes the rest on.
  request(req, res) { this.forward(req, res); }

  forward(req, res) {
    const up = http.request({ host: '127.0.0.1', port: this.relayPort, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.rawHeaders);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  }

  // Ends what the subclass holds open (its sockets), before the server closes.
  drop() {}

  async close() {
    this.drop();
    this.wss.close();
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
