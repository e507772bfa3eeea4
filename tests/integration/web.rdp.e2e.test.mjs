// The RDP canvas page end to end: headless Chromium opens a share link of a record provisioned on a real
// RDP server (freerdp-shadow-cli sharing an Xvfb display, NLA from a SAM file), through the relay's
// brokered RDP WebSocket. A colour set on the X display must appear in the page's canvas (screenshot
// pixels), and a mouse move on the page must move the X display's pointer.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Browser, screenshot, until } from './lib/browser.mjs';
import { cleanupDir, freePort, startRelay, tempDir } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const USER = 'alice';
const PASSWORD = 'rdp-test-pw-1';
const DOMAIN = 'TESTDOM';

async function post(relay, route, ticket, body) {
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${ticket}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

async function listening(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on port ${port}`);
}

// Xvfb on a display it picks itself (-displayfd), with freerdp-shadow-cli sharing it on a loopback port.
// Both are stopped by their PIDs.
class ShadowServer {
  static async start() {
    const s = new ShadowServer();
    s.dir = tempDir('zrs-shadow-');
    mkdirSync(path.join(s.dir, 'home'));
    // "-f sam" picks the SAM line format; the line goes to standard output.
    const sam = execFileSync('winpr-hash', ['-u', USER, '-p', PASSWORD, '-d', DOMAIN, '-f', 'sam']);
    writeFileSync(path.join(s.dir, 'sam'), sam);
    s.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-nolisten', 'unix', '-listen', 'local'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    s.display = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xvfb did not report its display')), 10000);
      s.xvfb.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) { clearTimeout(timer); resolve(`:${text.trim()}`); }
      });
      s.xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited with ${code}`)); });
    });
    s.port = await freePort();
    s.shadow = spawn('freerdp-shadow-cli', ['/bind-address:127.0.0.1', `/port:${s.port}`, '/sec:nla', `/sam-file:${path.join(s.dir, 'sam')}`],
      { env: { PATH: process.env.PATH, HOME: path.join(s.dir, 'home'), DISPLAY: s.display }, stdio: 'ignore' });
    await listening(s.port);
    return s;
  }

  x(cmd, args) {
    return execFileSync(cmd, args, { env: { PATH: process.env.PATH, DISPLAY: this.display } }).toString();
  }

  async stop() {
    for (const child of [this.shadow, this.xvfb]) {
      if (!child || child.exitCode !== null || child.signalCode !== null) continue;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    cleanupDir(this.dir);
  }
}

describe('the RDP canvas page against a real RDP server', () => {
  let server;
  let relay;
  let browser;
  let shots;
  const vault = randomUUID();
  const record = randomUUID();

  // A relay built without brokered RDP (its route answers 404) cannot run this test: it is skipped then,
  // with that reason, rather than failed. Remove the guard once every build has the route.
  let missing = null;

  before(async () => {
    shots = process.env.ZRS_SHOTS ?? tempDir('zrs-shots-');
    relay = await startRelay(BROKER_ENV);
    const provisioner = signer.ticket(recordClaims({ vault_id: vault, record_id: record }));
    const probe = await post(relay, '/v1/broker/rdp/provision', provisioner, {});
    if (probe.status === 404) {
      missing = 'this relay has no /v1/broker/rdp/provision route';
      return;
    }
    server = await ShadowServer.start();
    const body = { record_id: record, target_host: '127.0.0.1', target_port: server.port, target_username: USER, target_domain: DOMAIN };
    const first = await post(relay, '/v1/broker/rdp/provision', provisioner, body);
    assert.equal(first.status, 200, first.text);
    const { fingerprint } = JSON.parse(first.text);
    const done = await post(relay, '/v1/broker/rdp/provision', provisioner, { ...body, confirm_fingerprint: fingerprint, password: PASSWORD });
    assert.equal(done.text, '{"step":"provisioned"}');
    // Room for the 1024x768 desktop below the bar, so it is shown at scale 1.
    browser = await Browser.launch({ viewport: { width: 1100, height: 840 } });
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    await server?.stop();
    if (!process.env.ZRS_SHOTS) cleanupDir(shots);
  });

  test('the X display\'s colour reaches the canvas; a mouse move on the page moves the X pointer', async (t) => {
    if (missing) {
      t.skip(missing);
      return;
    }
    const jti = randomUUID();
    const link = signer.ticket(recordClaims({ vault_id: vault, record_id: record, role: 'viewer', device_pubkey: 'browser-device', jti }));
    const page = await browser.newPage();
    await page.goto(`${relay.url}/r/${encodeURIComponent(link)}`);
    await until(async () => /^Connected \u00b7 \d+\u00d7\d+$/.test(await page.innerText('#status')), 'the desktop', 30000);
    assert.equal(await page.isVisible('#overlay'), false);
    const [w, h] = await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
    assert.equal(await page.innerText('#status'), `Connected \u00b7 ${w}\u00d7${h}`);

    const colour = [200, 60, 40];
    server.x('xsetroot', ['-solid', '#c83c28']);
    const box = await page.locator('#screen').boundingBox();
    assert.deepEqual([box.width, box.height], [w, h], 'shown at scale 1');
    let last;
    await until(async () => {
      const png = await screenshot(page, path.join(shots, 'rdp-e2e-colour.png'));
      last = png.share(colour, { x: Math.ceil(box.x) + 20, y: Math.ceil(box.y) + 20, w: 200, h: 200 }, 12);
      return last > 0.95;
    }, `the root colour on the canvas (share ${last})`, 20000);

    await page.mouse.move(box.x + 300.5, box.y + 200.5);
    await until(() => /^x:300 y:200 /.test(server.x('xdotool', ['getmouselocation'])), 'the X pointer at 300,200', 10000);
    await page.mouse.move(box.x + 700.5, box.y + 500.5);
    await until(() => /^x:700 y:500 /.test(server.x('xdotool', ['getmouselocation'])), 'the X pointer at 700,500', 10000);
    await page.close();
  });
});
