// The RDP canvas page in headless Chromium. First against the relay alone (which refuses the upgrade of
// /v1/broker/rdp), then against a scripted peer that plays the relay's side of the canvas protocol while the
// page, script and style sheets still come from the relay. Assertions look at what a person sees (texts and
// screenshot pixels) and at the exact messages the page sends.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Browser, BROWSER_PROGRAMS, recordHandshakes, screenshot, until } from './lib/browser.mjs';
import { missing } from './lib/needs.mjs';
import { hex } from './lib/png.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { frameBatch, ScriptedRdp } from './lib/scripted_rdp.mjs';

const skip = missing(BROWSER_PROGRAMS, 'no browser to open the page in');

const UPGRADE_TEXT = 'The connection closed before it was established. The ticket may have expired, '
  + 'or the relay refused the upgrade.';
const MISSING_TEXT = 'Open the share link you were given. Tickets are short-lived by design.';
const FRAME_TITLE = 'The relay sent a frame this page could not read';
const RED = [220, 40, 30];
const GREEN = [20, 200, 60];
const BLUE = [30, 60, 230];
const BLACK = [0, 0, 0];
// The overlay's veil, rgba(16, 19, 26, 0.72), over what lies beneath it.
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

async function shown(page) {
  const overlay = await page.isVisible('#overlay');
  return {
    status: await page.innerText('#status'),
    dot: await page.getAttribute('#dot', 'class'),
    overlay,
    title: overlay ? await page.innerText('#overlay-title') : null,
    message: overlay ? await page.innerText('#overlay-msg') : null,
    button: await page.isVisible('#retry'),
  };
}

function near(actual, want, tolerance = 8) {
  return actual.every((c, i) => Math.abs(c - want[i]) <= tolerance);
}

// Page errors other than the refused upgrades and the browser's own favicon request.
function unexpectedErrors(page) {
  return page.errors.filter((e) => !/WebSocket connection to .* failed|status of 404/.test(e));
}

// The canvas's displayed rectangle and a function from desktop pixels to screenshot pixels.
async function canvasBox(page) {
  const box = await page.locator('#screen').boundingBox();
  const size = await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
  return { ...box, remote: size, at: (x, y) => [box.x + (x * box.width) / size[0], box.y + (y * box.height) / size[1]] };
}

describe('against the relay alone', { skip }, () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay?.stop(); });

  test('/r/ in a new tab shows the missing-ticket overlay and opens no WebSocket', async () => {
    const page = await browser.newPage();
    const handshakes = await recordHandshakes(page);
    await page.goto(`${relay.url}/r/`);
    await until(async () => (await shown(page)).overlay, 'the overlay');
    await page.waitForTimeout(300);
    assert.deepEqual(await shown(page), {
      status: 'No access ticket', dot: 'closed', overlay: true,
      title: 'This link is missing its access ticket', message: MISSING_TEXT, button: false,
    });
    assert.equal(page.sockets.length, 0);
    assert.equal(handshakes.length, 0);
    assert.equal(await page.title(), 'Zembrask');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('the ticket leaves the address bar and is offered as a subprotocol; a 500x400 window asks for 640x480; a refused upgrade offers Reconnect', async () => {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 500, height: 400 });
    const handshakes = await recordHandshakes(page);
    await page.goto(`${relay.url}/r/eyJ2IjoxfQ%2Eab%5Fc%2D9`);
    await until(() => handshakes.some((h) => h.headers), 'the first handshake');
    assert.equal(new URL(page.url()).pathname, '/r/');
    const stored = await page.evaluate(() => [sessionStorage.getItem('zembrask.ticket'), sessionStorage.getItem('zembrask.session_id')]);
    assert.equal(stored[0], 'eyJ2IjoxfQ.ab_c-9');
    assert.match(stored[1], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(handshakes.find((h) => h.headers).headers['Sec-WebSocket-Protocol'], 'zembrask.ticket.eyJ2IjoxfQ.ab_c-9, zembrask');
    const url = new URL(page.sockets[0].url());
    assert.equal(`${url.protocol}//${url.host}${url.pathname}`, `ws://127.0.0.1:${relay.port}/v1/broker/rdp`);
    assert.deepEqual([...url.searchParams.entries()], [['session_id', stored[1]], ['width', '640'], ['height', '480']]);

    await until(async () => (await shown(page)).overlay, 'the overlay');
    assert.deepEqual(await shown(page), {
      status: 'Disconnected', dot: 'closed', overlay: true, title: 'Disconnected', message: UPGRADE_TEXT, button: true,
    });
    await screenshot(page, path.join(shots, 'rdp-refused-upgrade.png'));
    await page.click('#retry');
    await until(() => page.sockets.length === 2, 'a second connection');
    assert.equal(new URL(page.sockets[1].url()).searchParams.get('session_id'), stored[1]);
    await until(async () => (await shown(page)).overlay, 'the overlay again');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });
});

