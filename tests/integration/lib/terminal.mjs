// A /v1/session client for tests: records every frame it receives (JSON text frames parsed, binary frames
// as terminal output) and lets a test wait for what it expects.
import { StringDecoder } from 'node:string_decoder';
import WebSocket from 'ws';
import { TOKEN } from './relay.mjs';
import { openWithTicket } from './tickets.mjs';

export function connectFrame({ sessionId, user, password, port, host = '127.0.0.1', cols = 80, rows = 24,
  accountId = 'acct-1' }) {
  return {
    type: 'connect', session_id: sessionId, account_id: accountId, host, port, username: user.name ?? user,
    password: password ?? user.password, cols, rows,
  };
}

export class Term {
  constructor(ws) {
    this.ws = ws;
    this.events = [];     // { json } | { bytes } in arrival order
    this.chunks = [];     // every binary frame
    this.decoder = new StringDecoder('utf8');
    this.textSoFar = '';
    this.waiters = new Set();
    this.pending = null;
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        const b = Buffer.from(data);
        this.chunks.push(b);
        this.textSoFar += this.decoder.write(b);
        this.events.push({ bytes: b });
      } else {
        this.events.push({ json: JSON.parse(data.toString()) });
      }
      this.poke();
    });
    this.closed = new Promise((resolve) => ws.on('close', (code) => {
      this.closeCode = code;
      this.poke();
      resolve(code);
    }));
    ws.on('error', () => {});
  }

  static open(relay, { token = TOKEN, headers } = {}) {
    const ws = new WebSocket(`${relay.wsUrl}/v1/session`, {
      headers: headers ?? { Authorization: `Bearer ${token}` },
    });
    const term = new Term(ws);
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve(term));
      ws.once('unexpected-response', (_req, res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode, body })));
      });
      ws.once('error', reject);
    });
  }

  // Opens a socket and sends `first` (an object is sent as JSON text).
  static async start(relay, first, opts) {
    const t = await Term.open(relay, opts);
    t.send(first);
    return t;
  }

  send(msg) { this.ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)); }
  type(text) { this.ws.send(Buffer.from(text)); }
  resize(cols, rows) { this.send({ type: 'resize', cols, rows }); }
  close() { this.ws.close(); return this.closed; }
  drop() { this.ws.terminate(); }

  get output() { return Buffer.concat(this.chunks); }
  get text() { return this.textSoFar; }
  jsons() { return this.events.filter((e) => e.json).map((e) => e.json); }
  backlog() {
    const b = this.jsons().find((j) => j.type === 'backlog');
    return b ? Buffer.from(b.data_b64, 'base64') : null;
  }
  errors() { return this.jsons().filter((j) => j.type === 'error').map((j) => j.message); }

  // Waiters are looked at shortly after frames arrive, not on every frame: a flood of small frames must not
  // make the client slower than the relay.
  poke() {
    if (this.pending) return;
    this.pending = setTimeout(() => {
      this.pending = null;
      for (const w of [...this.waiters]) w();
    }, 5);
  }

  // Resolves with pred's value once it is truthy; rejects after timeoutMs.
  waitFor(pred, { timeoutMs = 15000, what = 'condition' } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let v;
        try { v = pred(this); } catch (e) { v = undefined; }
        if (v) { cleanup(); resolve(v); }
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`timed out waiting for ${what}; output so far:\n${JSON.stringify(this.text.slice(-2000))}\n` +
          `messages: ${JSON.stringify(this.jsons()).slice(0, 2000)}`));
      }, timeoutMs);
      const cleanup = () => { clearTimeout(timer); this.waiters.delete(check); };
      this.waiters.add(check);
      check();
    });
  }
  waitText(re, opts = {}) {
    return this.waitFor((t) => t.text.match(re), { what: String(re), ...opts });
  }
  waitJson(type, opts = {}) {
    return this.waitFor((t) => t.jsons().find((j) => j.type === type), { what: `a "${type}" message`, ...opts });
  }
  waitClosed(opts = {}) {
    return this.waitFor((t) => t.closeCode !== undefined, { what: 'the socket to close', ...opts });
  }
}

// The terminal notice line framing, as the relay writes it.
export function noticeLine(text) {
  return `\r\n\x1b[38;5;179m\u2500\u2500 ${text} \u2500\u2500\x1b[0m\r\n`;
}

// Opens /v1/broker/connect as a browser page does: the ticket travels in a subprotocol item beside the plain
// "zembrask". Resolves with the Term once upgraded (`status` holds the upgrade's HTTP status, `protocol` the
// selected subprotocol); rejects with { status, body } when the upgrade is refused. A null ticket offers the
// plain subprotocol alone.
export function openBrokered(relay, ticket, query) {
  return openWithTicket(relay, '/v1/broker/connect', ticket, query, (ws) => new Term(ws));
}
