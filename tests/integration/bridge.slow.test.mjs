// The bridge's silence limit against the real binary: every 15 seconds the relay pings each peer and drops
// one that has sent nothing (pongs included) for 50 seconds, so a silent peer goes between 50 and 65 seconds
// after its last message, while one that answers pings stays.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';

import { startRelay, TOKEN } from './lib/relay.mjs';
import { sleep } from './lib/wait.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });

// Opens a peer, sends `first` and resolves with the socket, the first text answer and the time it came.
function peer(first, { autoPong }) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { Authorization: `Bearer ${TOKEN}` }, autoPong });
    ws.pings = 0;
    ws.on('ping', () => ws.pings++);
    ws.closedAt = new Promise((r) => ws.on('close', (code) => r({ at: Date.now(), code })));
    ws.texts = [];
    ws.on('message', (d, isBinary) => { if (!isBinary) ws.texts.push(d.toString()); });
    ws.on('open', () => {
      ws.send(JSON.stringify(first));
      ws.once('message', (d) => resolve({ ws, msg: JSON.parse(d.toString()), at: Date.now() }));
    });
    ws.on('error', reject);
  });
}

test('a silent peer is dropped between 50 and 65 seconds, one that answers pings is kept', { timeout: 120000 }, async () => {
  const silentHost = await peer({ type: 'host_register' }, { autoPong: false });
  const talkingHost = await peer({ type: 'host_register', password: 'pw' }, { autoPong: true });
  const silentViewer = await peer({ type: 'viewer_connect', id: talkingHost.msg.id, password: 'pw' }, { autoPong: false });
  assert.equal(silentViewer.msg.type, 'paired');

  const host = await silentHost.ws.closedAt;
  const hostSilence = (host.at - silentHost.at) / 1000;
  assert.equal(host.code, 1006, 'dropped without a close frame');
  assert.ok(hostSilence >= 49.5 && hostSilence <= 65.5, `silent host dropped after ${hostSilence}s`);
  assert.ok(silentHost.ws.pings >= 3, `pings seen: ${silentHost.ws.pings}`);

  const viewer = await silentViewer.ws.closedAt;
  const viewerSilence = (viewer.at - silentViewer.at) / 1000;
  assert.ok(viewerSilence >= 49.5 && viewerSilence <= 65.5, `silent viewer dropped after ${viewerSilence}s`);
  await sleep(200);
  assert.ok(talkingHost.ws.texts.includes('{"type":"viewer_left"}'), 'the host hears that its viewer left');

  // The host that answered every ping is still connected well past the limit.
  const wait = 70000 - (Date.now() - talkingHost.at);
  if (wait > 0) await sleep(wait);
  assert.equal(talkingHost.ws.readyState, WebSocket.OPEN);
  assert.ok(talkingHost.ws.pings >= 4, `pings seen: ${talkingHost.ws.pings}`);
  talkingHost.ws.close();
});
