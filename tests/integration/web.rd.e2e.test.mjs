// The RDP component page end to end: headless Chromium runs the real browser RDP component from /rd/ against
// the relay's RDCleanPath proxy, which reaches freerdp-shadow-cli (sharing an Xvfb display, NLA from a SAM
// file) through a scripted agent registered on /v1/bridge. The token is minted with the relay auth token and
// pins the shadow server's certificate. A colour set on the X display must appear in the middle of the
// component (screenshot pixels); the token works once and not after its lifetime.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import tls from 'node:tls';
import { Browser, BROWSER_PROGRAMS, screenshot, until } from './lib/browser.mjs';
import { startAgent } from './lib/agent.mjs';
import { missing } from './lib/needs.mjs';
import { SHADOW_PROGRAMS, ShadowServer } from './lib/rdp.mjs';
import { cleanupDir, startRelay, tempDir, TOKEN } from './lib/relay.mjs';
import { registerSecret } from './lib/secrets.mjs';
import { sleep } from './lib/wait.mjs';

const skip = missing([SHADOW_PROGRAMS, BROWSER_PROGRAMS], 'the page end to end needs an RDP server and a browser');

const READY = 'ready — enter the host login and Connect';
const COLOUR = [30, 140, 90];

// The SHA-256 of the RDP server's leaf certificate, as a client sees it after the X.224 exchange that asks
// for TLS and CredSSP.
function certificatePin(port) {
  const x224 = Buffer.from('030000130ee000000000000100080003000000', 'hex');
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no certificate')); }, 10000);
    let got = Buffer.alloc(0);
    sock.on('error', reject);
    sock.on('connect', () => sock.write(x224));
    const onData = (d) => {
      got = Buffer.concat([got, d]);
      if (got.length < 4 || got.length < got.readUInt16BE(2)) return;
      sock.off('data', onData);
      const t = tls.connect({ socket: sock, rejectUnauthorized: false }, () => {
        clearTimeout(timer);
        const der = t.getPeerCertificate(true).raw;
        t.destroy();
        resolve(createHash('sha256').update(der).digest('hex'));
      });
      t.on('error', (e) => { clearTimeout(timer); reject(e); });
    };
    sock.on('data', onData);
  });
}