describe('against a scripted rdp peer', { skip }, () => {
  let relay;
  let peer;
  before(async () => {
    relay = await startRelay();
    peer = await ScriptedRdp.start(relay.port);
  });
  after(async () => {
    await peer?.close();
    await relay?.stop();
  });

  // Opens a tab on the peer and waits for its socket; `script(entry)` plays the relay's side.
  async function open(script, { viewport = { width: 1000, height: 640 }, init } = {}) {
    const page = await browser.newPage();
    await page.setViewportSize(viewport);
    if (init) await page.addInitScript(init);
    const n = peer.sockets.length;
    peer.onSocket = script;
    await page.goto(`${peer.url}/r/tkt`);
    await until(() => peer.sockets.length > n, 'the socket at the peer');
    return { page, entry: peer.sockets[peer.sockets.length - 1] };
  }

  test('"ready" sizes the canvas; batches are painted from views of the message, a w=0 rectangle skips its bytes', async () => {
    const init = () => {
      window.namesAtStart = Object.getOwnPropertyNames(window);
      // Every ImageData the page makes: a view into a larger buffer (the message), not a copy of it.
      const Real = window.ImageData;
      window.imageDatas = [];
      window.ImageData = function (data, w, h) {
        window.imageDatas.push({ offset: data.byteOffset, length: data.byteLength, buffer: data.buffer.byteLength, w, h });
        return new Real(data, w, h);
      };
    };
    const { page, entry } = await open((e) => {
      e.ws.send('not json');
      e.ws.send(JSON.stringify({ type: 'something_else' }));
      e.ws.send(JSON.stringify({ type: 'ready', width: 320, height: 200 }));
      e.ws.send(frameBatch([
        { x: 0, y: 0, w: 100, h: 50, rgb: RED },
        { x: 0, y: 0, w: 0, h: 3, length: 8, pixels: Buffer.alloc(8, 0xff) },
        { x: 200, y: 100, w: 50, h: 40, rgb: GREEN, extra: 12 },
        { x: 100, y: 150, w: 20, h: 0, pixels: Buffer.alloc(0) },
      ]), { binary: true });
      e.ws.send(frameBatch([{ x: 300, y: 180, w: 20, h: 20, rgb: BLUE }]), { binary: true });
    }, { init });
    assert.deepEqual(entry.protocols, ['zembrask.ticket.tkt', 'zembrask']);
    assert.deepEqual([...entry.url.searchParams.keys()], ['session_id', 'width', 'height']);
    assert.equal(entry.url.searchParams.get('width'), '1000');
    assert.equal(entry.url.searchParams.get('height'), '606');
    await until(async () => (await page.evaluate(() => window.imageDatas.length)) === 3, 'three rectangles painted');
    assert.deepEqual(await shown(page), {
      status: 'Connected \u00b7 320\u00d7200', dot: 'open', overlay: false, title: null, message: null, button: false,
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'screen', 'the canvas has the focus');
    const views = await page.evaluate(() => window.imageDatas);
    assert.deepEqual(views.map((v) => [v.w, v.h, v.length]), [[100, 50, 20000], [50, 40, 8000], [20, 20, 1600]]);
    assert.deepEqual(views.map((v) => v.offset), [3 + 12, 3 + 12 + 20000 + 12 + 8 + 12, 3 + 12]);
    assert.ok(views.every((v) => v.buffer > v.length), 'each rectangle is a view of its message');

    const png = await screenshot(page, path.join(shots, 'rdp-painted.png'));
    const c = await canvasBox(page);
    // Smaller than the window: shown at its own size (never enlarged), centred on black.
    assert.deepEqual([c.width, c.height], [320, 200]);
    assert.equal(Math.round(c.x + c.width / 2), 500);
    assert.equal(Math.round(c.y + c.height / 2), 34 + 303);
    const look = (x, y) => png.pixel(...c.at(x, y));
    assert.ok(near(look(50, 25), RED), `red at (50, 25): ${look(50, 25)}`);
    assert.ok(near(look(99, 49), RED), `red at (99, 49): ${look(99, 49)}`);
    assert.ok(near(look(101, 25), BLACK), `black right of red: ${look(101, 25)}`);
    assert.ok(near(look(225, 120), GREEN), `green after the skipped rectangle: ${look(225, 120)}`);
    assert.ok(near(look(252, 120), BLACK), `the extra bytes are skipped, not painted: ${look(252, 120)}`);
    assert.ok(near(look(310, 190), BLUE), `blue from the second batch: ${look(310, 190)}`);
    assert.ok(near(look(110, 160), BLACK), `a zero-height rectangle paints nothing: ${look(110, 160)}`);
    assert.ok(png.share(BLACK, { x: 20, y: 60, w: Math.floor(c.x) - 40, h: 500 }) > 0.99, 'letterbox');
    const added = await page.evaluate(() => Object.getOwnPropertyNames(window).filter((n) => !['namesAtStart', 'imageDatas'].includes(n) && !window.namesAtStart.includes(n)));
    assert.deepEqual(added, [], 'the script defines no globals');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('a 1920x1080 desktop in a 960x574 window is shown at 960x540; input goes out in desktop pixels', async () => {
    const init = () => {
      window.defaults = [];
      for (const type of ['keydown', 'keyup', 'contextmenu', 'mousedown', 'wheel']) {
        document.addEventListener(type, (ev) => window.defaults.push([type, ev.code ?? null, ev.defaultPrevented]));
      }
    };
    const { page, entry } = await open((e) => {
      e.ws.send(JSON.stringify({ type: 'ready', width: 1920, height: 1080 }));
      e.ws.send(frameBatch([
        { x: 0, y: 0, w: 200, h: 200, rgb: RED },
        { x: 1720, y: 880, w: 200, h: 200, rgb: GREEN },
      ]), { binary: true });
    }, { viewport: { width: 960, height: 574 }, init });
    await until(async () => (await shown(page)).status.startsWith('Connected'), 'ready');
    await page.waitForTimeout(100);
    const c = await canvasBox(page);
    assert.deepEqual([c.x, c.y, c.width, c.height], [0, 34, 960, 540]);
    assert.deepEqual(c.remote, [1920, 1080], 'the canvas keeps the desktop resolution');
    const png = await screenshot(page, path.join(shots, 'rdp-scaled.png'));
    assert.ok(near(png.pixel(50, 34 + 50), RED), `red scaled to the top left: ${png.pixel(50, 84)}`);
    assert.ok(near(png.pixel(102, 34 + 50), BLACK), `red ends at 100: ${png.pixel(102, 84)}`);
    assert.ok(near(png.pixel(910, 34 + 490), GREEN), `green scaled to the bottom right: ${png.pixel(910, 524)}`);
    assert.ok(near(png.pixel(480, 34 + 270), BLACK));

    const sent = () => ScriptedRdp.messages(entry);
    const cdp = await page.context().newCDPSession(page);
    const press = (button, type, buttons) => cdp.send('Input.dispatchMouseEvent', { type, x: 240, y: 34 + 135, button, buttons, clickCount: 1 });
    await page.mouse.move(480, 34 + 270);
    await page.mouse.down();
    await page.mouse.up();
    // Positions beyond the displayed rectangle (a drag that leaves it) are clamped into the desktop.
    await page.evaluate(() => {
      const canvas = document.getElementById('screen');
      for (const [x, y] of [[5000, 5000], [-40, -40]]) canvas.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true }));
    });
    await page.mouse.move(240, 34 + 135);
    await page.mouse.click(240, 34 + 135, { button: 'right' });
    await page.mouse.click(240, 34 + 135, { button: 'middle' });
    await press('back', 'mousePressed', 8);
    await press('back', 'mouseReleased', 0);
    await press('forward', 'mousePressed', 16);
    await press('forward', 'mouseReleased', 0);
    await page.mouse.wheel(0, 100);
    await page.mouse.wheel(0, -100);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('KeyA');
    await page.keyboard.press('PrintScreen');
    await page.keyboard.press('NumpadEnter');
    await until(() => sent().filter((m) => m.type === 'key').length >= 6, 'the key messages');
    await page.waitForTimeout(200);

    const centre = { x: 960, y: 540 };
    const quarter = { x: 480, y: 270 };
    const btn = (button, pressed, at) => ({ type: 'mouseButton', button, pressed, ...at });
    const key = (scancode, extended, pressed) => ({ type: 'key', scancode, extended, pressed });
    assert.deepEqual(sent().filter((m) => m.type !== 'mouseMove'), [
      btn('left', true, centre), btn('left', false, centre),
      btn('right', true, quarter), btn('right', false, quarter),
      btn('middle', true, quarter), btn('middle', false, quarter),
      btn('left', true, quarter), btn('left', false, quarter),
      btn('left', true, quarter), btn('left', false, quarter),
      { type: 'mouseWheel', delta: -120, horizontal: false, ...quarter },
      { type: 'mouseWheel', delta: 120, horizontal: false, ...quarter },
      key(75, true, true), key(75, true, false),
      key(30, false, true), key(30, false, false),
      key(28, true, true), key(28, true, false),
    ]);
    const moves = sent().filter((m) => m.type === 'mouseMove');
    assert.deepEqual(moves.slice(0, 3), [
      { type: 'mouseMove', ...centre }, { type: 'mouseMove', x: 1919, y: 1079 }, { type: 'mouseMove', x: 0, y: 0 },
    ], JSON.stringify(moves));
    assert.ok(moves.slice(3).every((m) => m.x === quarter.x && m.y === quarter.y), JSON.stringify(moves));
    assert.ok(!sent().some((m) => m.type === 'paste'));

    const defaults = await page.evaluate(() => window.defaults);
    const prevented = (type, code) => defaults.filter(([t, c]) => t === type && (code === undefined || c === code)).map(([, , p]) => p);
    assert.deepEqual(prevented('keydown', 'ArrowLeft'), [true]);
    assert.deepEqual(prevented('keydown', 'KeyA'), [true]);
    assert.deepEqual(prevented('keydown', 'PrintScreen'), [false], 'an unmapped key keeps its default action');
    assert.ok(prevented('contextmenu').length >= 1 && prevented('contextmenu').every(Boolean), 'no context menu');
    assert.ok(prevented('mousedown').every(Boolean) && prevented('wheel').every(Boolean));
    assert.equal(new URL(page.url()).pathname, '/r/', 'back and forward did not navigate');
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });

  test('before the first "ready" no input is sent and the status is Negotiating…', async () => {
    let ready;
    const { page, entry } = await open((e) => { ready = () => e.ws.send(JSON.stringify({ type: 'ready', width: 800, height: 600 })); });
    await until(async () => (await shown(page)).status === 'Negotiating\u2026', 'the open socket');
    assert.equal((await shown(page)).dot, 'connecting');
    await page.mouse.move(300, 200);
    await page.mouse.click(300, 200);
    await page.mouse.wheel(0, 100);
    await page.focus('#screen');
    await page.keyboard.press('KeyA');
    await page.waitForTimeout(300);
    assert.deepEqual(ScriptedRdp.messages(entry), []);
    ready();
    await until(async () => (await shown(page)).status === 'Connected \u00b7 800\u00d7600', 'ready');
    await page.keyboard.press('KeyA');
    await until(() => ScriptedRdp.messages(entry).length === 2, 'the key after ready');
    assert.deepEqual(ScriptedRdp.messages(entry), [
      { type: 'key', scancode: 30, extended: false, pressed: true },
      { type: 'key', scancode: 30, extended: false, pressed: false },
    ]);
    await page.close();
  });

  test('window size changes are laid out and sent once, 200 ms after the last one', async () => {
    const { page, entry } = await open((e) => e.ws.send(JSON.stringify({ type: 'ready', width: 1600, height: 1000 })));
    await until(async () => (await shown(page)).status.startsWith('Connected'), 'ready');
    assert.deepEqual([(await canvasBox(page)).width, (await canvasBox(page)).height], [970, 606]);
    let last = 0;
    for (const [w, h] of [[900, 600], [850, 560], [800, 534], [820, 534]]) {
      await page.setViewportSize({ width: w, height: h });
      last = Date.now();
      await page.waitForTimeout(40);
    }
    await until(() => ScriptedRdp.messages(entry).length >= 1, 'the resize');
    await page.waitForTimeout(400);
    const msgs = ScriptedRdp.messages(entry);
    assert.deepEqual(msgs, [{ type: 'resize', width: 820, height: 500 }]);
    assert.ok(entry.received[0].at - last >= 150, `sent after the delay: ${entry.received[0].at - last} ms`);
    // 820 / 1600 > 500 / 1000: the height decides.
    const c = await canvasBox(page);
    assert.deepEqual([c.width, c.height], [800, 500]);
    await page.setViewportSize({ width: 500, height: 400 });
    await until(() => ScriptedRdp.messages(entry).length === 2, 'the second resize');
    assert.deepEqual(ScriptedRdp.messages(entry)[1], { type: 'resize', width: 640, height: 480 });
    await page.close();
  });

  test('every malformed batch ends the session with its check; what was painted before stays', async () => {
    const red = { x: 0, y: 0, w: 16, h: 16, rgb: RED };
    const cases = [
      { name: 'too short', batch: Buffer.from([1, 0]), text: 'frame message too short' },
      { name: 'empty', batch: Buffer.alloc(0), text: 'frame message too short' },
      { name: 'version 2', batch: frameBatch([red], { version: 2 }), text: 'unsupported frame version 2' },
      { name: 'version 0', batch: Buffer.from([0, 0, 0]), text: 'unsupported frame version 0' },
      {
        name: 'second header cut', batch: frameBatch([red, { x: 20, y: 0, w: 2, h: 2, rgb: GREEN }], {}).subarray(0, 3 + 12 + 1024 + 5),
        text: 'frame ended mid-header', painted: true,
      },
      { name: 'count beyond the rectangles', batch: frameBatch([red], { count: 2 }), text: 'frame ended mid-header', painted: true },
      { name: 'pixels cut', batch: frameBatch([red]).subarray(0, 3 + 12 + 1000), text: 'frame ended mid-pixels' },
      { name: 'length beyond the message', batch: frameBatch([{ ...red, length: 1025 }]), text: 'frame ended mid-pixels' },
      { name: 'run shorter than w x h', batch: frameBatch([{ x: 0, y: 0, w: 2, h: 2, pixels: Buffer.alloc(8, 0xff) }]), text: 'rect pixel run is shorter than its dimensions' },
    ];
    for (const c of cases) {
      const { page, entry } = await open((e) => {
        e.ws.send(JSON.stringify({ type: 'ready', width: 800, height: 600 }));
        e.ws.send(c.batch, { binary: true });
        e.ws.send(frameBatch([{ x: 0, y: 32, w: 16, h: 16, rgb: BLUE }]), { binary: true });
      });
      await until(async () => (await shown(page)).overlay, `${c.name}: the overlay`);
      await until(() => entry.closed !== null, `${c.name}: the page closes the socket`);
      await page.waitForTimeout(150);  // the close that follows changes nothing
      assert.deepEqual(await shown(page), {
        status: 'Protocol error', dot: 'closed', overlay: true, title: FRAME_TITLE, message: c.text, button: false,
      }, c.name);
      const png = await screenshot(page, path.join(shots, `rdp-bad-${c.name.replace(/\W+/g, '-')}.png`));
      const box = await canvasBox(page);
      const first = png.pixel(...box.at(8, 8));
      assert.ok(near(first, veiled(c.painted ? RED : BLACK)), `${c.name}: first rectangle ${first}`);
      const later = png.pixel(...box.at(8, 40));
      assert.ok(near(later, veiled(BLACK)), `${c.name}: nothing after the bad batch is painted: ${later}`);
      assert.deepEqual(unexpectedErrors(page), [], c.name);
      await page.close();
    }
  });

  test('an "error" is a refusal, whether or not the session ran; no Reconnect', async () => {
    const cases = [
      { name: 'refused', ready: false, msg: { type: 'error', message: 'this share link has been revoked' }, shown: 'this share link has been revoked' },
      { name: 'no reason', ready: false, msg: { type: 'error' }, shown: 'No reason given.' },
      { name: 'empty reason', ready: false, msg: { type: 'error', message: '' }, shown: 'No reason given.' },
      { name: 'after ready', ready: true, msg: { type: 'error', message: 'the grant has ended' }, shown: 'the grant has ended' },
    ];
    for (const c of cases) {
      const { page } = await open((e) => {
        if (c.ready) e.ws.send(JSON.stringify({ type: 'ready', width: 640, height: 480 }));
        e.ws.send(JSON.stringify(c.msg));
        e.ws.send(JSON.stringify({ type: 'ready', width: 640, height: 480 }));  // after the end: not shown
        setTimeout(() => e.ws.terminate(), 50);
      });
      await until(async () => (await shown(page)).overlay, `${c.name}: the overlay`);
      await page.waitForTimeout(250);
      assert.deepEqual(await shown(page), {
        status: 'Refused', dot: 'closed', overlay: true, title: 'The relay refused this session', message: c.shown, button: false,
      }, c.name);
      if (c.name === 'refused') await screenshot(page, path.join(shots, 'rdp-refused.png'));
      await page.close();
    }
  });

  test('closes the page did not cause: 1006 and other codes offer Reconnect, which keeps the desktop size', async () => {
    const { page: dropped } = await open((e) => e.ws.terminate());
    await until(async () => (await shown(dropped)).overlay, 'the overlay after a drop');
    assert.deepEqual(await shown(dropped), {
      status: 'Disconnected', dot: 'closed', overlay: true, title: 'Disconnected', message: UPGRADE_TEXT, button: true,
    });
    await dropped.close();

    let round = 0;
    const { page, entry } = await open((e) => {
      round += 1;
      if (round === 1) {
        e.ws.send(JSON.stringify({ type: 'ready', width: 1920, height: 1080 }));
        setTimeout(() => e.ws.close(4001), 100);
      }
    }, { viewport: { width: 960, height: 574 } });
    await until(async () => (await shown(page)).overlay, 'the overlay');
    assert.deepEqual(await shown(page), {
      status: 'Disconnected', dot: 'closed', overlay: true, title: 'Disconnected', message: 'The session ended (code 4001).', button: true,
    });
    await page.click('#retry');
    await until(() => peer.sockets[peer.sockets.length - 1] !== entry, 'the second socket');
    const second = peer.sockets[peer.sockets.length - 1];
    assert.equal(second.url.searchParams.get('session_id'), entry.url.searchParams.get('session_id'));
    await until(async () => (await shown(page)).status === 'Negotiating\u2026', 'the second socket open');
    assert.equal((await shown(page)).overlay, false);
    // No "ready" yet on this socket: the previous desktop size still maps the pointer.
    await page.mouse.click(480, 34 + 270);
    await until(() => ScriptedRdp.messages(second).filter((m) => m.type === 'mouseButton').length === 2, 'the click');
    assert.deepEqual(ScriptedRdp.messages(second).filter((m) => m.type === 'mouseButton')[0],
      { type: 'mouseButton', button: 'left', pressed: true, x: 960, y: 540 });
    assert.deepEqual(unexpectedErrors(page), []);
    await page.close();
  });
});
