// Start-up, configuration from the environment, the HTTP basics and shutdown, against the real binary.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test, describe } from 'node:test';
import WebSocket from 'ws';
import {
  baseEnv, freePort, rawHttp, runToExit, startRelay, tempDir, TOKEN, PASSPHRASE, RELAY_BIN,
} from './lib/relay.mjs';
import { sleep } from './lib/wait.mjs';

const RFC8032_KEY = 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a';

async function startFails(extra) {
  const port = await freePort();
  return runToExit(baseEnv({ BIND_ADDR: `127.0.0.1:${port}`, ...extra }));
}

describe('secrets', () => {
  const secretCases = [
    {
      name: 'neither secret set names RELAY_AUTH_TOKEN first',
      env: {},
      error: 'Error: RELAY_AUTH_TOKEN (or RELAY_AUTH_TOKEN_FILE) is not set — see .env.example',
    },
    {
      name: 'missing cache passphrase',
      env: { RELAY_AUTH_TOKEN: 'tok' },
      error: 'Error: RELAY_CACHE_PASSPHRASE (or RELAY_CACHE_PASSPHRASE_FILE) is not set — see .env.example',
    },
    {
      name: 'blank token counts as unset',
      env: { RELAY_AUTH_TOKEN: '  \t ', RELAY_CACHE_PASSPHRASE: 'p' },
      error: 'Error: RELAY_AUTH_TOKEN (or RELAY_AUTH_TOKEN_FILE) is not set — see .env.example',
    },
  ];
  for (const c of secretCases) {
    test(c.name, async () => {
      const r = await startFails(c.env);
      assert.equal(r.code, 1);
      assert.equal(r.stderr.trim(), c.error);
      assert.doesNotMatch(r.stdout, /listening on/);
    });
  }

  test('file variants: empty file wins over plain, unreadable file, blank file variable ignored', async () => {
    const dir = tempDir();
    const empty = path.join(dir, 'empty');
    writeFileSync(empty, ' \n');
    let r = await startFails({ RELAY_AUTH_TOKEN_FILE: empty, RELAY_AUTH_TOKEN: 'plain', RELAY_CACHE_PASSPHRASE: 'p' });
    assert.equal(r.code, 1);
    assert.equal(r.stderr.trim(), `Error: RELAY_AUTH_TOKEN_FILE at "${empty}" is empty`);

    const missing = path.join(dir, 'missing');
    r = await startFails({ RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE_FILE: missing });
    assert.equal(r.code, 1);
    assert.equal(r.stderr.trim(),
      `Error: RELAY_CACHE_PASSPHRASE_FILE points at "${missing}" but it could not be read: No such file or directory (os error 2)`);

    r = await startFails({ RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE_FILE: dir });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /but it could not be read: Is a directory \(os error 21\)/);
  });

  test('a token file with a trailing newline wins over the plain variable', async () => {
    const dir = tempDir();
    const file = path.join(dir, 'token');
    writeFileSync(file, '  from-file\n');
    const relay = await startRelay({ RELAY_AUTH_TOKEN_FILE: file, RELAY_AUTH_TOKEN: 'plain-loses',
      RELAY_AUTH_TOKEN_FILE_UNUSED: undefined, RELAY_CACHE_PASSPHRASE_FILE: '   ' });
    try {
      // The bridge checks the bearer token: the file's trimmed content is the token.
      const status = (auth) => new Promise((resolve) => {
        const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { authorization: auth } });
        ws.on('open', () => { ws.terminate(); resolve(101); });
        ws.on('unexpected-response', (_req, res) => { resolve(res.statusCode); res.resume(); });
        ws.on('error', () => {});
      });
      assert.equal(await status('Bearer from-file'), 101);
      assert.equal(await status('Bearer plain-loses'), 401);
      assert.doesNotMatch(relay.stdout, /from-file/);  // no secret in the log
    } finally {
      await relay.stop();
    }
  });
});

describe('trust key', () => {
  const keyCases = [
    { name: 'odd length', key: 'a'.repeat(63), error: 'Error: BROKER_TRUST_PUBKEY is not valid hex' },
    { name: 'not hex', key: 'g'.repeat(64), error: 'Error: BROKER_TRUST_PUBKEY is not valid hex' },
    { name: '62 digits', key: 'a'.repeat(62), error: 'Error: BROKER_TRUST_PUBKEY must be 32 bytes (64 hex chars)' },
    { name: 'off the curve', key: '02' + '00'.repeat(31), error: 'Error: BROKER_TRUST_PUBKEY is not a valid Ed25519 public key' },
    {
      name: 'valid key without broker passphrase',
      key: RFC8032_KEY,
      error: 'Error: RELAY_BROKER_CACHE_PASSPHRASE (or RELAY_BROKER_CACHE_PASSPHRASE_FILE) is not set — see .env.example',
    },
  ];
  for (const c of keyCases) {
    test(c.name, async () => {
      const r = await startFails({ RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE: 'p', BROKER_TRUST_PUBKEY: c.key });
      assert.equal(r.code, 1);
      assert.equal(r.stderr.trim(), c.error);
    });
  }

  test('upper case and small-order keys are accepted; unread broker file is no error without a key', async () => {
    for (const key of [RFC8032_KEY.toUpperCase(), '01' + '00'.repeat(31)]) {
      const relay = await startRelay({ BROKER_TRUST_PUBKEY: ` ${key} `, RELAY_BROKER_CACHE_PASSPHRASE: 'b' });
      await relay.stop();
    }
    const relay = await startRelay({ RELAY_BROKER_CACHE_PASSPHRASE_FILE: '/nonexistent/file' });
    await relay.stop();
  });
});

