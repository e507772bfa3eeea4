// The browser VNC page in headless Chromium. The relay serves the page, its scripts and the noVNC bundle;
// a scripted stand-in in front of it answers the WebSocket of /v1/broker/vnc by piping it to a VNC server:
// TigerVNC's Xvnc with classic VNC authentication, or a small RFB server for what Xvnc cannot show (a user
// name, an RSA server key, a server that never answers, a clean end). Assertions look at what a person
// sees: texts, focus and screenshot pixels.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Browser, BROWSER_PROGRAMS, recordHandshakes, screenshot, until } from './lib/browser.mjs';
import { missing } from './lib/needs.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { RfbStub, VncFront } from './lib/scripted_vnc.mjs';
import { Xvnc } from './lib/xvnc_page.mjs';

const skip = missing(BROWSER_PROGRAMS, 'no browser to open the page in');

const LOST_TEXT = 'The connection to the relay was lost. The link may have expired.';
const WATCHDOG_TEXT = 'The viewer script did not load. This is usually an out-of-date file held in the browser '
  + 'cache after the relay was updated \u2014 a hard reload (Ctrl+Shift+R, or Cmd+Shift+R on a Mac) normally fixes '
  + 'it. If it does not, the browser console will name the file that failed.';
const PASSWORD_TITLE = 'This VNC server needs a password';
const USER_TITLE = 'This VNC server needs a username and password';
const NOTE = 'It is sent to the server through the relay and is not stored.';
const BLUE = [32, 128, 192];
const GREEN = [40, 160, 90];
// The overlay's veil, rgba(16, 19, 26, 0.72), over the black stage.
const VEILED_BLACK = [12, 14, 19];

let shots;
let browser;
before(async () => {
  if (skip) return;
  shots = process.env.ZRS_SHOTS ?? tempDir('zrs-shots-');
  browser = await Browser.launch();
});
after(async () => {
  if (skip) return;
  await browser?.close();
  if (!process.env.ZRS_SHOTS) cleanupDir(shots);
});

// What a person sees of the page: bar, overlay, prompt and verification panel.
async function shown(page) {
  return page.evaluate(() => {
    const vis = (id) => {
      const e = document.getElementById(id);
      return !!e && e.checkVisibility();
    };
    const text = (id) => (vis(id) ? document.getElementById(id).innerText : null);
    const overlay = vis('overlay');
    const auth = vis('auth');
    return {
      status: document.getElementById('status').innerText,
      dot: document.getElementById('dot').className,
      overlay: overlay ? { title: text('overlay-title'), message: text('overlay-msg'), button: vis('retry') } : null,
      auth: auth ? { title: text('auth-title'), user: vis('auth-user'), error: text('auth-err') } : null,
      verify: vis('verify') ? text('verify-fp') : null,
      focus: document.activeElement ? document.activeElement.id : null,
    };
  });
}

function near(actual, want, tolerance = 10) {
  return actual.slice(0, 3).every((c, i) => Math.abs(c - want[i]) <= tolerance);
}

// Console errors other than refused upgrades, the favicon, and noVNC's own log lines about a connection
// that failed (it logs those as errors).
function unexpectedErrors(page) {
  return page.errors.filter((e) => !/WebSocket connection to .* failed|status of 40\d|Failed when connecting|Connection closed|RFB failure|Failed when disconnecting|Bad transition/.test(e));
}

// Takes the browser's digest facility away, as on a page not served from a secure origin.
const noDigest = () => Object.defineProperty(Crypto.prototype, 'subtle', { get: () => undefined });

const stageCentre = (png) => png.pixel(png.width / 2, 34 + (png.height - 34) / 2);

