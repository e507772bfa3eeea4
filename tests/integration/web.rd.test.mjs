// The RDP component page (/rd/) and its bundle, served by the real relay and run in headless Chromium. The
// browser RDP component is the real one; its WebSocket is routed to the test (Playwright's routeWebSocket),
// which reads the first message the component sends and then closes, so these tests need no RDP server.
// What a person sees is checked on screenshots (pixels) and the texts of the bar; what the component is told
// is read at the component's own connect call and on its socket.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Browser, BROWSER_PROGRAMS, screenshot, until } from './lib/browser.mjs';
import { missing } from './lib/needs.mjs';
import { cleanupDir, startRelay, tempDir } from './lib/relay.mjs';
import { failureMessage, failureText, proxyAddress, sessionToken } from '../../web/rd-page.js';

const skip = missing(BROWSER_PROGRAMS, 'no browser to open the page in');

const RD_PAGE_CSP = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
  + "connect-src 'self' data:; img-src 'self' data: blob:; worker-src 'self' blob:; base-uri 'none'; "
  + "form-action 'none'; frame-ancestors 'none'";
const PAGE_CSP = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
  + "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const READY = 'ready — enter the host login and Connect';
const NO_TOKEN = 'no session token in the URL (#token=…)';

// A few DER TLVs: the context-tagged members of the RDCleanPath request's SEQUENCE, by tag number.
function derTlv(buf, at) {
  const tag = buf[at];
  let len = buf[at + 1];
  let start = at + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    len = 0;
    for (let i = 0; i < n; ++i) len = len * 256 + buf[start + i];
    start += n;
  }
  return { tag, start, end: start + len };
}
function rdcleanpathFields(buf) {
  const seq = derTlv(buf, 0);
  assert.equal(seq.tag, 0x30, 'a DER SEQUENCE');
  const fields = new Map();
  for (let at = seq.start; at < seq.end;) {
    const member = derTlv(buf, at);
    assert.equal(member.tag & 0xe0, 0xa0, 'a context-tagged member');
    const inner = derTlv(buf, member.start);
    fields.set(member.tag & 0x1f, buf.subarray(inner.start, inner.end));
    at = member.end;
  }
  return fields;
}

function redPixels(png, { x, y, w, h }) {
  let n = 0;
  for (let j = y; j < y + h; ++j) {
    for (let i = x; i < x + w; ++i) {
      const [r, g, b] = png.pixel(i, j);
      if (r > 170 && g < 100 && b < 100) ++n;
    }
  }
  return n;
}

describe('the page functions', () => {
  test('the token comes from the fragment alone; the proxy address follows the page\'s scheme', () => {
    const tokens = [
      ['', ''], ['#', ''], ['#token=', ''], ['#token=abc', 'abc'], ['token=abc', 'abc'],
      ['#other=1&token=t0k&x=2', 't0k'], ['#token=a+b%2Fc%3D&token=second', 'a b/c='],
      ['#tok=abc', ''], ['#token=%E2%80%94', '—'], ['#token=%zz', '%zz'],
    ];
    for (const [hash, want] of tokens) assert.equal(sessionToken(hash), want, hash);
    const addresses = [
      ['http://127.0.0.1:8080', 'abc', 'ws://127.0.0.1:8080/v1/web-rdp?token=abc'],
      ['https://relay.example', 'a b/c=&d', 'wss://relay.example/v1/web-rdp?token=a%20b%2Fc%3D%26d'],
      ['http://[::1]:9', '', 'ws://[::1]:9/v1/web-rdp'],
    ];
    for (const [origin, token, want] of addresses) assert.equal(proxyAddress(origin, token), want, origin);
  });

  test('a failure shows its message, else what it offers: kind, then " | " and the back trace', () => {
    const iron = (kind, trace) => ({ kind: () => kind, backtrace: () => trace });
    const cases = [
      [new Error('boom'), 'boom', 'boom'],
      ['plain text', 'plain text', 'plain text'],
      [iron(5, 'failed to connect to ws://x'), 'ProxyConnect', 'ProxyConnect | failed to connect to ws://x'],
      [iron(1, ''), 'WrongPassword', 'WrongPassword'],
      [iron(42, 'trace'), 'failure kind 42', 'failure kind 42 | trace'],
      [{ message: 'with both', backtrace: () => 'bt' }, 'with both', 'with both | bt'],
      [{ kind: () => { throw new Error('x'); }, backtrace: () => { throw new Error('y'); } }, '[object Object]', '[object Object]'],
      [null, 'null', 'null'],
    ];
    for (const [err, message, text] of cases) {
      assert.equal(failureMessage(err), message);
      assert.equal(failureText(err), text);
    }
  });
});

