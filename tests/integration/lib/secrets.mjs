// Evidence for the check that no secret of the test run reaches a log line or an error text.
//
// When ZRS_SECRET_CHECK_DIR names a directory (CTest sets it for every integration test), each test process
// writes there: the secrets it used (registerSecret), every relay's stdout and stderr (relay.mjs), and the
// error texts the relay answered (error bodies of fetch, "error" messages and close reasons on WebSockets,
// raw HTTP answers). tools/check_secrets.mjs greps the logs and texts for the secrets once every test is
// done. Without the variable every function here does nothing, so a test run by hand is unchanged.
import { appendFileSync } from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';

export const EVIDENCE_DIR = process.env.ZRS_SECRET_CHECK_DIR || null;

const registered = new Set();
let relayCount = 0;

function evidenceFile(kind) {
  return path.join(EVIDENCE_DIR, `${kind}-${process.pid}.jsonl`);
}

function append(kind, record) {
  if (!EVIDENCE_DIR) return;
  try {
    appendFileSync(evidenceFile(kind), `${JSON.stringify(record)}\n`);
  } catch { /* the directory is gone: the check then fails for lack of evidence */ }
}

// Remembers `value` (a password, token, ticket or passphrase the test hands the relay or a peer) so the
// check can look for it. Values shorter than the check's minimum are kept too and skipped there.
export function registerSecret(value, label = 'secret') {
  if (!EVIDENCE_DIR || typeof value !== 'string' || value.length === 0 || registered.has(value)) return value;
  registered.add(value);
  append('secrets', { label, value });
  return value;
}

// An error text the relay answered (an HTTP error body, a WebSocket "error" message or close reason).
export function recordErrorText(source, text) {
  if (!EVIDENCE_DIR || typeof text !== 'string' || text.length === 0) return;
  append('errors', { source, text });
}

// A file name for one relay process's output: stdout and stderr lines go there as they arrive.
export function relayLogFile(stream) {
  if (!EVIDENCE_DIR) return null;
  relayCount += 1;
  return path.join(EVIDENCE_DIR, `relay-${process.pid}-${relayCount}.${stream}.log`);
}

export function appendLog(file, chunk) {
  if (!file) return;
  try { appendFileSync(file, chunk); } catch { /* as above */ }
}

// The variables of the relay's environment that hold secrets (a value given directly, not a *_FILE path).
const SECRET_VARIABLES = ['RELAY_AUTH_TOKEN', 'RELAY_CACHE_PASSPHRASE', 'RELAY_BROKER_CACHE_PASSPHRASE'];

export function registerEnvSecrets(env) {
  for (const name of SECRET_VARIABLES) {
    // The relay trims the value it reads; the trimmed text is what it could leak.
    if (typeof env[name] === 'string') registerSecret(env[name].trim(), name);
  }
}

// Error texts reach the tests through fetch and the ws client; both are watched here without changing
// what the tests see.
function watchClients() {
  if (!EVIDENCE_DIR || globalThis.__zrsSecretWatch) return;
  globalThis.__zrsSecretWatch = true;

  const plainFetch = globalThis.fetch;
  globalThis.fetch = async (...args) => {
    const res = await plainFetch(...args);
    if (res.status >= 400) {
      try { recordErrorText(`http ${res.status}`, await res.clone().text()); } catch { /* body not readable */ }
    }
    return res;
  };

  const emit = WebSocket.prototype.emit;
  WebSocket.prototype.emit = function watchedEmit(event, ...args) {
    try {
      if (event === 'message' && args[1] === false) {
        const text = args[0].toString();
        if (text.includes('"error"')) recordErrorText('websocket message', text);
      } else if (event === 'close' && args[1]?.length) {
        recordErrorText('websocket close', args[1].toString());
      }
    } catch { /* never disturb the test */ }
    return emit.call(this, event, ...args);
  };
}

watchClients();