describe('against the relay alone', { skip }, () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay?.stop(); });

  test('/v/ without a stored ticket says the link is incomplete, opens no WebSocket, and the watchdog stays quiet', async () => {
    const page = await browser.newPage();
    const handshakes = await recordHandshakes(page);
    await page.goto(`${relay.url}/v/`);
    await until(async () => (await shown(page)).overlay, 'the overlay');
    const want = {
      status: 'No ticket', dot: 'closed',
      overlay: {
        title: 'This link is incomplete',
        message: 'Open the share link you were sent. If you reloaded after closing the tab, ask for a new link.',
        button: false,
      },
      auth: null, verify: null, focus: null,
    };
    const got = await shown(page);
    assert.deepEqual({ ...got, focus: null }, want);
    const png = await screenshot(page, path.join(shots, 'vnc-no-ticket.png'));
    assert.ok(png.share(VEILED_BLACK, { x: 0, y: 40, w: 120, h: 500 }, 3) > 0.99, 'the stage is veiled');
    // The page started, so 4 s later the watchdog has nothing to say.
    await page.waitForTimeout(4300);
    assert.deepEqual({ ...(await shown(page)), focus: null }, want);
    assert.equal(await page.evaluate(() => window.__zembrVncBooted), true);
    assert.equal(await page.evaluate(() => typeof window.NoVNC), 'function', 'the library sets its global');
    assert.equal(page.sockets.length, 0);
    assert.equal(handshakes.length, 0);
    assert.equal(await page.title(), 'Zembrask');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('when /web/novnc.js cannot load, the watchdog says so after 4 s instead of staying at Connecting…', async () => {
    const page = await browser.newPage();
    await page.route('**/web/novnc.js', (route) => route.abort());
    const t0 = Date.now();
    await page.goto(`${relay.url}/v/some-ticket`);
    await page.waitForTimeout(2500);
    const early = await shown(page);
    assert.equal(early.status, 'Connecting\u2026', 'nothing before the 4 s');
    assert.equal(early.overlay, null);
    await until(async () => (await shown(page)).overlay, 'the watchdog', 6000);
    assert.ok(Date.now() - t0 >= 3900, `after 4 s: ${Date.now() - t0} ms`);
    const got = await shown(page);
    assert.deepEqual({ status: got.status, dot: got.dot, overlay: got.overlay, auth: got.auth }, {
      status: 'Viewer failed to start', dot: 'closed',
      overlay: { title: 'This page could not start', message: WATCHDOG_TEXT, button: false },
      auth: null,
    });
    await screenshot(page, path.join(shots, 'vnc-watchdog.png'));
    assert.equal(await page.evaluate(() => window.__zembrVncBooted), undefined);
    assert.equal(page.sockets.length, 0);
    // vnc.js never ran, so the ticket is still in the address bar: the page did not read it.
    assert.equal(new URL(page.url()).pathname, '/v/some-ticket');
    await page.close();
  });
});

