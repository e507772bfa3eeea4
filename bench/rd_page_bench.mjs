// Benchmark of the RDP component page (a program, not a test), in headless Chromium on loopback:
//
//   RELAY_BIN=build/zembrask-relay-server node bench/rd_page_bench.mjs [loads=10] [connects=5]
//
// ready     from the start of navigation of /rd/#token=… in a new tab to the ready text: the 6 MB bundle
//           fetched (never cached: "no-store"), the WebAssembly core compiled from its data: URL, the
//           component created.
// connect   from the press of Connect to "connected", each with a freshly minted token, through the relay's
//           RDCleanPath proxy and the scripted agent to freerdp-shadow-cli on Xvfb (NLA): the whole RDP
//           connection sequence of the component, the relay's TLS and pin check included.
// The bundle size is printed too. No target is set for these figures; they are for comparison.
import path from 'node:path';
import { Browser } from '../tests/integration/lib/browser.mjs';
import { startAgent } from '../tests/integration/lib/agent.mjs';
import { ShadowServer } from '../tests/integration/lib/rdp.mjs';
import { startRelay, TOKEN } from '../tests/integration/lib/relay.mjs';
import { sleep } from '../tests/integration/lib/wait.mjs';

const LOADS = Math.max(1, Number(process.argv[2] ?? 10));
const CONNECTS = Math.max(0, Number(process.argv[3] ?? 5));
const READY = 'ready — enter the host login and Connect';
const TIMEOUT_MS = 30000;
process.env.RELAY_BIN ??= path.resolve(import.meta.dirname, '../build/zembrask-relay-server');

function quantile(sorted, q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; }
function summary(name, ms) {
  const s = [...ms].sort((a, b) => a - b);
  console.log(`${name}: median ${quantile(s, 0.5).toFixed(0)} ms, p90 ${quantile(s, 0.9).toFixed(0)} ms, `
    + `min ${s[0].toFixed(0)} ms, max ${s[s.length - 1].toFixed(0)} ms (${s.length} runs)`);
}

// Resolves once the status is `exact` (or begins with `prefix`), in ms since `t0`; fails after TIMEOUT_MS.
async function statusReached(page, { exact, prefix }, t0) {
  await page.waitForFunction(([e, p]) => {
    const t = document.getElementById('status')?.textContent ?? '';
    return e !== undefined ? t === e : t.startsWith(p);
  }, [exact, prefix], { timeout: TIMEOUT_MS, polling: 'raf' }).catch(async (err) => {
    throw new Error(`${err.message}; status: ${await page.innerText('#status')}`);
  });
  return performance.now() - t0;
}

const server = await ShadowServer.start();
const relay = await startRelay();
let agent;
let browser;
try {
  agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
  const bundle = await (await fetch(`${relay.url}/rd/rd.js`)).arrayBuffer();
  console.log(`bundle /rd/rd.js: ${bundle.byteLength} bytes`);
  browser = await Browser.launch({ viewport: { width: 1100, height: 840 } });

  const ready = [];
  for (let i = 0; i < LOADS; ++i) {
    const page = await browser.newPage();
    const t0 = performance.now();
    await page.goto(`${relay.url}/rd/#token=bench`, { waitUntil: 'commit' });
    ready.push(await statusReached(page, { exact: READY }, t0));
    await page.close();
  }
  summary('ready', ready);

  if (CONNECTS > 0) {
    // The first session is minted without a pin: the relay refuses it after the handshake and logs the
    // certificate's fingerprint, which the later mints pin.
    const body = { id: agent.id, password: agent.password, target_host: '127.0.0.1', target_port: server.port };
    const connect = [];
    for (let i = 0; i < CONNECTS + 1; ++i) {
      const res = await fetch(`${relay.url}/v1/web-rdp/session`, {
        method: 'POST', headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      const { token } = await res.json();
      const page = await browser.newPage();
      await page.goto(`${relay.url}/rd/#token=${token}`);
      await statusReached(page, { exact: READY }, 0);
      await page.fill('#user', server.user);
      await page.fill('#pass', server.password);
      await page.fill('#domain', server.domain);
      const t0 = performance.now();
      await page.click('#go');
      if (i === 0) {
        await statusReached(page, { prefix: '❌ ' }, t0);
        body.expected_cert_sha256 = (await relay.waitForLog(/web-rdp target leaf cert sha256=([0-9a-f]{64})/))[1];
      } else {
        connect.push(await statusReached(page, { exact: 'connected' }, t0));
      }
      await page.close();
      // The agent serves one viewer at a time: give the relay a moment to release it.
      await sleep(300);
    }
    summary('connect', connect);
  }
} finally {
  await browser?.close();
  await agent?.close();
  await relay.stop();
  await server.stop();
}
