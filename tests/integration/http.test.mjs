// The HTTP server's limits seen from outside: a small descriptor table, shutdown with half a head, the
// raw Authorization value reaching the ticket guard, and the 101 answer's headers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { test, describe } from 'node:test';
import WebSocket from 'ws';
import {
  baseEnv, freePort, rawHttp, startRelay, tempDir, Relay, RELAY_BIN, TOKEN, PASSPHRASE,
} from './lib/relay.mjs';
import { sleep } from './lib/wait.mjs';

const RFC8032_KEY = 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a';

// The relay under a descriptor limit of `nofile` (soft and hard), as an operator's service unit might set.
async function startLimited(nofile) {
  const port = await freePort();
  const cwd = tempDir();
  const env = baseEnv({ RELAY_AUTH_TOKEN: TOKEN, RELAY_CACHE_PASSPHRASE: PASSPHRASE, BIND_ADDR: `127.0.0.1:${port}` });
  const child = spawn('prlimit', [`--nofile=${nofile}:${nofile}`, RELAY_BIN], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const relay = new Relay(child, port, cwd);
  child.stdout.on('data', (d) => (relay.stdout += d));
  child.stderr.on('data', (d) => (relay.stderr += d));
  await relay.waitForLog(/listening on/);
  return relay;
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => resolve(sock));
    sock.once('error', reject);
  });
}

// Resolves with what arrived once the socket closes, or with null after `ms`.
function closedWithin(sock, ms) {
  return new Promise((resolve) => {
    let data = '';
    sock.on('data', (d) => (data += d));
    const t = setTimeout(() => resolve(null), ms);
    sock.on('close', () => { clearTimeout(t); resolve(data); });
    sock.on('error', () => {});
  });
}

// One request on an open keep-alive socket; resolves with the answer's text once its body ("ok") is in.
function askHealthz(sock) {
  return new Promise((resolve, reject) => {
    let data = '';
    const t = setTimeout(() => reject(new Error(`no answer: ${data}`)), 5000);
    const onData = (d) => {
      data += d;
      if (data.includes('\r\n\r\nok')) { clearTimeout(t); sock.off('data', onData); resolve(data); }
    };
    sock.on('data', onData);
    sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
  });
}

