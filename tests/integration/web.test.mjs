// The page service over the wire: the exact header lists (names and order) of a page and of a script, HEAD,
// the paths that are not pages, and that every served file is the file on disk byte for byte.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RELAY_BIN, rawHttp, startRelay } from './lib/relay.mjs';

const ROOT = path.resolve(import.meta.dirname, '../..');
const PAGE_CSP = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
  + "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Sends `requests` pipelined on one keep-alive connection, then a /healthz that asks to close it (so the
// answers looked at carry no Connection header of their own), and splits the answers. A HEAD answer has no
// body, whatever its Content-Length says.
async function exchange(port, requests) {
  const all = [...requests, { path: '/healthz', close: true }];
  const wire = all.map((r) => {
    const close = r.close ? 'Connection: close\r\n' : '';
    return `${r.method ?? 'GET'} ${r.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${close}\r\n`;
  }).join('');
  const data = await rawHttp(port, wire, { binary: true });
  const out = [];
  let off = 0;
  for (const r of all) {
    const end = data.indexOf('\r\n\r\n', off, 'latin1');
    assert.ok(end >= 0, `answer to ${r.path} is incomplete`);
    const lines = data.toString('latin1', off, end).split('\r\n');
    const status = Number(lines[0].split(' ')[1]);
    const headers = lines.slice(1).map((l) => {
      const colon = l.indexOf(':');
      return [l.slice(0, colon).toLowerCase(), l.slice(colon + 1).trim()];
    });
    const length = Number(headers.find(([n]) => n === 'content-length')?.[1] ?? 0);
    const bodyLength = r.method === 'HEAD' ? 0 : length;
    const body = data.subarray(end + 4, end + 4 + bodyLength);
    off = end + 4 + bodyLength;
    out.push({ status, headers, names: headers.map(([n]) => n), get: (n) => headers.find(([k]) => k === n)?.[1], body });
  }
  assert.equal(off, data.length, 'nothing follows the last answer');
  return out.slice(0, requests.length);
}

// A file of the source tree, or (build/...) one the build made beside the relay binary.
function diskFile(rel) {
  if (rel.startsWith('build/')) return readFileSync(path.join(path.dirname(RELAY_BIN), rel.slice(6)));
  return readFileSync(path.join(ROOT, rel));
}