async function mint(relay, body) {
  const res = await fetch(`${relay.url}/v1/web-rdp/session`, {
    method: 'POST',
    headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  const minted = JSON.parse(text);
  registerSecret(minted.token, 'web-rdp session token');
  return minted;
}

describe('the RDP component page against a real RDP server', { skip }, () => {
  let server;
  let browser;
  let shots;
  let pin;
  const relays = [];
  const agents = [];

  // A relay (with `env`) and an agent registered on it; the body of a mint for the shadow server.
  async function relayWithAgent(env = {}) {
    const relay = await startRelay(env);
    relays.push(relay);
    const agent = await startAgent({ url: relay.wsUrl, token: TOKEN });
    agents.push(agent);
    const body = {
      id: agent.id, password: agent.password, expected_cert_sha256: pin, target_host: '127.0.0.1',
      target_port: server.port,
    };
    return { relay, agent, body };
  }

  async function login(page) {
    await page.fill('#user', server.user);
    await page.fill('#pass', server.password);
    await page.fill('#domain', server.domain);
    await page.click('#go');
  }
  const status = (page) => page.innerText('#status');
  // Chromium's console line for an upgrade answered 401.
  const refusedUpgrades = (page) => page.errors.filter((e) => /web-rdp\?token=.* failed: (HTTP Authentication failed|.*response code: 401)/.test(e));
  const refusalText = (relay, token) => `❌ ProxyConnect | failed to connect to ws://127.0.0.1:${relay.port}/v1/web-rdp?token=${token}`;

  before(async () => {
    shots = process.env.ZRS_SHOTS ?? tempDir('zrs-shots-');
    server = await ShadowServer.start();
    server.setRootColour('#1e8c5a');
    pin = await certificatePin(server.port);
    // Room for the 1024x768 desktop under the bar.
    browser = await Browser.launch({ viewport: { width: 1100, height: 840 } });
  });
  after(async () => {
    await browser?.close();
    for (const a of agents) await a.close();
    for (const r of relays) await r.stop();
    await server?.stop();
    if (!process.env.ZRS_SHOTS) cleanupDir(shots);
  });

  test('the desktop appears in the component; its end shows as kind and back trace; the token is single-use', async () => {
    const { relay, body } = await relayWithAgent();
    const { token, expires_in_secs: ttl } = await mint(relay, body);
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.equal(ttl, 120);
    const page = await browser.newPage();
    // The component's interaction object, kept where the test can reach it (a capturing listener sees
    // "ready" before the page does).
    await page.addInitScript(() => {
      window.addEventListener('ready', (e) => { window.componentUi = e.detail?.irgUserInteraction; }, true);
    });
    await page.goto(`${relay.url}/rd/#token=${token}`);
    await until(async () => (await status(page)) === READY, 'the ready text', 20000);
    await login(page);
    await until(async () => (await status(page)) === 'connected', 'connected', 30000);

    // The middle of the component shows the X display's colour.
    const box = await page.locator('#mount iron-remote-desktop').boundingBox();
    const centre = { x: Math.round(box.x + box.width / 2) - 100, y: Math.round(box.y + box.height / 2) - 100, w: 200, h: 200 };
    let share = 0;
    await until(async () => {
      const png = await screenshot(page, path.join(shots, 'rd-e2e-desktop.png'));
      share = png.share(COLOUR, centre, 12);
      return share > 0.95;
    }, 'the desktop colour in the middle of the component', 30000).catch((e) => { throw new Error(`${e.message} (share ${share})`); });
    await relay.waitForLog(/web-rdp target cert matches the pinned fingerprint/);

    // The component's own shutdown: this version reports the server's disconnect ultimatum as a failure of
    // the session (a failure object with a kind and a back trace, no message), shown as kind | back trace.
    await page.evaluate(() => window.componentUi.shutdown());
    await until(async () => (await status(page)).startsWith('❌ '), 'the end of the session', 30000);
    assert.match(await status(page), /^❌ General \| .*disconnect provider ultimatum: UserRequested/);
    await screenshot(page, path.join(shots, 'rd-e2e-ended.png'));

    // The token was used: Connect again, and a reload of the same address, are refused at the upgrade.
    await page.click('#go');
    await until(async () => (await status(page)).startsWith('❌ '), 'the refusal of a used token', 20000);
    assert.equal(refusedUpgrades(page).length, 1);
    await page.reload();
    await until(async () => (await status(page)) === READY, 'the ready text after the reload', 20000);
    await login(page);
    await until(async () => (await status(page)).startsWith('❌ '), 'the refusal after the reload', 20000);
    assert.equal(refusedUpgrades(page).length, 2, 'one more refusal on the reloaded page');
    assert.ok((await status(page)).startsWith(refusalText(relay, token)), await status(page));
    await screenshot(page, path.join(shots, 'rd-e2e-used-token.png'));
    await page.close();
  });

  test('a token past its lifetime is refused', async () => {
    const { relay, body } = await relayWithAgent({ WEB_RDP_TOKEN_TTL_SECS: '1' });
    const minted = Date.now();
    const { token, expires_in_secs: ttl } = await mint(relay, body);
    assert.equal(ttl, 1);
    const page = await browser.newPage();
    await page.goto(`${relay.url}/rd/#token=${token}`);
    await until(async () => (await status(page)) === READY, 'the ready text', 20000);
    await sleep(Math.max(0, minted + 1500 - Date.now()));
    await login(page);
    await until(async () => (await status(page)).startsWith('❌ '), 'the refusal of an expired token', 20000);
    assert.equal(refusedUpgrades(page).length, 1);
    assert.ok((await status(page)).startsWith(refusalText(relay, token)), await status(page));
    assert.doesNotMatch(relay.stdout + relay.stderr, /web-rdp target leaf cert/);
    await page.close();
  });

  test('a wrong password shows the component\'s failure on the page', async () => {
    const { relay, body } = await relayWithAgent();
    const { token } = await mint(relay, body);
    const page = await browser.newPage();
    await page.goto(`${relay.url}/rd/#token=${token}`);
    await until(async () => (await status(page)) === READY, 'the ready text', 20000);
    await page.fill('#user', server.user);
    await page.fill('#pass', 'not-the-password');
    await page.fill('#domain', server.domain);
    await page.click('#go');
    await until(async () => (await status(page)).startsWith('❌ '), 'the failure', 30000);
    assert.match(await status(page), /^❌ \w+ \| \S/);
    assert.equal(refusedUpgrades(page).length, 0, 'the token was good');
    await screenshot(page, path.join(shots, 'rd-e2e-wrong-password.png'));
    await page.close();
  });
});