describe('descriptors', () => {
  test('the soft limit is raised to the hard limit and logged once', async () => {
    const port = await freePort();
    const env = baseEnv({ RELAY_AUTH_TOKEN: TOKEN, RELAY_CACHE_PASSPHRASE: PASSPHRASE, BIND_ADDR: `127.0.0.1:${port}` });
    const child = spawn('prlimit', ['--nofile=300:700', RELAY_BIN], { env, cwd: tempDir(), stdio: ['ignore', 'pipe', 'pipe'] });
    const relay = new Relay(child, port, tempDir());
    child.stdout.on('data', (d) => (relay.stdout += d));
    try {
      await relay.waitForLog(/listening on/);
      assert.equal(relay.stdout.match(/descriptor limit: \d+/g).join(), 'descriptor limit: 700');
    } finally {
      await relay.stop();
    }
  });

  test('more idle connections than descriptors: /healthz still answers', async () => {
    const relay = await startLimited(256);
    const idle = [];
    try {
      for (let i = 0; i < 320; i++) {
        const s = await connect(relay.port);
        s.on('error', () => {});
        idle.push(s);
      }
      const fresh = await connect(relay.port);
      const answer = await askHealthz(fresh);
      assert.match(answer, /^HTTP\/1\.1 200 OK/);
      fresh.destroy();
    } finally {
      for (const s of idle) s.destroy();
      await relay.stop();
    }
  });

  test('a full table: open connections are still served, new ones closed at once, logged once per interval', async () => {
    const relay = await startLimited(256);
    const sockets = [];
    try {
      const keep = await connect(relay.port);
      assert.match(await askHealthz(keep), /^HTTP\/1\.1 200 OK/);
      // Upgraded sockets do not count as HTTP connections: enough of them fill the descriptor table. In
      // batches, so that handshakes in flight never reach the HTTP connection limit (half the table), which
      // would close the idle keep-alive connection to make room.
      const opened = [];
      for (let batch = 0; batch < 12; batch++) {
        opened.push(...await Promise.all(Array.from({ length: 25 }, () => new Promise((resolve) => {
          const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { authorization: `Bearer ${TOKEN}` } });
          sockets.push(ws);
          const t = setTimeout(() => resolve('hung'), 5000);
          ws.on('open', () => { clearTimeout(t); resolve('open'); });
          ws.on('error', () => { clearTimeout(t); resolve('refused'); });
        }))));
      }
      assert.ok(opened.includes('open'));
      assert.ok(opened.includes('refused'), 'the table never filled');
      assert.ok(!opened.includes('hung'), 'a connection was left hanging');

      // A new connection is never left hanging in the listen queue: closed at once, or served when a
      // descriptor happens to be free.
      const late = await connect(relay.port);
      late.write('GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
      const lateAnswer = await closedWithin(late, 3000);
      assert.notEqual(lateAnswer, null);
      assert.ok(lateAnswer === '' || lateAnswer.startsWith('HTTP/1.1 200 OK'), lateAnswer);
      // The connection opened before still gets answers.
      assert.match(await askHealthz(keep), /^HTTP\/1\.1 200 OK/);

      const failures = relay.stdout.match(/accept failed/g) ?? [];
      assert.ok(failures.length >= 1 && failures.length <= 2, `${failures.length} accept lines`);

      for (const ws of sockets) ws.terminate();
      sockets.length = 0;
      // Descriptors come back: new connections are served again.
      let status = 0;
      for (let i = 0; i < 50 && status !== 200; i++) {
        await sleep(100);
        try { status = (await fetch(`${relay.url}/healthz`)).status; } catch { /* still closing */ }
      }
      assert.equal(status, 200);
      keep.destroy();
    } finally {
      for (const ws of sockets) ws.terminate();
      await relay.stop();
    }
  });
});

describe('shutdown', () => {
  test('SIGINT drops a connection with half a head at once and exits', async () => {
    const relay = await startRelay();
    const sock = await connect(relay.port);
    sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half');
    await sleep(100);
    const closed = closedWithin(sock, 3000);
    relay.child.kill('SIGINT');
    assert.equal(await closed, '');
    const r = await relay.exited;
    assert.equal(r.code, 0);
  });
});

describe('headers', () => {
  test('"Bearer " followed only by blanks is an empty ticket; the subprotocol is not consulted', async () => {
    const relay = await startRelay({ BROKER_TRUST_PUBKEY: RFC8032_KEY, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' });
    try {
      const ask = (auth) => rawHttp(relay.port,
        'POST /v1/broker/deprovision HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n' +
        `${auth}Sec-WebSocket-Protocol: zembrask.ticket.abc.def\r\n\r\n`);
      let answer = await ask('Authorization: Bearer    \r\n');
      assert.match(answer, /^HTTP\/1\.1 401 /);
      assert.ok(answer.endsWith('\r\n\r\nmalformed ticket'), answer);
      // Without the blank the value is no bearer value, and the subprotocol item is the ticket.
      answer = await ask('Authorization: Bearer\r\n');
      assert.match(answer, /^HTTP\/1\.1 401 /);
      assert.ok(!answer.endsWith('\r\n\r\nmalformed ticket'), answer);
    } finally {
      await relay.stop();
    }
  });

  test('the 101 answer does not name the HTTP library', async () => {
    const relay = await startRelay();
    try {
      const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { authorization: `Bearer ${TOKEN}` } });
      const res = await new Promise((resolve, reject) => { ws.on('upgrade', resolve); ws.on('error', reject); });
      assert.doesNotMatch(res.headers.server ?? '', /Beast/);
      ws.terminate();
    } finally {
      await relay.stop();
    }
  });
});