describe('page service', () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => { await relay?.stop(); });

  test('a page carries its six headers in order, then the length and the date, and nothing else', async () => {
    const [res] = await exchange(relay.port, [{ path: '/s/' }]);
    assert.equal(res.status, 200);
    assert.deepEqual(res.names, ['content-type', 'cache-control', 'content-security-policy', 'x-frame-options',
      'x-content-type-options', 'referrer-policy', 'content-length', 'date']);
    assert.equal(res.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(res.get('cache-control'), 'no-store');
    assert.equal(res.get('content-security-policy'), PAGE_CSP);
    assert.equal(res.get('x-frame-options'), 'DENY');
    assert.equal(res.get('x-content-type-options'), 'nosniff');
    assert.equal(res.get('referrer-policy'), 'no-referrer');
    assert.equal(Number(res.get('content-length')), res.body.length);
    assert.match(res.get('date'), /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$/);
    assert.ok(Math.abs(Date.parse(res.get('date')) - Date.now()) < 5000, res.get('date'));
  });

  test('every file is the one on disk, with its type and cache policy and no page headers', async () => {
    const files = [
      { path: '/s/', file: 'web/terminal.html', type: 'text/html; charset=utf-8', cache: 'no-store', page: true },
      { path: '/web/app.js', file: 'web/app.js', type: 'text/javascript; charset=utf-8', cache: 'no-store' },
      { path: '/web/app.css', file: 'web/app.css', type: 'text/css; charset=utf-8', cache: 'no-store' },
      { path: '/web/xterm.js', file: 'web/node_modules/@xterm/xterm/lib/xterm.js', type: 'text/javascript; charset=utf-8', cache: 'public, max-age=86400' },
      { path: '/web/xterm.css', file: 'web/node_modules/@xterm/xterm/css/xterm.css', type: 'text/css; charset=utf-8', cache: 'public, max-age=86400' },
      { path: '/web/addon-fit.js', file: 'web/node_modules/@xterm/addon-fit/lib/addon-fit.js', type: 'text/javascript; charset=utf-8', cache: 'public, max-age=86400' },
      { path: '/v/', file: 'web/vnc.html', type: 'text/html; charset=utf-8', cache: 'no-store', page: true },
      { path: '/web/vnc.js', file: 'web/vnc.js', type: 'text/javascript; charset=utf-8', cache: 'no-store' },
      { path: '/web/boot.js', file: 'web/boot.js', type: 'text/javascript; charset=utf-8', cache: 'no-store' },
      { path: '/web/vnc.css', file: 'web/vnc.css', type: 'text/css; charset=utf-8', cache: 'no-store' },
      { path: '/web/novnc.js', file: 'build/web/novnc_js.js', type: 'text/javascript; charset=utf-8', cache: 'no-store' },
    ];
    const answers = await exchange(relay.port, files);
    files.forEach((f, i) => {
      const res = answers[i];
      assert.equal(res.status, 200, f.path);
      assert.ok(res.body.equals(diskFile(f.file)), `${f.path} is ${f.file} byte for byte`);
      assert.equal(res.get('content-type'), f.type, f.path);
      assert.equal(res.get('cache-control'), f.cache, f.path);
      if (!f.page) assert.deepEqual(res.names, ['content-type', 'cache-control', 'content-length', 'date'], f.path);
    });
  });

  test('HEAD answers the same headers as GET and no body', async () => {
    for (const p of ['/web/app.js', '/s/tkt']) {
      const [get, head] = await exchange(relay.port, [{ path: p }, { path: p, method: 'HEAD' }]);
      assert.equal(head.status, 200);
      assert.deepEqual(head.names, get.names, p);
      for (const [n, v] of get.headers) if (n !== 'date') assert.equal(head.get(n), v, `${p}: ${n}`);
      assert.equal(head.body.length, 0);
      assert.equal(Number(head.get('content-length')), get.body.length);
    }
  });

  test('any single segment after /s/ gives the identical page, never echoed', async () => {
    const segments = ['eyJ2IjoxfQ.0a1b', '%ff%fe', '%zz', '%', 'a%2Fb', '%E2%80%94', 'x'.repeat(3000)];
    const answers = await exchange(relay.port, [{ path: '/s/' }, ...segments.map((s) => ({ path: `/s/${s}` }))]);
    const [base, ...rest] = answers;
    rest.forEach((res, i) => {
      assert.equal(res.status, 200, segments[i]);
      assert.deepEqual(res.headers.filter(([n]) => n !== 'date'), base.headers.filter(([n]) => n !== 'date'), segments[i]);
      assert.ok(res.body.equals(base.body), segments[i]);
      assert.ok(!res.body.includes(segments[i]), `segment ${segments[i]} echoed`);
    });
  });

  test('paths that are no page or file get the plain 404; other methods 405', async () => {
    const paths = ['/s', '/s/a/b', '/s/a/', '/s//', '/web/', '/web/nothing.js', '/web/app.js/', '/rd', '/r', '/r/a/b',
      '/v', '/v/a/b', '/rd/tkt', '/rd/rd.js/', '/web/novnc.js/', '/web/vnc.html'];
    const answers = await exchange(relay.port, paths.map((p) => ({ path: p })));
    answers.forEach((res, i) => {
      assert.equal(res.status, 404, paths[i]);
      assert.equal(res.body.length, 0, paths[i]);
      assert.equal(res.get('content-type'), undefined, paths[i]);
    });
    const [post] = await exchange(relay.port, [{ path: '/s/tkt', method: 'POST' }]);
    assert.equal(post.status, 405);
    assert.equal(post.get('allow'), 'GET,HEAD');
  });
});
