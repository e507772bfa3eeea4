// The terminal page in headless Chromium. First against the relay alone (which has no connect route yet,
// so every upgrade is refused), then against a scripted peer that plays the relay's side of the connect
// protocol while the pages still come from the relay. Assertions look at what a person sees: visible texts,
// and the pixels of screenshots.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Browser, BROWSER_PROGRAMS, recordHandshakes, screenshot, until } from './lib/browser.mjs';
import { missing } from './lib/needs.mjs';
import { hex } from './lib/png.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { ScriptedConnect } from './lib/scripted_connect.mjs';

const skip = missing(BROWSER_PROGRAMS, 'no browser to open the page in');

const UPGRADE_TEXT = 'The connection closed before it was established. The ticket may have expired, '
  + 'or the relay may have refused the upgrade.';
const MISSING_TEXT = 'Open the share link you were given. If you reloaded after the tab was closed, ask for a new '
  + 'link \u2014 tickets are short-lived by design.';
// The overlay's veil, rgba(16, 19, 26, 0.72), over the page background #20242f; the box is opaque #2a2f3c.
const VEIL = [20, 24, 32];
const BOX = hex('#2a2f3c');
const BG = hex('#20242f');
const veiled = (rgb) => rgb.map((c, i) => Math.round([16, 19, 26][i] * 0.72 + c * 0.28));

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

// What the page shows: status, dot, overlay texts and whether the overlay and its button are visible.
async function shown(page) {
  return {
    status: await page.innerText('#status'),
    dot: await page.getAttribute('#dot', 'class'),
    overlay: await page.isVisible('#overlay'),
    title: await page.isVisible('#overlay') ? await page.innerText('#overlay-title') : null,
    message: await page.isVisible('#overlay') ? await page.innerText('#overlay-msg') : null,
    button: await page.isVisible('#retry'),
  };
}

// The screenshot's colours at the status dot, on the veil beside the box, inside the box's corner.
async function lookAt(page, name) {
  const png = await screenshot(page, path.join(shots, `${name}.png`));
  const dot = await page.locator('#dot').boundingBox();
  const box = await page.locator('#overlay-box').boundingBox();
  return {
    png,
    dot: png.pixel(dot.x + dot.width / 2, dot.y + dot.height / 2),
    veil: box && png.share(VEIL, { x: 0, y: 40, w: Math.floor(box.x) - 2, h: 200 }),
    box: box && png.share(BOX, { x: Math.ceil(box.x) + 3, y: Math.ceil(box.y) + 3, w: 10, h: 6 }),
  };
}

function near(actual, want, tolerance = 8) {
  return actual.every((c, i) => Math.abs(c - want[i]) <= tolerance);
}

// The lines the terminal shows (xterm's DOM renderer), right blanks dropped.
async function screenText(page) {
  return (await page.innerText('.xterm-rows')).split('\n').map((l) => l.replace(/\s+$/, '')).join('\n');
}

// Page errors other than the refused upgrades and the browser's own favicon request.
function unexpectedErrors(page) {
  return page.errors.filter((e) => !/WebSocket connection to .* failed|status of 404/.test(e));
}