describe('through a scripted pipe', { skip }, () => {
  let relay;
  let front;
  let xvnc;
  let stub;
  before(async () => {
    relay = await startRelay();
    front = await VncFront.start(relay.port);
    xvnc = await Xvnc.start({ password: 'vnc-pw-1', desktop: 'zrs-vnc-test' });
    xvnc.setRoot('#2080c0');
    stub = await RfbStub.start();
  });
  after(async () => {
    await front?.close();
    await stub?.close();
    await xvnc?.stop();
    await relay?.stop();
  });

  async function open(target, ticket = 'tkt-1', init = undefined) {
    front.targetPort = target;
    front.refusal = null;
    const page = await browser.newPage();
    if (init) await page.addInitScript(init);
    const handshakes = await recordHandshakes(page);
    const n = front.upgrades.length;
    await page.goto(`${front.url}/v/${ticket}`);
    await until(() => front.upgrades.length > n, 'the upgrade at the pipe');
    return { page, handshakes, first: n };
  }

  async function submit(page, { user, password }) {
    if (user !== undefined) await page.fill('#auth-user', user);
    await page.fill('#auth-pass', password);
    await page.click('#auth-form button[type=submit]');
  }

  test('Xvnc: the ticket leaves the address bar, the password is asked within the handshake, and the desktop appears', async () => {
    const { page, handshakes, first } = await open(xvnc.port, 'eyJ2IjoxfQ%2Eab%5Fc');
    await until(async () => (await shown(page)).auth, 'the prompt');
    assert.equal(new URL(page.url()).pathname, '/v/');
    const stored = await page.evaluate(() => [sessionStorage.getItem('zembrask.ticket'), sessionStorage.getItem('zembrask.session_id')]);
    assert.equal(stored[0], 'eyJ2IjoxfQ.ab_c');
    assert.match(stored[1], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const up = front.upgrades[first];
    assert.equal(up.url.pathname, '/v1/broker/vnc');
    assert.deepEqual([...up.url.searchParams.entries()], [['session_id', stored[1]]]);
    assert.deepEqual(up.protocols, ['zembrask.ticket.eyJ2IjoxfQ.ab_c', 'zembrask']);
    assert.equal(handshakes.find((h) => h.headers).headers['Sec-WebSocket-Protocol'], 'zembrask.ticket.eyJ2IjoxfQ.ab_c, zembrask');
    assert.equal(page.sockets[0].url(), `ws://127.0.0.1:${front.server.address().port}/v1/broker/vnc?session_id=${stored[1]}`);

    assert.deepEqual(await shown(page), {
      status: 'Credentials required', dot: 'connecting', overlay: null,
      auth: { title: PASSWORD_TITLE, user: false, error: null }, verify: null, focus: 'auth-pass',
    });
    assert.equal(await page.innerText('#auth-note'), NOTE);
    assert.equal(await page.getAttribute('#auth-pass', 'placeholder'), 'VNC password');
    await screenshot(page, path.join(shots, 'vnc-prompt.png'));

    await submit(page, { password: 'vnc-pw-1' });
    await until(async () => (await shown(page)).status === 'Connected', 'the session');
    assert.deepEqual(await shown(page), {
      status: 'Connected', dot: 'open', overlay: null, auth: null, verify: null, focus: (await shown(page)).focus,
    });
    await until(async () => (await page.title()) === 'zrs-vnc-test \u2014 Zembrask', 'the desktop name in the title');
    await page.waitForTimeout(500);
    const png = await screenshot(page, path.join(shots, 'vnc-xvnc-desktop.png'));
    assert.ok(near(stageCentre(png), BLUE), `the desktop's colour in the middle of the stage: ${stageCentre(png)}`);
    assert.ok(png.share(BLUE, { x: 300, y: 150, w: 400, h: 300 }) > 0.95, 'the desktop fills the middle');
    assert.equal(front.upgrades.length, first + 1, 'the password answered the running handshake: one WebSocket');
    assert.equal(page.sockets.length, 1);

    // A reload asks again: the password was never stored, only the ticket and the session ID.
    const keys = await page.evaluate(() => Object.keys(sessionStorage).sort());
    assert.deepEqual(keys, ['zembrask.session_id', 'zembrask.ticket']);
    await page.reload();
    await until(async () => (await shown(page)).auth, 'the prompt after the reload');
    assert.equal(front.upgrades.length, first + 2);
    assert.equal(front.upgrades[first + 1].url.searchParams.get('session_id'), stored[1], 'the same session ID');
    assert.deepEqual(front.upgrades[first + 1].protocols, ['zembrask.ticket.eyJ2IjoxfQ.ab_c', 'zembrask']);
    assert.equal(await page.inputValue('#auth-pass'), '');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('Xvnc: a wrong password brings the prompt back with the server\u2019s reason; the next submit opens a new connection', async () => {
    const { page, first } = await open(xvnc.port);
    await until(async () => (await shown(page)).auth, 'the prompt');
    await submit(page, { password: 'not-the-password' });
    await until(async () => (await shown(page)).status === 'Authentication failed', 'the rejection');
    const got = await shown(page);
    assert.deepEqual({ ...got, auth: { ...got.auth, error: null } }, {
      status: 'Authentication failed', dot: 'closed', overlay: null,
      auth: { title: PASSWORD_TITLE, user: false, error: null }, verify: null, focus: 'auth-pass',
    });
    assert.equal(got.auth.error, 'Authentication failure', 'TigerVNC\u2019s own reason');
    assert.equal(await page.inputValue('#auth-pass'), '', 'the field is emptied');
    await screenshot(page, path.join(shots, 'vnc-wrong-password.png'));
    await until(() => front.upgrades[first].closed, 'the failed connection closed');
    await page.waitForTimeout(300);
    assert.equal((await shown(page)).overlay, null, 'its disconnect is not reported');

    await submit(page, { password: 'vnc-pw-1' });
    await until(async () => (await shown(page)).status === 'Connected', 'the second session');
    assert.equal(front.upgrades.length, first + 2, 'a fresh connection');
    // The password went with the new connection: no second prompt.
    assert.equal((await shown(page)).auth, null);
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('a security type that needs a user name shows both fields, and cannot be answered with the password alone', async () => {
    stub.mode = 'plain';
    stub.reason = undefined;
    const { page, first } = await open(stub.port);
    await until(async () => (await shown(page)).auth, 'the prompt');
    assert.deepEqual(await shown(page), {
      status: 'Credentials required', dot: 'connecting', overlay: null,
      auth: { title: USER_TITLE, user: true, error: null }, verify: null, focus: 'auth-user',
    });
    assert.equal(await page.getAttribute('#auth-user', 'placeholder'), 'Username');
    await screenshot(page, path.join(shots, 'vnc-user-prompt.png'));
    const conn = stub.connections.at(-1);
    await submit(page, { password: 'plain-pw' });
    await page.waitForTimeout(300);
    assert.ok((await shown(page)).auth, 'still asking');
    assert.ok(!conn.events.some((e) => e.startsWith('plain')), 'nothing was sent');

    await submit(page, { user: 'alice', password: 'wrong' });
    await until(async () => (await shown(page)).status === 'Authentication failed', 'the rejection');
    assert.deepEqual((await shown(page)).auth, { title: USER_TITLE, user: true, error: 'wrong user name or password' });
    assert.equal(await page.inputValue('#auth-user'), 'alice', 'the user name stays');
    assert.equal((await shown(page)).focus, 'auth-pass', 'the user name is there: the password field has the focus');

    await submit(page, { user: 'alice', password: 'plain-pw' });
    await until(async () => (await shown(page)).status === 'Connected', 'the session');
    assert.equal(front.upgrades.length, first + 2);
    assert.deepEqual(stub.connections.at(-1).events, ['client RFB 003.008', 'plain 256 alice plain-pw']);
    await until(async () => (await page.title()) === 'stub desktop \u2014 Zembrask', 'the desktop name');
    await page.waitForTimeout(300);
    const png = await screenshot(page, path.join(shots, 'vnc-plain-desktop.png'));
    assert.ok(near(stageCentre(png), GREEN), `the stub's desktop: ${stageCentre(png)}`);
    await page.close();
  });

  test('a rejection without a reason shows the page\u2019s own text', async () => {
    stub.mode = 'plain';
    stub.reason = '';
    const { page } = await open(stub.port);
    await until(async () => (await shown(page)).auth, 'the prompt');
    await submit(page, { user: 'bob', password: 'x' });
    await until(async () => (await shown(page)).status === 'Authentication failed', 'the rejection');
    assert.deepEqual((await shown(page)).auth, { title: USER_TITLE, user: true, error: 'The server rejected those credentials.' });
    // The prompt's box is 360 px wide, or the window less 48 px in a narrow window.
    assert.equal((await page.locator('#auth-form').boundingBox()).width, 360);
    await page.setViewportSize({ width: 320, height: 600 });
    const narrow = await page.locator('#auth-form').boundingBox();
    assert.deepEqual([narrow.x, narrow.width], [24, 272]);
    await screenshot(page, path.join(shots, 'vnc-prompt-narrow.png'));
    stub.reason = undefined;
    await page.close();
  });

  test('an RSA server key is shown as its SHA-256 for approval; Cancel closes without a session, Approve continues', async () => {
    stub.mode = 'ra2ne';
    const want = 'SHA256 ' + createHash('sha256').update(stub.rsaKey).digest('hex').match(/../g).join(':');
    for (const choice of ['cancel', 'approve', 'server drops', 'no digest']) {
      const { page, first } = await open(stub.port, 'tkt-1', choice === 'no digest' ? noDigest : undefined);
      await until(async () => (await shown(page)).verify, `${choice}: the verification panel`);
      const got = await shown(page);
      if (choice === 'no digest') {
        // Without the browser's digest the panel shows the key itself, and it still fits the panel.
        assert.equal(got.verify, stub.rsaKey.toString('hex').match(/../g).join(':'));
        const [fp, box] = await Promise.all(['#verify-fp', '#verify-box'].map((sel) => page.locator(sel).boundingBox()));
        assert.ok(fp.x + fp.width <= box.x + box.width && box.y + box.height <= 640, 'the key wraps inside the box');
        await screenshot(page, path.join(shots, 'vnc-verify-no-digest.png'));
        await page.close();
        continue;
      }
      assert.deepEqual({ ...got, focus: null }, {
        status: 'Verify the server', dot: 'connecting', overlay: null, auth: null, verify: want, focus: null,
      });
      assert.match(got.verify, /^SHA256 ([0-9a-f]{2}:){31}[0-9a-f]{2}$/);
      assert.equal(await page.innerText('#verify-title'), 'Verify this server');
      assert.equal(await page.innerText('#verify-note'), 'The server presented an RSA key. Approve it only if this fingerprint is what you expect.');
      const conn = stub.connections.at(-1);
      if (choice === 'cancel') {
        const png = await screenshot(page, path.join(shots, 'vnc-verify.png'));
        // The fingerprint box stays inside the panel's box: nothing overflows to the right.
        const [fp, box] = await Promise.all(['#verify-fp', '#verify-box'].map((s) => page.locator(s).boundingBox()));
        assert.ok(fp.x + fp.width <= box.x + box.width, 'the fingerprint wraps');
        assert.ok(near(png.pixel(fp.x + 4, fp.y + 4), [17, 19, 22], 3), 'the fingerprint block');
        await page.click('#verify-no');
        await until(async () => (await shown(page)).overlay, 'the overlay');
        assert.deepEqual({ ...(await shown(page)), focus: null }, {
          status: 'Not verified', dot: 'closed',
          overlay: { title: 'Server not approved', message: 'You did not approve the server\u2019s key, so no session was opened.', button: true },
          auth: null, verify: null, focus: null,
        });
        await until(() => front.upgrades[first].closed, 'the connection closed');
        await page.waitForTimeout(200);
        assert.deepEqual(conn.events, ['client RFB 003.008'], 'the client sent nothing after the key');
        assert.equal((await shown(page)).overlay.title, 'Server not approved', 'the close shows nothing more');
        await screenshot(page, path.join(shots, 'vnc-not-approved.png'));
      } else if (choice === 'server drops') {
        // A disconnect while the panel is shown is reported as usual and replaces the panel.
        conn.sock.destroy();
        await until(async () => (await shown(page)).overlay, 'the overlay');
        assert.deepEqual({ ...(await shown(page)), focus: null }, {
          status: 'Disconnected', dot: 'closed', overlay: { title: 'Disconnected', message: LOST_TEXT, button: true },
          auth: null, verify: null, focus: null,
        });
      } else {
        await page.click('#verify-ok');
        await until(() => conn.events.includes('client key 2048'), 'the handshake going on');
        assert.deepEqual({ ...(await shown(page)), focus: null }, {
          status: 'Connecting\u2026', dot: 'connecting', overlay: null, auth: null, verify: null, focus: null,
        });
      }
      await page.close();
    }
  });

  test('a server that never sends its banner leaves the page connecting; its end is reported with the diagnosis', async () => {
    stub.mode = 'stall';
    const { page, first } = await open(stub.port, 'stall-ticket');
    await page.waitForTimeout(1500);
    assert.deepEqual({ ...(await shown(page)), focus: null }, {
      status: 'Connecting\u2026', dot: 'connecting', overlay: null, auth: null, verify: null, focus: null,
    });
    const before = front.diagnoses.length;
    stub.connections.at(-1).sock.destroy();
    await until(async () => (await shown(page)).overlay, 'the overlay');
    assert.deepEqual((await shown(page)).overlay, { title: 'Disconnected', message: LOST_TEXT, button: true });
    assert.equal(front.diagnoses.length, before + 1);
    const diag = front.diagnoses.at(-1);
    assert.equal(diag.url, front.upgrades[first].url.pathname + front.upgrades[first].url.search);
    assert.equal(diag.headers.authorization, 'Bearer stall-ticket');
    assert.equal(diag.headers['cache-control'], 'no-cache', 'the diagnosis bypasses the cache');
    await page.close();
  });

  test('a server that ends a running session cleanly: "Session ended", and Reconnect opens a new connection', async () => {
    stub.mode = 'none';
    stub.closeAfterMs = 800;
    const { page, first } = await open(stub.port);
    await until(async () => (await shown(page)).status === 'Connected', 'the session');
    await until(async () => (await shown(page)).overlay, 'the end');
    assert.deepEqual({ ...(await shown(page)), focus: null }, {
      status: 'Disconnected', dot: 'closed',
      overlay: { title: 'Session ended', message: 'The VNC server closed the connection.', button: true },
      auth: null, verify: null, focus: null,
    });
    const png = await screenshot(page, path.join(shots, 'vnc-session-ended.png'));
    // The stub's green desktop is gone: the overlay's veil lies over the black stage.
    assert.ok(png.share(VEILED_BLACK, { x: 0, y: 40, w: 60, h: 300 }, 3) > 0.99, 'the viewer is gone; the stage is black');
    stub.closeAfterMs = 0;
    await page.click('#retry');
    await until(async () => (await shown(page)).status === 'Connected', 'the new session');
    assert.equal(front.upgrades.length, first + 2);
    assert.equal((await shown(page)).overlay, null);
    await page.close();
  });

  test('Reconnect after a lost handshake reuses the typed password; after a session that had connected it asks again', async () => {
    stub.mode = 'vncauth';
    stub.dropAfterAuth = true;
    const { page, first } = await open(stub.port);
    await until(async () => (await shown(page)).auth, 'the prompt');
    await submit(page, { password: 'typed-once' });
    await until(async () => (await shown(page)).overlay, 'the lost handshake');
    assert.deepEqual((await shown(page)).overlay, { title: 'Disconnected', message: LOST_TEXT, button: true });
    const answer = stub.connections.at(-1).events.at(-1);
    stub.dropAfterAuth = false;
    await page.click('#retry');
    await until(async () => (await shown(page)).status === 'Connected', 'the session without a prompt');
    assert.equal(front.upgrades.length, first + 2);
    // The same fixed challenge answered with the same password: the same bytes, and no prompt on the way.
    assert.equal(stub.connections.at(-1).events.at(-1), answer);
    assert.equal((await shown(page)).auth, null);

    // The connected session forgot the password: once it ends, Reconnect gets the prompt again.
    front.piped.at(-1).tcp.end();
    await until(async () => (await shown(page)).overlay?.title === 'Session ended', 'the end of the session');
    await page.click('#retry');
    await until(async () => (await shown(page)).auth, 'the prompt again');
    assert.equal(front.upgrades.length, first + 3);
    assert.equal(await page.inputValue('#auth-pass'), '');
    await page.close();
  });

  test('a ticket that cannot be a WebSocket subprotocol: the viewer cannot be created, and the overlay says why', async () => {
    const page = await browser.newPage();
    const n = front.upgrades.length;
    await page.goto(`${front.url}/v/bad%20ticket`);
    await until(async () => (await shown(page)).overlay, 'the overlay');
    const got = await shown(page);
    assert.equal(got.status, 'Connecting…', 'the status is left as it was');
    assert.equal(got.overlay.title, 'Could not start the viewer');
    assert.match(got.overlay.message, /subprotocol/i);
    assert.equal(got.overlay.button, true);
    await screenshot(page, path.join(shots, 'vnc-could-not-start.png'));
    await page.click('#retry');
    await page.waitForTimeout(200);
    assert.equal((await shown(page)).overlay.title, 'Could not start the viewer');
    assert.equal(front.upgrades.length, n, 'no upgrade was ever attempted');
    await page.close();
  });

  test('a refused upgrade ends in "Disconnected" with the relay\u2019s plain-text reason from the diagnosis', async () => {
    const cases = [
      { refusal: { status: 401, body: 'ticket expired\n' }, message: 'ticket expired' },
      { refusal: { status: 403, body: '   ' }, message: 'The relay refused the connection (HTTP 403).' },
      { refusal: { status: 502, body: 'could not reach 10.0.0.9:5900: connection refused' }, message: 'could not reach 10.0.0.9:5900: connection refused' },
    ];
    for (const c of cases) {
      const page = await browser.newPage();
      front.refusal = c.refusal;
      const before = front.diagnoses.length;
      await page.goto(`${front.url}/v/refused-ticket`);
      await until(async () => (await shown(page)).overlay, `${c.message}: the overlay`);
      assert.deepEqual({ ...(await shown(page)), focus: null }, {
        status: 'Disconnected', dot: 'closed', overlay: { title: 'Disconnected', message: c.message, button: true },
        auth: null, verify: null, focus: null,
      }, c.message);
      assert.equal(front.diagnoses.length, before + 1);
      assert.equal(front.diagnoses.at(-1).headers.authorization, 'Bearer refused-ticket');
      if (c.refusal.status === 401) await screenshot(page, path.join(shots, 'vnc-refused.png'));
      await page.close();
    }
    front.refusal = null;
  });
});
