// The terminal page end to end: headless Chromium opens share links of a record provisioned on a real
// OpenSSH sshd, through the relay's brokered terminal WebSocket. What a person sees is asserted: the
// terminal's text, the status and overlay texts, and the pixels of screenshots.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Browser, BROWSER_PROGRAMS, screenshot, until } from './lib/browser.mjs';
import { missing } from './lib/needs.mjs';
import { hex } from './lib/png.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { createUser, Sshd, SSHD_PROGRAMS } from './lib/sshd.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';

const skip = missing([SSHD_PROGRAMS, BROWSER_PROGRAMS], 'share links need an SSH server and a browser');

const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };

async function post(relay, route, ticket, body) {
  const res = await fetch(`${relay.url}${route}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${ticket}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, text: await res.text() };
}

async function shown(page) {
  const overlay = await page.isVisible('#overlay');
  return {
    status: await page.innerText('#status'),
    title: overlay ? await page.innerText('#overlay-title') : null,
    message: overlay ? await page.innerText('#overlay-msg') : null,
    button: await page.isVisible('#retry'),
  };
}

async function screenText(page) {
  return (await page.innerText('.xterm-rows')).split('\n').map((l) => l.replace(/\s+$/, '')).join('\n');
}

describe('share links in the browser', { skip }, () => {
  let sshd;
  let user;
  let relay;
  let browser;
  let shots;
  const vault = randomUUID();
  const record = randomUUID();
  const admin = () => signer.ticket(recordClaims({ vault_id: vault, record_id: record, scope: 'vault' }));
  // A share link of the record: a viewer's record ticket with its own link ID.
  const shareLink = (jti = randomUUID(), extra = {}) => ({
    jti,
    ticket: signer.ticket(recordClaims({ vault_id: vault, record_id: record, role: 'viewer', device_pubkey: 'browser-device', jti, ...extra })),
  });

  before(async () => {
    shots = process.env.ZRS_SHOTS ?? tempDir('zrs-shots-');
    sshd = await Sshd.start();
    user = createUser();
    relay = await startRelay(BROKER_ENV);
    const provisioner = signer.ticket(recordClaims({ vault_id: vault, record_id: record }));
    const body = { record_id: record, target_host: '127.0.0.1', target_port: sshd.port, target_username: user.name };
    const first = await post(relay, '/v1/broker/provision', provisioner, body);
    assert.equal(first.status, 200, first.text);
    const { fingerprint } = JSON.parse(first.text);
    const done = await post(relay, '/v1/broker/provision', provisioner, { ...body, confirm_fingerprint: fingerprint, password: user.password });
    assert.equal(done.text, '{"step":"provisioned"}');
    browser = await Browser.launch();
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    await sshd?.stop();
    user?.remove();
    if (!process.env.ZRS_SHOTS) cleanupDir(shots);
  });

  async function openLink(link) {
    const page = await browser.newPage();
    await page.goto(`${relay.url}/s/${encodeURIComponent(link.ticket)}`);
    return page;
  }
  async function prompt(page) {
    await until(async () => /\$ ?$/m.test(await screenText(page)), 'the shell prompt', 20000);
  }
  const sessionOf = (page) => new URL(page.sockets[page.sockets.length - 1].url()).searchParams.get('session_id');

  test('a share link opens a terminal that runs a command; a reload re-attaches with the backlog', async () => {
    const logins = () => sshd.log().split('\n').filter((l) => l.includes(`Accepted password for ${user.name} `)).length;
    const loginsBefore = logins();
    const page = await openLink(shareLink());
    await prompt(page);
    assert.deepEqual(await shown(page), { status: 'Connected', title: null, message: null, button: false });
    await page.keyboard.type('echo "answer: $((6*7))"');
    await page.keyboard.press('Enter');
    await until(async () => (await screenText(page)).includes('answer: 42'), 'the command output');
    const png = await screenshot(page, path.join(shots, 'e2e-command.png'));
    const dot = await page.locator('#dot').boundingBox();
    const px = png.pixel(dot.x + dot.width / 2, dot.y + dot.height / 2);
    assert.ok(px.every((c, i) => Math.abs(c - hex('#3fb950')[i]) <= 8), `green dot: ${px}`);
    const term = await page.locator('#term').boundingBox();
    const lit = png.share(hex('#f0f6fc'), { x: Math.ceil(term.x), y: Math.ceil(term.y), w: 300, h: 60 }, 60);
    assert.ok(lit > 0.02, `the output is drawn: ${lit}`);

    const sid = sessionOf(page);
    const listed = async () => JSON.parse((await fetch(`${relay.url}/v1/broker/sessions`, { headers: { authorization: `Bearer ${admin()}` } }).then((r) => r.text())));
    assert.deepEqual((await listed()).map((s) => s.session_id), [sid]);

    await page.reload();
    await until(async () => (await shown(page)).status === 'Connected', 'connected again');
    await until(async () => (await screenText(page)).includes('answer: 42'), 'the backlog');
    assert.equal(sessionOf(page), sid, 'the same session ID after the reload');
    assert.deepEqual((await listed()).map((s) => s.session_id), [sid], 'no second session');
    assert.equal(logins(), loginsBefore + 1, 'one SSH login for the page and its reload');
    await page.close();
    const end = await post(relay, `/v1/broker/sessions/${encodeURIComponent(sid)}/terminate`, admin());
    assert.equal(end.status, 204);
  });

  test('a revoked link is refused before any backlog', async () => {
    const link = shareLink();
    const r = await post(relay, `/v1/broker/share-links/${link.jti}/revoke`, admin());
    assert.equal(r.status, 204);
    const page = await openLink(link);
    await until(async () => (await shown(page)).title !== null, 'the overlay');
    await page.waitForTimeout(200);
    assert.deepEqual(await shown(page), {
      status: 'Refused', title: 'The relay refused this session', message: 'this share link has been revoked', button: false,
    });
    assert.equal(await screenText(page), '', 'nothing was written to the terminal');
    await screenshot(page, path.join(shots, 'e2e-revoked-before.png'));
    await page.close();
  });

  test('a revocation during the session writes the notice line and ends it', async () => {
    const link = shareLink();
    const page = await openLink(link);
    await prompt(page);
    const r = await post(relay, `/v1/broker/share-links/${link.jti}/revoke`, admin());
    assert.equal(r.status, 204);
    await until(async () => (await shown(page)).status === 'Ended', 'the end');
    assert.deepEqual(await shown(page), {
      status: 'Ended', title: 'The relay ended this session', message: 'this share link has been revoked', button: false,
    });
    assert.match(await screenText(page), /── relay: this share link has been revoked ──/);
    await screenshot(page, path.join(shots, 'e2e-revoked-during.png'));
    await page.close();
  });

  test('an admin terminate ends the page with its reason', async () => {
    const page = await openLink(shareLink());
    await prompt(page);
    const r = await post(relay, `/v1/broker/sessions/${encodeURIComponent(sessionOf(page))}/terminate`, admin());
    assert.equal(r.status, 204);
    await until(async () => (await shown(page)).status === 'Ended', 'the end');
    assert.deepEqual(await shown(page), {
      status: 'Ended', title: 'The relay ended this session', message: 'terminated by a vault admin', button: false,
    });
    assert.match(await screenText(page), /── relay: terminated by a vault admin ──/);
    await screenshot(page, path.join(shots, 'e2e-terminated.png'));
    await page.close();
  });
});
