// A scripted host for tests: registers on /v1/bridge (bearer token, optional stable ID and password) and,
// when the relay sends "web_viewer", opens TCP to the named target and carries binary frames both ways.
// Only loopback targets are ever connected. ws answers pings by itself.
//
// As a module: `const agent = await startAgent({ url, token, id, password })`. A test can stop reading the
// relay's frames (`pauseReading()`, so TCP pushes back on the relay) and go on (`resumeReading()`);
// `onBinary` sees every binary frame from the relay, whether or not a target is open.
// As a program: `node agent.mjs --url ws://127.0.0.1:P --token T [--id ID] [--password PW]` prints the
// "registered" message as one JSON line on stdout and runs until its socket closes or it gets SIGTERM.
import net from 'node:net';
import { pathToFileURL } from 'node:url';
import WebSocket from 'ws';
import { registerSecret } from './secrets.mjs';

// "host:port" with a loopback host (127.0.0.0/8, ::1, localhost); anything else is refused.
export function parseLoopbackTarget(target) {
  if (typeof target !== 'string') return null;
  const colon = target.lastIndexOf(':');
  if (colon <= 0) return null;
  let host = target.slice(0, colon);
  const port = Number(target.slice(colon + 1));
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  const loopback = host === 'localhost' || host === '::1' ||
    (net.isIPv4(host) && host.split('.')[0] === '127');
  return loopback ? { host: host === 'localhost' ? '127.0.0.1' : host, port } : null;
}

const HIGH_WATER = 8 * 1024 * 1024;

export class Agent {
  constructor(ws) {
    this.ws = ws;
    this.id = null;
    this.password = null;
    this.messages = [];  // every text message from the relay, parsed
    this.refused = [];   // targets that were not loopback
    this.target = null;  // the current target connection
    this.onBinary = null;  // (data) => void, for tests
    this.closed = new Promise((resolve) => ws.on('close', (code) => { this.dropTarget(); resolve(code); }));
    ws.on('message', (data, isBinary) => {
      if (!isBinary) { this.onText(data.toString()); return; }
      this.onBinary?.(data);
      this.fromRelay(data);
    });
    ws.on('error', () => {});
  }

  onText(text) {
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    this.messages.push(msg);
    if (msg.type === 'web_viewer') this.openTarget(msg.target);
    else if (msg.type === 'viewer_left') this.dropTarget();
  }

  openTarget(target) {
    this.dropTarget();
    const where = parseLoopbackTarget(target);
    if (!where) { this.refused.push(target); return; }
    const sock = net.connect(where);
    this.target = sock;
    sock.setNoDelay(true);
    sock.on('data', (chunk) => {
      if (this.ws.readyState !== WebSocket.OPEN) return;
      this.ws.send(chunk, { binary: true });
      // Hold the target back while the relay has not taken what was sent.
      if (this.ws.bufferedAmount > HIGH_WATER) {
        sock.pause();
        const resume = () => {
          if (this.ws.bufferedAmount > HIGH_WATER / 2 && this.ws.readyState === WebSocket.OPEN) setTimeout(resume, 1);
          else sock.resume();
        };
        setTimeout(resume, 1);
      }
    });
    sock.on('error', () => {});
    sock.on('close', () => { if (this.target === sock) this.target = null; });
  }

  // Frames for a target that has ended are dropped. A write can still fail when the target ends in between,
  // and then no 'drain' follows: reading from the relay resumes when the socket closes as well, or the
  // agent would never see the relay's next message.
  fromRelay(data) {
    const sock = this.target;
    if (!sock || sock.destroyed || !sock.writable) return;
    if (!sock.write(data)) {
      this.ws.pause();
      let resumed = false;
      const resume = () => {
        if (resumed) return;
        resumed = true;
        this.ws.resume();
      };
      sock.once('drain', resume);
      sock.once('close', resume);
    }
  }

  pauseReading() { this.ws.pause(); }
  resumeReading() { this.ws.resume(); }

  dropTarget() {
    if (this.target) { this.target.destroy(); this.target = null; }
  }

  async close() {
    this.dropTarget();
    if (this.ws.readyState === WebSocket.CLOSED) return;
    this.ws.close();
    const t = setTimeout(() => this.ws.terminate(), 2000);
    await this.closed;
    clearTimeout(t);
  }
}

export function startAgent({ url, token, id, password, timeoutMs = 10000 }) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${url}/v1/bridge`, { headers: { Authorization: `Bearer ${token}` } });
    const agent = new Agent(ws);
    const timer = setTimeout(() => { ws.terminate(); reject(new Error('agent: no "registered" message')); }, timeoutMs);
    ws.on('open', () => {
      const msg = { type: 'host_register' };
      if (id !== undefined) msg.id = id;
      if (password !== undefined) msg.password = registerSecret(password, 'agent connect password');
      ws.send(JSON.stringify(msg));
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary || agent.id !== null) return;
      let msg;
      try { msg = JSON.parse(data.toString()); } catch { return; }
      if (msg.type !== 'registered') return;
      clearTimeout(timer);
      agent.id = msg.id;
      agent.password = registerSecret(msg.password, 'agent connect password');
      resolve(agent);
    });
    ws.on('unexpected-response', (_req, res) => { clearTimeout(timer); reject(new Error(`agent: HTTP ${res.statusCode}`)); });
    ws.on('close', () => { clearTimeout(timer); if (agent.id === null) reject(new Error('agent: closed before registering')); });
  });
}

async function main(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    opts[key] = argv[i + 1];
  }
  if (!opts.url || !opts.token) {
    process.stderr.write('usage: agent.mjs --url ws://127.0.0.1:PORT --token TOKEN [--id ID] [--password PW]\n');
    process.exit(2);
  }
  const agent = await startAgent(opts);
  process.stdout.write(`${JSON.stringify({ type: 'registered', id: agent.id, password: agent.password })}\n`);
  process.on('SIGTERM', () => agent.close().then(() => process.exit(0)));
  process.on('SIGINT', () => agent.close().then(() => process.exit(0)));
  await agent.closed;
  process.exit(0);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main(process.argv.slice(2)).catch((e) => { process.stderr.write(`${e.message}\n`); process.exit(1); });
}
