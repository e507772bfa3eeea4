// Ticket signing for tests: a key pair made here with Node's own Ed25519, never the relay's code.
// Ticket = base64url(claims JSON) "." hex(Ed25519 signature over that base64url text).
import { generateKeyPairSync, sign, randomUUID } from 'node:crypto';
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
