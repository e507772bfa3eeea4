// The VNC page end to end: headless Chromium opens a share link of a record provisioned on TigerVNC's Xvnc
// (classic VNC authentication), through the relay's own VNC pipe, directly and through a scripted agent.
// The password is typed on the page; a colour set on the X display must appear on the page (screenshot
// pixels); revoking the share link ends the view, and the relay's refusal of the next attempt is what the
// page then says. A key held on the desktop when the focus leaves it must be let go on the X display.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startAgent } from './lib/agent.mjs';
import { Browser, BROWSER_PROGRAMS, focusLossCases, screenshot, until, watchXKeys, X_KEYS_PROGRAMS } from './lib/browser.mjs';
import { missing } from './lib/needs.mjs';
import { cleanupDir, startRelay, tempDir, TOKEN } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { XVNC_PROGRAMS } from './lib/vnc.mjs';
import { Xvnc } from './lib/xvnc_page.mjs';

const skip = missing([XVNC_PROGRAMS, BROWSER_PROGRAMS, X_KEYS_PROGRAMS], 'the page end to end needs Xvnc, a browser and the key watcher');

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const REVOKED = 'this share link has been revoked';

async function post(relay, route, ticket, body) {
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${ticket}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

async function shown(page) {
  return page.evaluate(() => {
    const vis = (id) => { const e = document.getElementById(id); return !!e && e.checkVisibility(); };
    return {
      status: document.getElementById('status').innerText,
      overlay: vis('overlay') ? [document.getElementById('overlay-title').innerText, document.getElementById('overlay-msg').innerText] : null,
      auth: vis('auth'),
    };
  });
}

// Opens the VNC page of `link` on `relay`, answers the password prompt and waits until the session is connected.
async function connect(page, relay, link) {
  await page.goto(`${relay.url}/v/${encodeURIComponent(link)}`);
  await until(async () => (await shown(page)).auth, 'the password prompt', 20000);
  await page.fill('#auth-pass', 'vnc-e2e-pw');
  await page.click('#auth-form button[type=submit]');
  await until(async () => (await shown(page)).status === 'Connected', 'the session', 20000);
}

describe('the VNC page against Xvnc through the relay', { skip }, () => {
  let xvnc;
  let relay;
  let agent;
  let browser;
  let shots;
  let relayDir;
  const vault = randomUUID();
  const direct = randomUUID();
  const viaAgent = randomUUID();

  before(async () => {
    shots = process.env.ZRS_SHOTS ?? tempDir('zrs-shots-');
    relayDir = tempDir('zrs-relay-');
    relay = await startRelay(BROKER_ENV, { cwd: relayDir });
    xvnc = await Xvnc.start({ password: 'vnc-e2e-pw', desktop: 'zrs-e2e' });
    agent = await startAgent({ url: relay.wsUrl, token: TOKEN, password: 'agent-pw-1' });
    const bodies = [
      [direct, { record_id: direct, target_host: '127.0.0.1', target_port: xvnc.port }],
      [viaAgent, { record_id: viaAgent, target_host: '127.0.0.1', target_port: xvnc.port, via_agent_id: agent.id, via_agent_password: 'agent-pw-1' }],
    ];
    for (const [record, body] of bodies) {
      const admin = signer.ticket(recordClaims({ vault_id: vault, record_id: record }));
      const r = await post(relay, '/v1/broker/vnc/provision', admin, body);
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(JSON.parse(r.text), { step: 'provisioned', rfb_version: 'RFB 003.008' });
    }
    browser = await Browser.launch({ viewport: { width: 1000, height: 700 } });
  });
  after(async () => {
    await browser?.close();
    await agent?.close?.();
    await relay?.stop();
    await xvnc?.stop();
    if (relayDir) cleanupDir(relayDir);
    if (!process.env.ZRS_SHOTS) cleanupDir(shots);
  });

  test('the relay refuses an expired ticket and a record of no VNC target; the page shows its reasons', async () => {
    const cases = [
      { claims: { record_id: direct, exp_ms: Date.now() - 1000 }, message: 'ticket has expired' },
      { claims: { record_id: randomUUID() }, message: 'this host has not been provisioned for VNC access' },
    ];
    for (const c of cases) {
      const link = signer.ticket(recordClaims({ vault_id: vault, role: 'viewer', jti: randomUUID(), ...c.claims }));
      const page = await browser.newPage();
      await page.goto(`${relay.url}/v/${encodeURIComponent(link)}`);
      await until(async () => (await shown(page)).overlay, `${c.message}: the overlay`, 10000);
      assert.deepEqual(await shown(page), { status: 'Disconnected', overlay: ['Disconnected', c.message], auth: false });
      await page.close();
    }
  });

  for (const [name, recordOf, colour, hex] of [
    ['direct', () => direct, [200, 60, 40], '#c83c28'],
    ['through an agent', () => viaAgent, [40, 170, 200], '#28aac8'],
  ]) {
    test(`${name}: the desktop's colour appears on the page, and revoking the share link ends the view`, async () => {
      const jti = randomUUID();
      const link = signer.ticket(recordClaims({ vault_id: vault, record_id: recordOf(), role: 'viewer', device_pubkey: 'browser-device', jti }));
      xvnc.setRoot(hex);
      const page = await browser.newPage();
      await connect(page, relay, link);
      assert.equal(page.sockets.length, 1);
      let share = 0;
      await until(async () => {
        const png = await screenshot(page, path.join(shots, `vnc-e2e-${name.replace(/\W+/g, '-')}.png`));
        share = png.share(colour, { x: 300, y: 200, w: 400, h: 300 }, 12);
        return share > 0.95;
      }, 'the root colour on the page', 20000).catch((e) => { throw new Error(`${e.message} (share ${share})`); });

      // The holder gives the link up: the relay closes the pipe, which the page shows as an ended session.
      assert.equal((await post(relay, '/v1/broker/share-links/revoke', link)).status, 204);
      await until(async () => (await shown(page)).overlay, 'the end of the view', 10000);
      assert.deepEqual((await shown(page)).overlay, ['Session ended', 'The VNC server closed the connection.']);
      await screenshot(page, path.join(shots, `vnc-e2e-${name.replace(/\W+/g, '-')}-revoked.png`));
      // Reconnecting is refused by the relay, and the page says why.
      await page.click('#retry');
      await until(async () => (await shown(page)).overlay?.[1] === REVOKED, 'the refusal', 10000);
      assert.deepEqual(await shown(page), { status: 'Disconnected', overlay: ['Disconnected', REVOKED], auth: false });
      await page.close();
    });
  }

  // Shift pressed on the desktop and let go after the focus went elsewhere: noVNC lets go of its keys when
  // the window loses the focus, and the page must see to the other two ways the focus goes, or the VNC
  // server keeps Shift down and the next letter arrives as a capital. Headless Chromium never takes the
  // focus from a window nor hides a tab, so those two are dispatched to the page as the browser would; the
  // click is a real one.
  test('a key held when the desktop loses the focus is let go on the X display; the next letter is lowercase', async () => {
    const link = signer.ticket(recordClaims({ vault_id: vault, record_id: direct, role: 'viewer', device_pubkey: 'browser-device', jti: randomUUID() }));
    const page = await browser.newPage();
    await connect(page, relay, link);
    const canvas = page.locator('#screen canvas');
    const focused = () => page.evaluate(() => document.activeElement === document.querySelector('#screen canvas'));
    const keys = watchXKeys(xvnc.display);
    try {
      await keys.ready();
      const cases = [
        {
          name: 'a click outside the desktop',
          away: () => page.mouse.click(500, 10),  // the bar
          back: () => canvas.click({ position: { x: 50, y: 50 } }),
        },
        ...focusLossCases(page),
      ];
      for (const c of cases) {
        keys.events.length = 0;
        assert.equal(await focused(), true, c.name);
        await page.keyboard.down('Shift');
        await until(() => keys.events.some((e) => e.type === 'press' && e.key === 'Shift_L'), `${c.name}: Shift down on the X display`, 10000);
        await c.away();
        await until(() => keys.events.some((e) => e.type === 'release' && e.key === 'Shift_L'), `${c.name}: Shift let go on the X display`, 10000);
        await page.keyboard.up('Shift');
        await c.back();
        assert.equal(await focused(), true, c.name);
        await page.keyboard.press('KeyA');
        await until(() => keys.events.some((e) => e.type === 'release' && e.key === 'a'), `${c.name}: the letter on the X display`, 10000);
        const letter = keys.events.find((e) => e.type === 'press' && e.key === 'a');
        assert.deepEqual(letter, { type: 'press', key: 'a', shift: false }, `${c.name}: the letter arrives lowercase`);
      }
      await screenshot(page, path.join(shots, 'vnc-e2e-keys.png'));
      assert.deepEqual(await shown(page), { status: 'Connected', overlay: null, auth: false });
    } finally {
      await keys.stop();
    }
    await page.close();
  });
});
