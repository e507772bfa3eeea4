// Benchmark of the share-link page (a program, not a test): from the start of navigation to the status
// "Connected" in headless Chromium, on loopback, for a record provisioned on a local OpenSSH sshd. Each load
// is a new tab (a new session ID, so a new SSH session at the relay); the first one also fetches the
// cacheable terminal emulator files, later ones take them from the browser's cache as a returning visitor
// would.
//
//   RELAY_BIN=build/zembrask-relay-server node bench/page_load_bench.mjs [loads=20]
//
// Target: median under 300 ms. Runs as root: it creates a throwaway account and stops everything it started.
import { randomUUID } from 'node:crypto';
import { Browser } from '../tests/integration/lib/browser.mjs';
import { startRelay } from '../tests/integration/lib/relay.mjs';
import { Sshd, createUser } from '../tests/integration/lib/sshd.mjs';
import { makeSigner, recordClaims } from '../tests/integration/lib/tickets.mjs';

const LOADS = Math.max(1, Number(process.argv[2] ?? 20));
const TIMEOUT_MS = 15000;

async function post(relay, route, ticket, body) {
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST', headers: { authorization: `Bearer ${ticket}`, 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

function quantile(sorted, q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; }

const signer = makeSigner();
const vault = randomUUID();
const record = randomUUID();
const sshd = await Sshd.start();
const user = createUser();
const relay = await startRelay({ BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' });
let browser;
try {
  const provisioner = signer.ticket(recordClaims({ vault_id: vault, record_id: record }));
  const body = { record_id: record, target_host: '127.0.0.1', target_port: sshd.port, target_username: user.name };
  const { fingerprint } = JSON.parse((await post(relay, '/v1/broker/provision', provisioner, body)).text);
  const done = await post(relay, '/v1/broker/provision', provisioner, { ...body, confirm_fingerprint: fingerprint, password: user.password });
  if (done.text !== '{"step":"provisioned"}') throw new Error(`provisioning failed: ${done.text}`);

  browser = await Browser.launch();
  const samples = [];
  for (let i = 0; i < LOADS; i++) {
    const ticket = signer.ticket(recordClaims({ vault_id: vault, record_id: record, role: 'viewer', jti: randomUUID(), exp_ms: Date.now() + 600000 }));
    const page = await browser.newPage();
    // The moment the status text first reads "Connected", on the page's own clock (0 = navigation start).
    await page.addInitScript(() => {
      new MutationObserver(() => {
        const s = document.getElementById('status');
        if (s && s.textContent === 'Connected' && window.connectedAt === undefined) window.connectedAt = performance.now();
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.goto(`${relay.url}/s/${ticket}`);
    await page.waitForFunction(() => window.connectedAt !== undefined, null, { timeout: TIMEOUT_MS });
    samples.push(await page.evaluate(() => window.connectedAt));
    await page.close();
  }
  const [first, ...rest] = samples;
  const sorted = [...samples].sort((a, b) => a - b);
  console.log(`page load to "Connected": ${LOADS} loads, first (cold cache) ${first.toFixed(1)} ms`);
  console.log(`  median ${quantile(sorted, 0.5).toFixed(1)} ms, p90 ${quantile(sorted, 0.9).toFixed(1)} ms, `
    + `min ${sorted[0].toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms (target: median under 300 ms)`);
  if (rest.length) {
    const warm = [...rest].sort((a, b) => a - b);
    console.log(`  warm cache only: median ${quantile(warm, 0.5).toFixed(1)} ms`);
  }
} finally {
  await browser?.close();
  await relay.stop();
  await sshd.stop();
  user.remove();
}