describe('the component page served by the relay', { skip }, () => {
  let relay;
  let browser;
  let shots;
  before(async () => {
    shots = process.env.ZRS_SHOTS ?? tempDir('zrs-shots-');
    relay = await startRelay();
    browser = await Browser.launch();
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    if (!process.env.ZRS_SHOTS) cleanupDir(shots);
  });

  test('GET and HEAD: the page with the component policy, the bundle uncached; no ticket variant', async () => {
    for (const method of ['GET', 'HEAD']) {
      const page = await fetch(`${relay.url}/rd/`, { method });
      assert.equal(page.status, 200);
      const body = await page.text();
      const h = Object.fromEntries(page.headers);
      assert.equal(h['content-type'], 'text/html; charset=utf-8');
      assert.equal(h['cache-control'], 'no-store');
      assert.equal(h['content-security-policy'], RD_PAGE_CSP);
      assert.equal(h['x-frame-options'], 'DENY');
      assert.equal(h['x-content-type-options'], 'nosniff');
      assert.equal(h['referrer-policy'], 'no-referrer');
      if (method === 'GET') assert.match(body, /<title>Zembrask — Browser RDP<\/title>/);
      else assert.equal(body, '');

      const js = await fetch(`${relay.url}/rd/rd.js`, { method });
      assert.equal(js.status, 200);
      assert.equal(js.headers.get('content-type'), 'text/javascript; charset=utf-8');
      assert.equal(js.headers.get('cache-control'), 'no-store');
      assert.equal(js.headers.get('content-security-policy'), null);
      assert.ok(Number(js.headers.get('content-length')) > 1_000_000, 'the bundle with its WebAssembly core');
      const text = await js.text();
      assert.equal(text.length === 0, method === 'HEAD');
    }
    for (const p of ['/rd/tkt', '/rd', '/rd/a/b']) assert.equal((await fetch(`${relay.url}${p}`)).status, 404, p);
  });

  // A tab whose component socket goes to the test: every socket's address and first message are recorded,
  // then the socket is closed (`closeWith`), as a relay that refused the session would. Every configuration
  // handed to the component's connect is recorded too (a capturing listener sees "ready" before the page).
  async function openTab({ viewport = { width: 1000, height: 640 }, fragment = '', init } = {}) {
    const page = await browser.newPage();
    await page.setViewportSize(viewport);
    await page.addInitScript(() => {
      window.connectConfigs = [];
      window.addEventListener('ready', (e) => {
        const ui = e.detail?.irgUserInteraction;
        if (!ui) return;
        const connect = ui.connect;
        ui.connect = (config) => {
          window.connectConfigs.push(JSON.parse(JSON.stringify({ ...config, extensions: undefined })));
          return connect(config);
        };
      }, true);
    });
    if (init) await page.addInitScript(init);
    page.routed = [];
    await page.routeWebSocket(/\/v1\/web-rdp/, (ws) => {
      const entry = { url: ws.url(), messages: [] };
      page.routed.push(entry);
      ws.onMessage((m) => {
        entry.messages.push(Buffer.isBuffer(m) ? m : Buffer.from(m));
        ws.close({ code: 1000 });
      });
    });
    await page.goto(`${relay.url}/rd/${fragment}`);
    return page;
  }
  const status = (page) => page.innerText('#status');
  const configs = (page) => page.evaluate(() => window.connectConfigs);

  test('loading… until the bundle runs; without a fragment the token is asked for and Connect goes nowhere', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await browser.newPage();
    await page.route('**/rd/rd.js', async (route) => { await held; await route.continue(); });
    await page.goto(`${relay.url}/rd/`, { waitUntil: 'commit' });
    await until(async () => (await page.$('#status')) !== null, 'the bar');
    assert.equal(await page.title(), 'Zembrask — Browser RDP');
    assert.equal(await status(page), 'loading…');
    await screenshot(page, path.join(shots, 'rd-loading.png'));
    release();

    await until(async () => (await status(page)) === NO_TOKEN, 'the no-token text', 20000);
    const png = await screenshot(page, path.join(shots, 'rd-no-token.png'));
    // The bar: #f4f4f4 behind the inputs, a #ccc line under it, the white page below.
    const bar = await page.locator('#bar').boundingBox();
    assert.deepEqual(png.pixel(Math.round(bar.x + bar.width - 4), Math.round(bar.y + 3)).slice(0, 3), [0xf4, 0xf4, 0xf4]);
    assert.deepEqual(png.pixel(Math.round(bar.x + bar.width - 4), Math.round(bar.y + bar.height - 1)).slice(0, 3), [0xcc, 0xcc, 0xcc]);
    assert.equal(await page.innerText('#bar'), 'User\nPass\nDomain\nConnect\n' + NO_TOKEN);
    assert.deepEqual(await page.evaluate(() => ['user', 'pass', 'domain'].map((id) => {
      const e = document.getElementById(id);
      return [e.type, e.size, e.placeholder];
    })), [['text', 12, 'username'], ['password', 12, 'password'], ['text', 8, 'opt']]);
    // The component fills the space under the bar.
    const mount = await page.locator('#mount iron-remote-desktop').boundingBox();
    assert.deepEqual([mount.y, mount.width, mount.y + mount.height], [bar.y + bar.height, 1000, 640]);

    await page.click('#go');
    assert.equal(await status(page), 'missing session token');
    await page.waitForTimeout(300);
    assert.equal(page.sockets.length, 0);
    await page.close();
  });

  test('the token alone goes into the proxy address; the login, the fixed destination and the size reach the component', async () => {
    const page = await openTab({ fragment: '#token=a+b%2Fc%3D&second=2' });
    await until(async () => (await status(page)) === READY, 'the ready text', 20000);
    const top = await page.evaluate(() => Math.round(document.querySelector('iron-remote-desktop').getBoundingClientRect().top));
    await page.fill('#user', 'alice');
    await page.fill('#pass', 'rdp-pw-1');
    await page.fill('#domain', 'TESTDOM');
    await page.click('#go');
    await until(async () => (await status(page)).startsWith('❌ '), 'the failure text', 20000);

    assert.equal(page.routed.length, 1);
    assert.equal(page.routed[0].url, `ws://127.0.0.1:${relay.port}/v1/web-rdp?token=a%20b%2Fc%3D`);
    const [config] = await configs(page);
    assert.deepEqual(config, {
      username: 'alice', password: 'rdp-pw-1', destination: 'rdp-target:3389',
      proxyAddress: `ws://127.0.0.1:${relay.port}/v1/web-rdp?token=a%20b%2Fc%3D`, serverDomain: 'TESTDOM',
      authToken: config.authToken, desktopSize: { width: 1000, height: 640 - top },
    });
    assert.ok(config.authToken.length > 0);

    // The component's first message: the RDCleanPath request, version 3390, the fixed destination, the
    // placeholder auth token, and an X.224 Connection Request (TPKT) that asks for TLS and CredSSP.
    const fields = rdcleanpathFields(page.routed[0].messages[0]);
    assert.equal(fields.get(0).readUIntBE(0, fields.get(0).length), 3390);
    assert.equal(fields.get(2).toString(), 'rdp-target:3389');
    assert.equal(fields.get(3).toString(), config.authToken);
    const x224 = fields.get(6);
    assert.deepEqual([x224[0], x224.readUInt16BE(2), x224[5]], [3, x224.length, 0xe0]);
    const requested = x224.readUInt32LE(x224.length - 4);
    assert.equal(x224[x224.length - 8], 0x01, 'an RDP negotiation request at the end');
    assert.equal(requested & 0x3, 0x3, 'TLS and CredSSP asked');

    // The closed socket, as a person sees it: the red cross, the failure's kind and its back trace.
    const text = await status(page);
    assert.match(text, /^❌ [A-Za-z]+ \| \S/);
    // The cross is the first thing of the status, drawn red (a colour emoji), the text after it dark.
    const png = await screenshot(page, path.join(shots, 'rd-failed.png'));
    const box = await page.locator('#status').boundingBox();
    assert.ok(redPixels(png, { x: Math.floor(box.x), y: Math.floor(box.y), w: 18, h: 18 }) > 20, 'a red cross');
    assert.equal(redPixels(png, { x: Math.floor(box.x) + 24, y: Math.floor(box.y), w: Math.floor(box.width) - 30, h: Math.floor(box.height) }), 0);

    // Connect again: a new socket with the same address and the same placeholder; the status follows it.
    await page.click('#go');
    await until(() => page.routed.length === 2 && page.routed[1].messages.length === 1, 'the second socket', 20000);
    assert.equal(page.routed[1].url, page.routed[0].url);
    assert.equal(rdcleanpathFields(page.routed[1].messages[0]).get(3).toString(), config.authToken);
    await until(async () => (await status(page)).startsWith('❌ '), 'the second failure', 20000);
    await page.close();
  });

  test('a 500-pixel-wide window asks a 640-wide desktop; an empty domain is sent empty', async () => {
    const page = await openTab({ viewport: { width: 500, height: 380 }, fragment: '#token=t1' });
    await until(async () => (await status(page)) === READY, 'the ready text', 20000);
    await page.fill('#user', 'bob');
    await page.click('#go');
    await until(async () => (await status(page)).startsWith('❌ '), 'the failure text', 20000);
    const [config] = await configs(page);
    assert.deepEqual([config.desktopSize, config.serverDomain, config.username, config.password],
      [{ width: 640, height: 400 }, '', 'bob', '']);
    await screenshot(page, path.join(shots, 'rd-narrow.png'));
    await page.close();
  });

  test('Connect while the WebAssembly core is still loading says "not ready yet"', async () => {
    // The core's instantiation is held back until the test lets it go.
    const page = await openTab({
      fragment: '#token=t2',
      init: () => {
        let go;
        const gate = new Promise((r) => { go = r; });
        window.releaseCore = go;
        for (const name of ['instantiate', 'instantiateStreaming']) {
          const real = WebAssembly[name];
          if (real) WebAssembly[name] = (...args) => gate.then(() => real.apply(WebAssembly, args));
        }
      },
    });
    await page.waitForTimeout(500);
    assert.equal(await status(page), 'loading…');
    await page.click('#go');
    assert.equal(await status(page), 'not ready yet');
    await page.evaluate(() => window.releaseCore());
    await until(async () => (await status(page)) === READY, 'the ready text', 20000);
    assert.equal(page.routed.length, 0);
    await page.close();
  });

  test('a policy without the component\'s allowances makes the page say "init failed: " and why', async () => {
    // The same page under narrower policies: the core's data: URL may not be fetched, or not be compiled.
    const cases = [
      [PAGE_CSP, /^init failed: Failed to fetch$/],
      [RD_PAGE_CSP.replace(" 'wasm-unsafe-eval'", ''), /^init failed: .*WebAssembly/],
    ];
    for (const [policy, want] of cases) {
      const page = await browser.newPage();
      await page.route('**/rd/', async (route) => {
        const res = await route.fetch();
        await route.fulfill({ response: res, headers: { ...res.headers(), 'content-security-policy': policy } });
      });
      await page.goto(`${relay.url}/rd/`);
      await until(async () => (await status(page)).startsWith('init failed: '), 'the init failure', 20000);
      assert.match(await status(page), want);
      await screenshot(page, path.join(shots, 'rd-init-failed.png'));
      await page.close();
    }
  });
});