describe('against the relay alone', { skip }, () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay?.stop(); });

  test('/s/ in a new tab shows the missing-ticket overlay and opens no WebSocket', async () => {
    const page = await browser.newPage();
    const handshakes = await recordHandshakes(page);
    await page.goto(`${relay.url}/s/`);
    await until(async () => (await shown(page)).overlay, 'the overlay');
    await page.waitForTimeout(300);
    assert.deepEqual(await shown(page), {
      status: 'No access ticket', dot: 'closed', overlay: true,
      title: 'This link is missing its access ticket', message: MISSING_TEXT, button: false,
    });
    assert.equal(page.sockets.length, 0);
    assert.equal(handshakes.length, 0);
    assert.equal(await page.locator('.xterm').count(), 0, 'no terminal is made');
    assert.equal(await page.title(), 'Zembrask');
    const look = await lookAt(page, 'missing-ticket');
    assert.ok(near(look.dot, veiled(hex('#f09595'))), `red dot under the veil: ${look.dot}`);
    assert.ok(look.veil > 0.95, `the veil covers the page: ${look.veil}`);
    assert.ok(look.box > 0.95, `the box: ${look.box}`);
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('a ticket in the path leaves the address bar, is stored decoded and offered as a subprotocol; a reload keeps both IDs', async () => {
    const page = await browser.newPage();
    const handshakes = await recordHandshakes(page);
    await page.addInitScript(() => { window.historyAtStart = history.length; });
    await page.goto(`${relay.url}/s/eyJ2IjoxfQ%2Eab%5Fc%2D9`);
    await until(() => handshakes.some((h) => h.headers), 'the first handshake');
    assert.equal(new URL(page.url()).pathname, '/s/');
    assert.equal(await page.evaluate(() => history.length - window.historyAtStart), 0, 'the entry was replaced, not added');
    const stored = await page.evaluate(() => [sessionStorage.getItem('zembrask.ticket'), sessionStorage.getItem('zembrask.session_id')]);
    assert.equal(stored[0], 'eyJ2IjoxfQ.ab_c-9');
    assert.match(stored[1], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const first = handshakes.find((h) => h.headers);
    assert.equal(first.headers['Sec-WebSocket-Protocol'], 'zembrask.ticket.eyJ2IjoxfQ.ab_c-9, zembrask');
    const url = new URL(page.sockets[0].url());
    assert.equal(url.pathname, '/v1/broker/connect');
    assert.deepEqual([...url.searchParams.keys()], ['session_id', 'cols', 'rows']);
    assert.equal(url.searchParams.get('session_id'), stored[1]);
    assert.equal(page.sockets[0].url().startsWith(`ws://127.0.0.1:${relay.port}/`), true);

    await page.reload();
    await until(() => handshakes.filter((h) => h.headers).length === 2, 'the handshake after the reload');
    const second = handshakes.filter((h) => h.headers)[1];
    assert.equal(second.headers['Sec-WebSocket-Protocol'], 'zembrask.ticket.eyJ2IjoxfQ.ab_c-9, zembrask');
    assert.equal(new URL(page.sockets[1].url()).searchParams.get('session_id'), stored[1]);
    await page.close();
  });

  test('a refused upgrade shows Disconnected with the upgrade text and a Reconnect that tries again', async () => {
    const page = await browser.newPage();
    await page.goto(`${relay.url}/s/some-ticket`);
    await until(async () => (await shown(page)).overlay, 'the overlay');
    assert.deepEqual(await shown(page), {
      status: 'Disconnected', dot: 'closed', overlay: true, title: 'Disconnected', message: UPGRADE_TEXT, button: true,
    });
    const look = await lookAt(page, 'refused-upgrade');
    assert.ok(near(look.dot, veiled(hex('#f09595'))), `red dot under the veil: ${look.dot}`);
    assert.ok(look.veil > 0.95 && look.box > 0.95, `veil ${look.veil}, box ${look.box}`);
    // The button is drawn: its label is bright text on the box.
    const b = await page.locator('#retry').boundingBox();
    assert.ok(look.png.share(hex('#f0f6fc'), { x: Math.ceil(b.x), y: Math.ceil(b.y), w: Math.floor(b.width), h: Math.floor(b.height) }, 40) > 0.02);

    const sid = new URL(page.sockets[0].url()).searchParams.get('session_id');
    await page.click('#retry');
    await until(() => page.sockets.length === 2, 'a second connection');
    await until(async () => (await shown(page)).overlay, 'the overlay again');
    assert.equal(new URL(page.sockets[1].url()).searchParams.get('session_id'), sid);
    assert.equal((await shown(page)).status, 'Disconnected');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('a container of 0 by 0 connects at 80x24, never at a degenerate size', async () => {
    const page = await browser.newPage();
    // As a tab that is not laid out yet: the container measures 0 by 0 when the script first fits. The
    // style sheet is loaded before the scripts run, so the rule is in force from the start.
    await page.route('**/web/app.css', async (route) => {
      const res = await route.fetch();
      const body = `${await res.text()}\n#term { width: 0 !important; height: 0 !important; padding: 0 !important; }\n`;
      await route.fulfill({ response: res, body });
    });
    await page.goto(`${relay.url}/s/tkt`);
    await until(() => page.sockets.length >= 1, 'a connection');
    await page.waitForTimeout(300);
    for (const s of page.sockets) {
      const q = new URL(s.url()).searchParams;
      assert.equal(`${q.get('cols')}x${q.get('rows')}`, '80x24');
    }
    assert.deepEqual(await page.evaluate(() => [document.getElementById('term').offsetWidth, document.getElementById('term').offsetHeight]), [0, 0]);
    await page.close();
  });

  test('without randomUUID the session ID is sid-<time>-<random>; a storage that refuses is ignored', async () => {
    const page = await browser.newPage();
    await page.addInitScript(() => {
      Object.defineProperty(Crypto.prototype, 'randomUUID', { value: undefined });
      Object.defineProperty(window, 'sessionStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
    });
    const before = Date.now();
    await page.goto(`${relay.url}/s/tkt`);
    await until(() => page.sockets.length >= 1, 'a connection');
    const sid = new URL(page.sockets[0].url()).searchParams.get('session_id');
    const m = /^sid-([0-9a-f]+)-([0-9a-f]+)$/.exec(sid);
    assert.ok(m, sid);
    const t = parseInt(m[1], 16);
    assert.ok(t >= before - 1000 && t <= Date.now() + 1000, `${t} is the time in ms`);
    assert.equal(new URL(page.url()).pathname, '/s/');
    await until(async () => (await shown(page)).overlay, 'the overlay');
    assert.equal((await shown(page)).status, 'Disconnected');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });
});

describe('against a scripted connect peer', { skip }, () => {
  let relay;
  let peer;
  before(async () => {
    relay = await startRelay();
    peer = await ScriptedConnect.start(relay.port);
  });
  after(async () => {
    await peer?.close();
    await relay?.stop();
  });

  // Opens a tab on the peer and waits for its socket; `script(entry)` plays the relay's side.
  async function open(script, pagePath = '/s/tkt') {
    const page = await browser.newPage();
    const n = peer.sockets.length;
    peer.onSocket = script;
    await page.goto(`${peer.url}${pagePath}`);
    await until(() => peer.sockets.length > n, 'the socket at the peer');
    return { page, entry: peer.sockets[peer.sockets.length - 1] };
  }

  test('backlog bytes and binary output render as bytes; keystrokes go out as UTF-8 binary frames', async () => {
    const backlog = Buffer.concat([Buffer.from('line one\r\nsplit: caf'), Buffer.from([0xc3])]);
    await browser.context.addInitScript(() => { window.namesAtStart = Object.getOwnPropertyNames(window); });
    const { page, entry } = await open((e) => {
      e.ws.send(JSON.stringify({ type: 'backlog', data_b64: backlog.toString('base64') }));
      e.ws.send(Buffer.concat([Buffer.from([0xa9]), Buffer.from(' \u2014 ok\r\n')]), { binary: true });
      e.ws.send('not json');
      e.ws.send(JSON.stringify({ type: 'something_else' }));
    });
    assert.deepEqual(entry.protocols, ['zembrask.ticket.tkt', 'zembrask']);
    await until(async () => (await screenText(page)).includes('ok'), 'the output');
    const text = await screenText(page);
    assert.match(text, /^line one\nsplit: café — ok/);
    assert.deepEqual(await shown(page), { status: 'Connected', dot: 'open', overlay: false, title: null, message: null, button: false });

    // The first message is the resize with the terminal's size, which is also the size in the URL.
    await until(() => ScriptedConnect.resizes(entry).length >= 1, 'the first resize');
    const [first] = ScriptedConnect.resizes(entry);
    assert.deepEqual(first, { type: 'resize', cols: Number(entry.url.searchParams.get('cols')), rows: Number(entry.url.searchParams.get('rows')) });
    assert.ok(first.cols > 80 && first.rows > 24, `fitted to the window: ${first.cols}x${first.rows}`);

    await page.keyboard.type('lé日');
    await page.keyboard.press('Enter');
    await until(() => entry.received.filter((m) => m.binary).length >= 4, 'the keystrokes');
    const input = entry.received.filter((m) => m.binary);
    assert.equal(Buffer.concat(input.map((m) => m.data)).toString(), 'lé日\r');
    assert.ok(input.every((m) => m.binary));

    const look = await lookAt(page, 'connected');
    assert.ok(near(look.dot, hex('#3fb950')), `green dot: ${look.dot}`);
    const term = await page.locator('#term').boundingBox();
    const area = { x: Math.ceil(term.x), y: Math.ceil(term.y), w: Math.floor(term.width), h: Math.floor(term.height) };
    assert.ok(look.png.share(BG, area) > 0.8, 'terminal background');
    // The two output lines in the top left corner are drawn in the bright foreground.
    const lines = { x: area.x, y: area.y, w: 200, h: 40 };
    const bright = look.png.share(hex('#f0f6fc'), lines, 60);
    assert.ok(bright > 0.02, `bright output text is drawn: ${bright}`);
    // The script defines no globals: only the two libraries add names to the window.
    const added = await page.evaluate(() => Object.getOwnPropertyNames(window).filter((n) => n !== 'namesAtStart' && !window.namesAtStart.includes(n)));
    assert.deepEqual(added.sort(), ['FitAddon', 'Terminal']);
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('window and container changes are fitted 120 ms after the last one and sent once', async () => {
    const { page, entry } = await open((e) => e.ws.send(JSON.stringify({ type: 'backlog', data_b64: '' })));
    await until(() => ScriptedConnect.resizes(entry).length === 1, 'the first resize');
    await page.setViewportSize({ width: 800, height: 500 });
    await until(() => ScriptedConnect.resizes(entry).length === 2, 'the window resize');
    const afterWindow = ScriptedConnect.resizes(entry)[1];
    assert.ok(afterWindow.cols < ScriptedConnect.resizes(entry)[0].cols);
    // A burst of container changes, 10 ms apart, inside the page.
    const lastChange = await page.evaluate(async () => {
      const el = document.getElementById('term');
      for (let i = 0; i < 12; i++) {
        el.style.height = `${300 + i * 7}px`;
        await new Promise((r) => setTimeout(r, 10));
      }
      return Date.now();
    });
    await page.waitForTimeout(500);
    const all = ScriptedConnect.resizes(entry);
    assert.equal(all.length, 3, JSON.stringify(all));
    const msgs = entry.received.filter((m) => !m.binary);
    assert.ok(msgs[msgs.length - 1].at - lastChange >= 100, 'sent after the delay, not before');
    assert.equal(all[2].cols, afterWindow.cols);
    assert.ok(all[2].rows < afterWindow.rows);
    await page.close();
  });

  test('an error before the backlog is a refusal, after it an ending; neither offers Reconnect', async () => {
    const cases = [
      { name: 'refused', backlog: false, message: 'this share link has been revoked', status: 'Refused', title: 'The relay refused this session', shown: 'this share link has been revoked' },
      { name: 'no reason', backlog: false, message: '', status: 'Refused', title: 'The relay refused this session', shown: 'No reason given.' },
      { name: 'ended', backlog: true, message: 'session terminated by a vault admin', status: 'Ended', title: 'The relay ended this session', shown: 'session terminated by a vault admin' },
    ];
    for (const c of cases) {
      const { page } = await open((e) => {
        if (c.backlog) e.ws.send(JSON.stringify({ type: 'backlog', data_b64: Buffer.from('$ ').toString('base64') }));
        e.ws.send(JSON.stringify(c.message ? { type: 'error', message: c.message } : { type: 'error' }));
        // The relay drops the connection after a refusal and sends a close frame without code after an end.
        setTimeout(() => (c.backlog ? e.ws.close() : e.ws.terminate()), 50);
      });
      await until(async () => (await shown(page)).overlay, `${c.name}: the overlay`);
      await page.waitForTimeout(250);  // the close that follows changes nothing
      assert.deepEqual(await shown(page), { status: c.status, dot: 'closed', overlay: true, title: c.title, message: c.shown, button: false }, c.name);
      const look = await lookAt(page, `error-${c.name}`);
      assert.ok(near(look.dot, veiled(hex('#f09595'))), `${c.name}: red dot ${look.dot}`);
      assert.deepEqual(unexpectedErrors(page), [], c.name);
      await page.close();
    }
  });

  test('another close code is reported with its number; Reconnect keeps the screen and the session ID', async () => {
    let round = 0;
    const { page, entry } = await open((e) => {
      round += 1;
      e.ws.send(JSON.stringify({ type: 'backlog', data_b64: Buffer.from(`round ${round}\r\n`).toString('base64') }));
      if (round === 1) setTimeout(() => e.ws.close(4001), 100);
    });
    await until(async () => (await shown(page)).overlay, 'the overlay');
    assert.deepEqual(await shown(page), {
      status: 'Disconnected', dot: 'closed', overlay: true, title: 'Disconnected', message: 'The session ended (code 4001).', button: true,
    });
    await page.click('#retry');
    await until(() => peer.sockets.length >= 2 && peer.sockets[peer.sockets.length - 1] !== entry, 'the second socket');
    await until(async () => (await screenText(page)).includes('round 2'), 'the second backlog');
    assert.match(await screenText(page), /^round 1\nround 2/);
    assert.equal(peer.sockets[peer.sockets.length - 1].url.searchParams.get('session_id'), entry.url.searchParams.get('session_id'));
    assert.deepEqual(await shown(page), { status: 'Connected', dot: 'open', overlay: false, title: null, message: null, button: false });
    await page.close();
  });
});
