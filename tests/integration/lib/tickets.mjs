// Ticket signing for tests: a key pair made here with Node's own Ed25519, never the relay's code.
// Ticket = base64url(claims JSON) "." hex(Ed25519 signature over that base64url text). And the one way the
// test clients open a brokered WebSocket, as the pages do: the ticket in a subprotocol item.
import { generateKeyPairSync, sign, randomUUID } from 'node:crypto';
import WebSocket from 'ws';
import { capture } from './capture.mjs';
import { registerSecret } from './secrets.mjs';

export function makeSigner() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const jwk = publicKey.export({ format: 'jwk' });
  const pubHex = Buffer.from(jwk.x, 'base64url').toString('hex');
  const ticket = (claims) => {
    const json = JSON.stringify(claims);
    const body = Buffer.from(json).toString('base64url');
    const sig = sign(null, Buffer.from(body), privateKey).toString('hex');
    capture('claims', '', json);
    capture('bearer', '', `${body}.${sig}`);
    return registerSecret(`${body}.${sig}`, 'signed ticket');
  };
  return { pubHex, ticket };
}

// Claims of a record ticket valid for a minute, with overrides.
export function recordClaims(overrides = {}) {
  return {
    vault_id: randomUUID(),
    record_id: randomUUID(),
    device_pubkey: 'device-key-1',
    role: 'admin',
    exp_ms: Date.now() + 60000,
    scope: 'record',
    ...overrides,
  };
}

// Opens `route` (with `query`, an object or a query string) offering `zembrask.ticket.<ticket>` beside the
// plain "zembrask" (that alone for a null ticket, `protocols` when given). `wrap(ws)` makes the client
// object at once, so it sees every message; the promise resolves with it once upgraded (`status` holds the
// upgrade's HTTP status, `protocol` the selected subprotocol) and rejects with { status, body } when the
// upgrade is refused.
export function openWithTicket(relay, route, ticket, query, wrap, { protocols } = {}) {
  const qs = typeof query === 'string' ? query : new URLSearchParams(query ?? {}).toString();
  const offered = protocols ?? (ticket === null ? ['zembrask'] : [`zembrask.ticket.${ticket}`, 'zembrask']);
  const ws = new WebSocket(`${relay.wsUrl}${route}${qs ? `?${qs}` : ''}`, offered);
  const client = wrap(ws);
  return new Promise((resolve, reject) => {
    ws.once('upgrade', (res) => { client.status = res.statusCode; });
    ws.once('open', () => { client.protocol = ws.protocol; resolve(client); });
    ws.once('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode, body })));
    });
    ws.on('error', reject);
  });
}
