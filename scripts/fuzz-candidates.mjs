// Sorts a capture (see tests/integration/lib/capture.mjs) into candidate inputs per fuzz target:
//   node scripts/fuzz-candidates.mjs <capture dir> <out dir> [per-target bound]
// Each input is written once per target, named by its hash, so repeats collapse; at most the bound (the
// smallest first) is kept per target, to keep the merge that follows short.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [captureDir, outDir, boundText] = process.argv.slice(2);
if (!captureDir || !outDir) {
  console.error('usage: fuzz-candidates.mjs <capture dir> <out dir> [per-target bound]');
  process.exit(2);
}
const bound = Number(boundText ?? 400);

// The route matcher's target reads a verb from its first byte, in this order.
const VERBS = ['GET', 'POST', 'HEAD', 'PUT', 'DELETE', 'OPTIONS', 'PATCH'];
// Header names the relay looks up; the header target reads the name from its first line.
const HEADER_NAMES = ['authorization', 'sec-websocket-protocol', 'upgrade', 'connection', 'content-type'];

const byTarget = new Map();
const add = (target, bytes) => {
  if (!byTarget.has(target)) byTarget.set(target, new Map());
  const name = createHash('sha256').update(bytes).digest('hex').slice(0, 24);
  byTarget.get(target).set(name, bytes);
};

// Every object inside a JSON value (the store's sealed credentials are among them).
function objectsIn(value, out = []) {
  if (value && typeof value === 'object') {
    if (!Array.isArray(value)) out.push(value);
    for (const v of Object.values(value)) objectsIn(v, out);
  }
  return out;
}

function route(kind, where, bytes) {
  const text = bytes.toString('utf8');
  switch (kind) {
    case 'body':
      add('json_fuzz', bytes);
      if (where === 'v1.broker.provision') add('provision_body_fuzz', bytes);
      if (where === 'v1.broker.rdp.provision') add('broker_rdp_request_fuzz', bytes);
      if (where === 'v1.broker.vnc.provision') add('vnc_request_fuzz', bytes);
      if (where === 'v1.web-rdp.session') add('web_rdp_mint_fuzz', bytes);
      break;
    case 'query':
      add('query_fuzz', bytes);
      if (where === 'v1.broker.connect') add('broker_connect_fuzz', bytes);
      if (where === 'v1.broker.rdp') add('broker_rdp_request_fuzz', bytes);
      if (where === 'v1.broker.vnc') add('vnc_request_fuzz', bytes);
      break;
    case 'path': {
      const verb = VERBS.indexOf(where);
      if (verb >= 0) add('route_fuzz', Buffer.concat([Buffer.from([verb]), bytes]));
      const m = /\/recordings\/([^/]+)$/.exec(text);
      if (m) add('recording_name_fuzz', Buffer.from(decodeURIComponent(m[1])));
      break;
    }
    case 'ws-text':
      if (where === 'v1.session') add('session_msg_fuzz', bytes);
      if (where === 'v1.bridge') add('bridge_msg_fuzz', bytes);
      if (where === 'v1.broker.connect') add('broker_connect_fuzz', bytes);
      if (where === 'v1.broker.rdp') { add('rdp_client_msg_fuzz', bytes); add('broker_rdp_request_fuzz', bytes); }
      break;
    case 'ws-binary':
      if (where === 'v1.web-rdp') add('rdcleanpath_request_fuzz', bytes);
      break;
    case 'head':
      for (const name of HEADER_NAMES) add('headers_fuzz', Buffer.concat([Buffer.from(`${name}\n`), bytes]));
      // Tickets offered as subprotocol items, as browsers send them.
      for (const m of text.matchAll(/zembrask\.ticket\.([^\s,]+)/g)) add('ticket_fuzz', Buffer.from(m[1]));
      // The ticket target supplies its own request line.
      if (bytes.indexOf(10) >= 0) add('ticket_source_fuzz', bytes.subarray(bytes.indexOf(10) + 1));
      break;
    case 'bearer':
      add('ticket_fuzz', bytes);
      break;
    case 'claims':
      add('claims_fuzz', bytes);
      add('json_fuzz', bytes);
      break;
    case 'store':
      add('broker_store_fuzz', bytes);
      try {
        for (const o of objectsIn(JSON.parse(text))) add('credential_fuzz', Buffer.from(JSON.stringify(o)));
      } catch { /* not JSON: the store target has it */ }
      break;
    case 'share-links':
      add('share_links_fuzz', bytes);
      break;
    case 'recording-name':
      add('recording_name_fuzz', bytes);
      break;
    default:
      break;
  }
}

for (const sub of readdirSync(captureDir)) {
  const at = sub.indexOf('@');
  const kind = at < 0 ? sub : sub.slice(0, at);
  const where = at < 0 ? '' : sub.slice(at + 1);
  for (const f of readdirSync(path.join(captureDir, sub))) route(kind, where, readFileSync(path.join(captureDir, sub, f)));
}

for (const [target, inputs] of byTarget) {
  const dir = path.join(outDir, target);
  mkdirSync(dir, { recursive: true });
  const kept = [...inputs].sort((a, b) => a[1].length - b[1].length).slice(0, bound);
  for (const [name, bytes] of kept) writeFileSync(path.join(dir, name), bytes);
  console.log(`${target}: ${kept.length} of ${inputs.size} distinct inputs`);
}
