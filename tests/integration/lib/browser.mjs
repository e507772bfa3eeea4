// Test harness: the machine's headless Chromium driven through playwright-core, with a fresh profile in a
// temporary directory per launch (so no storage or cache is shared between test files), closed and removed
// by close(). Only loopback pages are opened.
import { chromium } from 'playwright-core';
import { PNG } from './png.mjs';
import { cleanupDir, tempDir } from './relay.mjs';

export const CHROMIUM = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
const ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export class Browser {
  constructor(context, dir) {
    this.context = context;
    this.dir = dir;
  }

  static async launch({ viewport = { width: 1000, height: 640 } } = {}) {
    const dir = tempDir('zrs-chromium-');
    const context = await chromium.launchPersistentContext(dir, {
      executablePath: CHROMIUM, headless: true, args: ARGS, viewport,
    });
    return new Browser(context, dir);
  }

  // A new tab (its own session storage), with every WebSocket it opens and every console error recorded.
  async newPage() {
    const page = await this.context.newPage();
    page.sockets = [];
    page.errors = [];
    page.on('websocket', (ws) => page.sockets.push(ws));
    page.on('pageerror', (e) => page.errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
    return page;
  }

  async close() {
    try { await this.context.close(); } finally { cleanupDir(this.dir); }
  }
}

// The request headers of every WebSocket handshake the page starts, as the network layer sent them
// (including Sec-WebSocket-Protocol, which page.on('websocket') does not show).
export async function recordHandshakes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const list = [];
  cdp.on('Network.webSocketWillSendHandshakeRequest', (e) => list.push({ url: e.request?.url, headers: e.request.headers }));
  cdp.on('Network.webSocketCreated', (e) => list.push({ created: e.url }));
  return list;
}

// Waits until `pred()` (sync or async) is true, polling; fails with `what` after `timeoutMs`.
export async function until(pred, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A screenshot decoded to RGBA, with the colour at a point and the share of pixels near a colour.
export async function screenshot(page, file) {
  const buf = await page.screenshot({ path: file });
  return PNG.decode(buf);
}
