// What a VNC pipe holds for a browser whose target stops reading: an RFB server that completes the
// handshake and then reads nothing, and a browser that sends large messages and leaves. The pipe must hold
// no more than the socket's read budget lets in, and let go of the message, the target connection and
// the memory soon after the browser has gone.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { rssBytes } from './lib/proc.mjs';
import { countEstablished } from './lib/rdp.mjs';
import { cleanupDir, SANITIZED_RELAY, startRelay, tempDir } from './lib/relay.mjs';
import { makeSigner, recordClaims } from './lib/tickets.mjs';
import { VncSocket } from './lib/vnc.mjs';
import { sleep } from './lib/wait.mjs';

const MiB = 1 << 20;
const signer = makeSigner();
const BROKER_ENV = { BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: 'broker-pass' };
const VAULT = randomUUID();
const ticket = (record, role) => signer.ticket(recordClaims({ vault_id: VAULT, record_id: record, role }));

async function waitFor(ms, pred) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) return false;
    await sleep(20);
  }
  return true;
}

const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };

// An RFB 3.8 server without authentication that stops reading right after ServerInit. A paused socket
// hears neither an end nor a reset, so whether the relay let a connection go is read from the kernel's
// table of connections (lib/rdp.mjs countEstablished).
async function deafRfb() {
  const conns = [];
  const server = net.createServer((sock) => {
    conns.push(sock);
    sock.on('error', () => {});
    const steps = [12, 1, 1];  // ClientVersion, the chosen security type, ClientInit
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      while (steps.length && buf.length >= steps[0]) {
        buf = buf.subarray(steps.shift());
        if (steps.length === 2) sock.write(Buffer.from([1, 1]));
        else if (steps.length === 1) sock.write(u32(0));
        else {
          const name = Buffer.from('deaf');
          const init = Buffer.from([0, 64, 0, 48, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0]);
          sock.write(Buffer.concat([init, u32(name.length), name]));
          sock.off('data', onData);
          sock.pause();  // reads nothing more
        }
      }
    };
    sock.on('data', onData);
    sock.write('RFB 003.008\n');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    stop: () => { for (const c of conns) c.destroy(); return new Promise((r) => server.close(r)); },
  };
}

// The browser's side of the handshake through the pipe, up to ServerInit.
async function handshake(s) {
  assert.equal((await s.read(12)).toString(), 'RFB 003.008\n');
  s.send(Buffer.from('RFB 003.008\n'));
  assert.deepEqual([...await s.read(2)], [1, 1]);
  s.send(Buffer.from([1]));
  assert.equal((await s.read(4)).readUInt32BE(0), 0);
  s.send(Buffer.from([1]));
  const init = await s.read(24);
  await s.read(init.readUInt32BE(20));
}

let relay;
let cwd;
let target;
let RECORD;

before(async () => {
  cwd = tempDir();
  relay = await startRelay(BROKER_ENV, { cwd });
  target = await deafRfb();
  RECORD = randomUUID();
  const res = await fetch(`${relay.url}/v1/broker/vnc/provision`, {
    method: 'POST', headers: { authorization: `Bearer ${ticket(RECORD, 'admin')}`, 'content-type': 'application/json' },
    body: JSON.stringify([RECORD, '127.0.0.1', target.port]),
  });
  assert.equal(res.status, 200, await res.text());
});
after(async () => {
  await target?.stop();
  await relay?.stop();
  cleanupDir(cwd);
});

describe('a target that stops reading', () => {
  // `messages`: what the browser sends after the handshake; `leave`: how it goes ('end': its TCP
  // connection closed once everything it sent has left it; 'reset': closed with a reset while more of its
  // messages wait to be taken).
  const cases = [
    { name: 'one message of almost 16 MiB, then the browser closes its connection', messages: [16 * MiB - 1024], leave: 'end' },
    { name: 'three messages of almost 16 MiB, then the browser resets its connection', messages: [16 * MiB - 1024, 16 * MiB - 1024, 16 * MiB - 1024], leave: 'reset' },
  ];
  for (const c of cases) {
    test(`${c.name}: the pipe holds one message at most and lets it and the target go`, async (t) => {
      const pid = relay.child.pid;
      const start = rssBytes(pid);
      const s = await VncSocket.open(relay, ticket(RECORD, 'viewer'), {});
      await handshake(s);
      assert.equal(countEstablished(target.port), 1);
      for (const n of c.messages) s.send(Buffer.alloc(n, 0x41));
      // Everything the relay will take has been taken once its memory stops growing.
      let peak = rssBytes(pid);
      for (let still = 0; still < 4;) {
        await sleep(250);
        const now = rssBytes(pid);
        still = now > peak + MiB / 4 ? 0 : still + 1;
        peak = Math.max(peak, now);
      }
      await waitFor(5000, () => c.leave !== 'end' || s.ws.bufferedAmount === 0);
      const left = Date.now();
      if (c.leave === 'reset') s.ws._socket.resetAndDestroy();
      else s.ws._socket.destroy();
      const targetGone = await waitFor(10000, () => countEstablished(target.port) === 0);
      const goneAfter = Date.now() - left;
      let settled = rssBytes(pid);
      await waitFor(10000, () => (settled = rssBytes(pid)) - start < 6 * MiB);
      t.diagnostic(`rss: start ${(start / MiB).toFixed(1)} MiB, peak +${((peak - start) / MiB).toFixed(1)} MiB, ` +
        `after leaving +${((settled - start) / MiB).toFixed(1)} MiB; target connection ` +
        `${targetGone ? `closed ${goneAfter} ms after the browser left` : 'still open after 10 s'}`);
      if (!SANITIZED_RELAY) assert.ok(peak - start < 40 * MiB, `the relay grew by ${peak - start} bytes while the target read nothing`);
      assert.ok(targetGone, 'the target connection is closed once the browser has gone');
      if (!SANITIZED_RELAY) assert.ok(settled - start < 6 * MiB, `the relay still holds ${settled - start} bytes after the browser left`);
    });
  }
});
