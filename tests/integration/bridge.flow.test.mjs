// Flow control through the bridge against the real binary: a viewer that floods a host which has stopped
// reading is held back by the relay instead of filling its memory, and every byte still arrives, in order,
// once the host reads again.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';

import { startAgent } from './lib/agent.mjs';
import { rssMiB } from './lib/proc.mjs';
import { SANITIZED_RELAY, startRelay, TOKEN } from './lib/relay.mjs';
import { sleep } from './lib/wait.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });

const MiB = 1024 * 1024;
const FRAME = 256 * 1024;
const TOTAL = 1024 * MiB;

test('a viewer flooding a host that reads nothing keeps the relay bounded, and all bytes arrive later', { timeout: 120000 }, async () => {
  const agent = await startAgent({ url: relay.wsUrl, token: TOKEN, password: 'flow-pw' });
  let received = 0;
  let nextFrame = 0;
  let outOfOrder = 0;
  agent.onBinary = (data) => {
    if (data.length !== FRAME || data.readUInt32BE(0) !== nextFrame) outOfOrder++;
    nextFrame++;
    received += data.length;
  };

  const viewer = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { Authorization: `Bearer ${TOKEN}` } });
  await new Promise((resolve, reject) => { viewer.on('open', resolve); viewer.on('error', reject); });
  viewer.send(JSON.stringify({ type: 'viewer_connect', id: agent.id, password: 'flow-pw' }));
  const paired = await new Promise((resolve) => viewer.once('message', (d) => resolve(d.toString())));
  assert.equal(paired, '{"type":"paired"}');
  await sleep(100);  // the host's own "paired" is read before it stops reading

  agent.pauseReading();
  let sent = 0;
  let peakRss = 0;
  // Sends while the viewer's own buffer is small; resolves false when nothing drains for `stallMs`.
  async function push(until, stallMs) {
    let lastProgress = Date.now();
    let lastBuffered = viewer.bufferedAmount;
    while (sent < until) {
      if (viewer.bufferedAmount < 4 * MiB) {
        const frame = Buffer.alloc(FRAME, sent / FRAME & 0xff);
        frame.writeUInt32BE(sent / FRAME, 0);
        viewer.send(frame);
        sent += FRAME;
        continue;
      }
      await sleep(5);
      peakRss = Math.max(peakRss, rssMiB(relay.child.pid));
      if (viewer.bufferedAmount < lastBuffered) lastProgress = Date.now();
      lastBuffered = viewer.bufferedAmount;
      if (Date.now() - lastProgress > stallMs) return false;
    }
    return true;
  }

  // While the host reads nothing, the relay stops taking the viewer's bytes long before 1 GiB.
  const finished = await push(TOTAL, 1500);
  assert.equal(finished, false, 'the whole GiB went into the relay while the host read nothing');
  const stalledAt = sent;
  peakRss = Math.max(peakRss, rssMiB(relay.child.pid));
  if (!SANITIZED_RELAY) assert.ok(peakRss < 200, `relay RSS ${peakRss.toFixed(1)} MiB while stalled at ${stalledAt / MiB} MiB sent`);

  // The host reads again: the flood goes on to the full GiB, every frame in order.
  agent.resumeReading();
  assert.equal(await push(TOTAL, 20000), true);
  const deadline = Date.now() + 60000;
  while (received < TOTAL && Date.now() < deadline) {
    await sleep(20);
    peakRss = Math.max(peakRss, rssMiB(relay.child.pid));
  }
  assert.equal(received, TOTAL);
  assert.equal(outOfOrder, 0);
  if (!SANITIZED_RELAY) assert.ok(peakRss < 200, `relay RSS peaked at ${peakRss.toFixed(1)} MiB`);
  viewer.close();
  await agent.close();
});
