// The RDP canvas page end to end: headless Chromium opens a share link of a record provisioned on a real
// RDP server (freerdp-shadow-cli sharing an Xvfb display, NLA from a SAM file), through the relay's
// brokered RDP WebSocket. A colour set on the X display must appear in the page's canvas (screenshot
// pixels), a mouse move on the page must move the X display's pointer, and a key held on the canvas when
// the focus leaves it must be let go on the X display.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Browser, BROWSER_PROGRAMS, focusLossCases, screenshot, until, watchXKeys, X_KEYS_PROGRAMS } from './lib/browser.mjs';
import { missing } from './lib/needs.mjs';
import { SHADOW_PROGRAMS, ShadowServer } from './lib/rdp.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';

const skip = missing([SHADOW_PROGRAMS, BROWSER_PROGRAMS, X_KEYS_PROGRAMS], 'the page end to end needs an RDP server, a browser and the key watcher');

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };

async function post(relay, route, ticket, body) {
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${ticket}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

describe('the RDP canvas page against a real RDP server', { skip }, () => {
  let server;
  let relay;
  let browser;
  let shots;
  let relayDir;
  const vault = randomUUID();
  const record = randomUUID();

  before(async () => {
    shots = process.env.ZRS_SHOTS ?? tempDir('zrs-shots-');
    relayDir = tempDir('zrs-relay-');
    relay = await startRelay(BROKER_ENV, { cwd: relayDir });
    const provisioner = signer.ticket(recordClaims({ vault_id: vault, record_id: record }));
    server = await ShadowServer.start();
    const body = { record_id: record, target_host: '127.0.0.1', target_port: server.port, target_username: server.user, target_domain: server.domain };
    const first = await post(relay, '/v1/broker/rdp/provision', provisioner, body);
    assert.equal(first.status, 200, first.text);
    const { fingerprint } = JSON.parse(first.text);
    const done = await post(relay, '/v1/broker/rdp/provision', provisioner, { ...body, confirm_fingerprint: fingerprint, password: server.password });
    assert.equal(done.text, '{"step":"provisioned"}');
    // Room for the 1024x768 desktop below the bar, so it is shown at scale 1.
    browser = await Browser.launch({ viewport: { width: 1100, height: 840 } });
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    await server?.stop();
    if (relayDir) cleanupDir(relayDir);
    if (!process.env.ZRS_SHOTS) cleanupDir(shots);
  });

  test('the X display\'s colour reaches the canvas; a mouse move on the page moves the X pointer', async () => {
    const jti = randomUUID();
    const link = signer.ticket(recordClaims({ vault_id: vault, record_id: record, role: 'viewer', device_pubkey: 'browser-device', jti }));
    const page = await browser.newPage();
    await page.goto(`${relay.url}/r/${encodeURIComponent(link)}`);
    await until(async () => /^Connected \u00b7 \d+\u00d7\d+$/.test(await page.innerText('#status')), 'the desktop', 30000);
    assert.equal(await page.isVisible('#overlay'), false);
    const [w, h] = await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
    assert.equal(await page.innerText('#status'), `Connected \u00b7 ${w}\u00d7${h}`);

    const colour = [200, 60, 40];
    server.setRootColour('#c83c28');
    const box = await page.locator('#screen').boundingBox();
    assert.deepEqual([box.width, box.height], [w, h], 'shown at scale 1');
    let last;
    await until(async () => {
      const png = await screenshot(page, path.join(shots, 'rdp-e2e-colour.png'));
      last = png.share(colour, { x: Math.ceil(box.x) + 20, y: Math.ceil(box.y) + 20, w: 200, h: 200 }, 12);
      return last > 0.95;
    }, 'the root colour on the canvas', 20000).catch((e) => { throw new Error(`${e.message} (share ${last})`); });

    await page.mouse.move(box.x + 300, box.y + 200);
    await until(() => { const m = server.mouseLocation(); return m.x === 300 && m.y === 200; }, 'the X pointer at 300,200', 10000);
    await page.mouse.move(box.x + 700, box.y + 500);
    await until(() => { const m = server.mouseLocation(); return m.x === 700 && m.y === 500; }, 'the X pointer at 700,500', 10000);
    await page.close();
  });

  // Shift pressed on the canvas and let go after the focus went elsewhere: the canvas never sees that
  // key-up, so the page must send it when the focus goes, or the remote desktop keeps Shift down and the
  // next letter arrives as a capital. Headless Chromium never takes the focus from a window nor hides a
  // tab, so those two are dispatched to the page as the browser would; the click is a real one.
  test('a key held when the canvas loses the focus is let go on the X display; the next letter is lowercase', async () => {
    const link = signer.ticket(recordClaims({ vault_id: vault, record_id: record, role: 'viewer', device_pubkey: 'browser-device', jti: randomUUID() }));
    const page = await browser.newPage();
    const sent = [];
    page.on('websocket', (ws) => ws.on('framesent', (f) => { if (typeof f.payload === 'string') sent.push(JSON.parse(f.payload)); }));
    await page.goto(`${relay.url}/r/${encodeURIComponent(link)}`);
    await until(async () => /^Connected \u00b7 \d+\u00d7\d+$/.test(await page.innerText('#status')), 'the desktop', 30000);
    const keys = watchXKeys(server.display);
    try {
      await keys.ready();
      const shiftUp = { type: 'key', scancode: 0x2a, extended: false, pressed: false };
      const cases = [
        {
          name: 'a click outside the canvas',
          away: () => page.mouse.click(500, 10),  // the bar
          back: () => page.click('#screen', { position: { x: 50, y: 50 } }),
        },
        ...focusLossCases(page),
      ];
      for (const c of cases) {
        keys.events.length = 0;
        const from = sent.length;
        assert.equal(await page.evaluate(() => document.activeElement.id), 'screen', c.name);
        await page.keyboard.down('Shift');
        await until(() => keys.events.some((e) => e.type === 'press' && e.key === 'Shift_L'), `${c.name}: Shift down on the X display`, 10000);
        await c.away();
        await until(() => keys.events.some((e) => e.type === 'release' && e.key === 'Shift_L'), `${c.name}: Shift let go on the X display`, 10000);
        // The release is the very message a real key-up sends, once (the browser reports sent frames late).
        await until(() => sent.slice(from).some((m) => m.type === 'key' && !m.pressed), `${c.name}: the key-up frame`, 10000);
        assert.deepEqual(sent.slice(from).filter((m) => m.type === 'key' && m.scancode === 0x2a),
          [{ ...shiftUp, pressed: true }, shiftUp], c.name);
        await page.keyboard.up('Shift');
        await c.back();
        assert.equal(await page.evaluate(() => document.activeElement.id), 'screen', c.name);
        await page.keyboard.press('KeyA');
        await until(() => keys.events.some((e) => e.type === 'release' && e.key === 'a'), `${c.name}: the letter on the X display`, 10000);
        const letter = keys.events.find((e) => e.type === 'press' && e.key === 'a');
        assert.deepEqual(letter, { type: 'press', key: 'a', shift: false }, `${c.name}: the letter arrives lowercase`);
      }
      await screenshot(page, path.join(shots, 'rdp-e2e-keys.png'));
      assert.equal(await page.innerText('#status'), `Connected \u00b7 ${await page.evaluate(() => document.getElementById('screen').width)}\u00d7${await page.evaluate(() => document.getElementById('screen').height)}`);
    } finally {
      await keys.stop();
    }
    await page.close();
  });
});