describe('start-up', () => {
  test('IDLE_TIMEOUT_SECS parsing shows in the listening line', async () => {
    const cases = [['abc', 900], [' 60', 900], ['-5', 900], ['+60', 60], ['0', 0], ['18446744073709551616', 900],
      ['18446744073709551615', '18446744073709551615']];
    for (const [value, want] of cases) {
      const relay = await startRelay({ IDLE_TIMEOUT_SECS: value });
      await relay.stop();
      assert.match(relay.stdout, new RegExp(`zembrask-relay-server listening on 127\\.0\\.0\\.1:${relay.port} \\(idle_timeout=${want}s\\)`), `value ${JSON.stringify(value)}`);
    }
  });

  test('defaults: 0.0.0.0:8878, rdp_recordings created (in a private network namespace)', async (t) => {
    const probe = spawn('unshare', ['-n', 'true']);
    const ok = await new Promise((resolve) => probe.on('exit', (c) => resolve(c === 0)).on('error', () => resolve(false)));
    if (!ok) { t.skip('no network namespaces here'); return; }
    const cwd = tempDir();
    // Inside a fresh namespace only loopback exists, so the wildcard bind reaches nothing else.
    const script = `ip link set lo up; "${RELAY_BIN}" & pid=$!; for i in $(seq 50); do curl -s http://127.0.0.1:8878/healthz && break; sleep 0.1; done; echo; kill -INT $pid; wait $pid; echo "exit=$?"`;
    const child = spawn('unshare', ['-n', 'sh', '-c', script], {
      cwd, env: baseEnv({ RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE: 'p' }), stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    await new Promise((resolve) => child.on('exit', resolve));
    assert.match(out, /zembrask-relay-server listening on 0\.0\.0\.0:8878 \(idle_timeout=900s\)/);
    assert.match(out, /^ok$/m);
    assert.match(out, /shutdown signal received/);
    assert.match(out, /exit=0/);
    assert.ok(statSync(path.join(cwd, 'rdp_recordings')).isDirectory());
  });

  // Devices and FIFOs where the operator meant a file: start-up fails at once, naming the file, instead of
  // reading /dev/zero without end or waiting for a FIFO's writer (runToExit kills a hung relay after 10 s).
  test('secret, store and share-link paths that are not regular files fail start-up', async () => {
    const dir = tempDir();
    const fifo = path.join(dir, 'fifo');
    execFileSync('mkfifo', [fifo]);
    const shareDir = path.join(dir, 'share');
    mkdirSync(shareDir);
    execFileSync('mkfifo', [path.join(shareDir, 'share_links.json')]);
    const secrets = { RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE: 'p' };
    const cases = [
      { env: { ...secrets, RELAY_AUTH_TOKEN_FILE: '/dev/zero' },
        error: 'Error: RELAY_AUTH_TOKEN_FILE points at "/dev/zero" but it could not be read: not a regular file (a character device)' },
      { env: { ...secrets, RELAY_CACHE_PASSPHRASE_FILE: fifo },
        error: `Error: RELAY_CACHE_PASSPHRASE_FILE points at "${fifo}" but it could not be read: not a regular file (a FIFO)` },
      { env: { ...secrets, BROKER_STORE_PATH: '/dev/zero' },
        error: 'Error: failed to load broker store at /dev/zero: not a regular file (a character device)' },
      { env: { ...secrets, BROKER_STORE_PATH: fifo },
        error: `Error: failed to load broker store at ${fifo}: not a regular file (a FIFO)` },
      { env: { ...secrets, BROKER_STORE_PATH: path.join(shareDir, 'store.json') },
        error: `Error: failed to load share links at ${shareDir}/share_links.json: not a regular file (a FIFO)` },
    ];
    for (const c of cases) {
      const r = await startFails(c.env);
      assert.equal(r.code, 1, c.error);
      assert.equal(r.stderr.trim(), c.error);
      assert.doesNotMatch(r.stdout, /listening on/);
    }
  });

  test('recordings path that is a regular file fails start-up', async () => {
    const cwd = tempDir();
    writeFileSync(path.join(cwd, 'rec'), 'x');
    const port = await freePort();
    const r = await runToExit(baseEnv({ RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE: 'p', BIND_ADDR: `127.0.0.1:${port}`,
      RDP_RECORDINGS_PATH: 'rec' }), { cwd });
    assert.equal(r.code, 1);
    assert.equal(r.stderr.trim(), 'Error: failed to create RDP recordings directory at rec: File exists (os error 17)');
  });

  test('nested recordings path is created with its parents', async () => {
    const cwd = tempDir();
    const relay = await startRelay({ RDP_RECORDINGS_PATH: 'a/b/c' }, { cwd });
    await relay.stop();
    assert.ok(statSync(path.join(cwd, 'a/b/c')).isDirectory());
  });

  test('a port already in use fails with the OS text and no listening line', async () => {
    const blocker = net.createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    const { port } = blocker.address();
    try {
      const r = await runToExit(baseEnv({ RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE: 'p', BIND_ADDR: `127.0.0.1:${port}` }));
      assert.equal(r.code, 1);
      assert.equal(r.stderr.trim(), 'Error: Address already in use (os error 98)');
      assert.doesNotMatch(r.stdout, /listening on/);
    } finally {
      blocker.close();
    }
  });

  test('an empty or unresolvable BIND_ADDR fails start-up', async () => {
    for (const addr of ['', 'no-port', 'nonexistent.invalid:80']) {
      const r = await runToExit(baseEnv({ RELAY_AUTH_TOKEN: 't', RELAY_CACHE_PASSPHRASE: 'p', BIND_ADDR: addr }));
      assert.equal(r.code, 1, addr);
      assert.match(r.stderr, /^Error: /, addr);
    }
  });
});

describe('HTTP', () => {
  test('healthz, HEAD, 404 and 405', async () => {
    const relay = await startRelay();
    try {
      let res = await fetch(`${relay.url}/healthz`);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
      assert.equal(await res.text(), 'ok');

      res = await fetch(`${relay.url}/healthz`, { method: 'HEAD' });
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-length'), '2');
      assert.equal(await res.text(), '');

      res = await fetch(`${relay.url}/no/such/path`);
      assert.equal(res.status, 404);
      assert.equal(await res.text(), '');

      res = await fetch(`${relay.url}/healthz`, { method: 'POST' });
      assert.equal(res.status, 405);
      assert.equal(res.headers.get('allow'), 'GET,HEAD');
    } finally {
      await relay.stop();
    }
  });

  test('malformed requests get an HTTP error and the server goes on', async () => {
    const relay = await startRelay();
    try {
      const bad = [
        'GARBAGE\r\n\r\n',
        'GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n',
        `GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(20000)}\r\n\r\n`,
        `POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: ${3 * 1024 * 1024}\r\n\r\n`,
      ];
      const statuses = [];
      for (const req of bad) statuses.push((await rawHttp(relay.port, req)).split(' ')[1]);
      assert.deepEqual(statuses, ['400', '400', '431', '413']);
      const res = await fetch(`${relay.url}/healthz`);
      assert.equal(res.status, 200);
    } finally {
      await relay.stop();
    }
  });
});

describe('shutdown', () => {
  test('SIGINT completes a request in progress and refuses new connections', async () => {
    const relay = await startRelay();
    const sock = net.connect(relay.port, '127.0.0.1');
    await new Promise((resolve) => sock.on('connect', resolve));
    let answer = '';
    sock.on('data', (d) => (answer += d));
    const closed = new Promise((resolve) => sock.on('close', resolve));
    // Half a request with a body: the server is busy with it when the signal comes.
    sock.write('POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345');
    await sleep(200);
    relay.child.kill('SIGINT');
    await relay.waitForLog(/shutdown signal received/);
    await assert.rejects(fetch(`${relay.url}/healthz`));
    sock.write('67890');
    await closed;
    assert.match(answer, /^HTTP\/1\.1 405 /);
    const r = await relay.exited;
    assert.equal(r.code, 0);
  });

  test('SIGINT closes idle keep-alive connections', async () => {
    const relay = await startRelay();
    const sock = net.connect(relay.port, '127.0.0.1');
    await new Promise((resolve) => sock.on('connect', resolve));
    sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
    await new Promise((resolve) => sock.once('data', resolve));
    const closed = new Promise((resolve) => sock.on('close', resolve));
    relay.child.kill('SIGINT');
    await closed;
    assert.equal((await relay.exited).code, 0);
  });

  test('SIGINT while a WebSocket is open exits without waiting for it', async () => {
    const relay = await startRelay();
    const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { authorization: `Bearer ${TOKEN}` } });
    await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
    const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    relay.child.kill('SIGINT');
    const r = await relay.exited;
    assert.equal(r.code, 0);
    assert.match(relay.stdout, /shutdown signal received/);
    assert.equal(await closed, 1006);  // dropped without a close frame
  });

  test('SIGTERM ends the process at once without the shutdown line', async () => {
    const relay = await startRelay();
    relay.child.kill('SIGTERM');
    const r = await relay.exited;
    assert.equal(r.signal, 'SIGTERM');
    assert.doesNotMatch(relay.stdout, /shutdown signal received/);
  });
});
