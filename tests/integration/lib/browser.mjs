// Test harness: the machine's headless Chromium driven through playwright-core, with a fresh profile in a
// temporary directory per launch (so no storage or cache is shared between test files), closed and removed
// by close(). Only loopback pages are opened.
import { execFileSync, spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import { PNG } from './png.mjs';
import { cleanupDir, tempDir } from './relay.mjs';
import { until } from './wait.mjs';

export { until };

export const CHROMIUM = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
// What Browser.launch and watchXKeys start, for lib/needs.mjs.
export const BROWSER_PROGRAMS = [CHROMIUM];
export const X_KEYS_PROGRAMS = ['python3', 'xmodmap'];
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


// Besides a click elsewhere, the ways a page loses the keyboard: the window losing the focus and the page
// being hidden. Headless Chromium does neither by itself, so both are dispatched as the events a browser
// sends; each case has its way back.
export function focusLossCases(page) {
  return [
    {
      name: 'the window losing the focus',
      away: () => page.evaluate(() => window.dispatchEvent(new FocusEvent('blur'))),
      back: () => page.evaluate(() => window.dispatchEvent(new FocusEvent('focus'))),
    },
    {
      name: 'the page being hidden',
      away: () => page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      }),
      back: () => page.evaluate(() => {
        delete document.visibilityState;
        document.dispatchEvent(new Event('visibilitychange'));
      }),
    },
  ];
}

// A screenshot decoded to RGBA, with the colour at a point and the share of pixels near a colour.
export async function screenshot(page, file) {
  const buf = await page.screenshot({ path: file });
  return PNG.decode(buf);
}

// Every key press and release on an X display's root window, which receives all typing on a display
// without other windows (the remote desktops of the tests): { events: [{ type: 'press' | 'release', key
// (the key's name by the display's keymap), shift (whether Shift was held) }], ready(), stop() }. The
// listener is python3 because the tests' X servers listen on abstract sockets (the socket file is tried
// when there is none), which Node cannot reach: it pads the address. Type only once ready() has resolved
// (the listener has subscribed).
const KEY_LISTENER = `
import socket, struct, sys
try:
    s = socket.socket(socket.AF_UNIX)
    s.connect('\\0/tmp/.X11-unix/X' + sys.argv[1])
except OSError:
    s = socket.socket(socket.AF_UNIX)
    s.connect('/tmp/.X11-unix/X' + sys.argv[1])
s.sendall(struct.pack('<BxHHHHxx', 0x6c, 11, 0, 0, 0))
def read(n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c: sys.exit(0)
        b += c
    return b
head = read(8)
if head[0] != 1: sys.exit('X server refused the connection')
setup = read(4 * struct.unpack('<H', head[6:8])[0])
vendor = struct.unpack('<H', setup[16:18])[0]
root = struct.unpack('<I', setup[32 + (vendor + 3) // 4 * 4 + 8 * setup[21]:][:4])[0]
s.sendall(struct.pack('<BxHIII', 2, 4, root, 0x800, 3))
s.sendall(struct.pack('<BxH', 43, 1))
while True:
    e = read(32)
    kind = e[0] & 0x7f
    if kind == 1:
        read(4 * struct.unpack('<I', e[4:8])[0])
        print('ready', flush=True)
    elif kind in (2, 3):
        print('press' if kind == 2 else 'release', e[1], struct.unpack('<H', e[28:30])[0], flush=True)
    elif kind == 0:
        sys.exit('X error %d' % e[1])
`;
export function watchXKeys(display) {
  const env = { PATH: process.env.PATH, DISPLAY: display };
  const names = new Map();
  for (const line of execFileSync('xmodmap', ['-pke'], { env }).toString().split('\n')) {
    const m = /^keycode\s+(\d+)\s*=\s*(\S+)/.exec(line);
    if (m) names.set(Number(m[1]), m[2]);
  }
  const child = spawn('python3', ['-c', KEY_LISTENER, /^:(\d+)/.exec(display)[1]], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const events = [];
  let subscribed = false;
  let rest = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  child.stdout.on('data', (d) => {
    const lines = (rest + d).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const [type, code, state] = line.split(' ');
      if (type === 'ready') subscribed = true;
      else events.push({ type, key: names.get(Number(code)) ?? `keycode ${code}`, shift: (Number(state) & 1) !== 0 });
    }
  });
  return {
    events,
    ready: () => until(() => {
      if (child.exitCode !== null) throw new Error(`the X key listener ended: ${err}`);
      return subscribed;
    }, 'the X key listener', 10000),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}
