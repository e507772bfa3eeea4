// Health-check latency while 20 bridge pairings hash their passwords at once (Argon2id on the blocking
// pool, as many at a time as the relay's hash slots allow, the rest waiting their turn): the asynchronous
// workers must stay free, so /healthz should answer within 10 ms at p99.
//
// Runs the real binary (RELAY_BIN, default build/zembrask-relay-server) on a loopback port. Each round opens
// 20 viewers at once, one per registered host, and issues /healthz requests one after another over a
// keep-alive connection until every viewer has its answer; only requests made while pairings were in flight
// count. Usage: node bench/pairing_latency.mjs [rounds, default 15]
import http from 'node:http';
import path from 'node:path';

import { startRelay, TOKEN } from '../tests/integration/lib/relay.mjs';
import WebSocket from '../tests/integration/node_modules/ws/wrapper.mjs';

const rounds = Number(process.argv[2] ?? 15);
const PAIRINGS = 20;
process.env.RELAY_BIN ??= path.resolve(import.meta.dirname, '../build/zembrask-relay-server');

const relay = await startRelay();
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function healthz() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    http.get({ host: '127.0.0.1', port: relay.port, path: '/healthz', agent }, (res) => {
      res.resume();
      res.on('end', () => resolve(Number(process.hrtime.bigint() - t0) / 1e6));
    }).on('error', reject);
  });
}

function socket(first) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${relay.wsUrl}/v1/bridge`, { headers: { Authorization: `Bearer ${TOKEN}` } });
    ws.on('open', () => ws.send(JSON.stringify(first)));
    ws.once('message', (d) => resolve({ ws, msg: JSON.parse(d.toString()) }));
    ws.on('error', reject);
  });
}

try {
  const hosts = [];
  for (let i = 0; i < PAIRINGS; i++) hosts.push(await socket({ type: 'host_register', password: `pw-${i}` }));
  for (let i = 0; i < 50; i++) await healthz();  // warm the connection

  const samples = [];
  const pairingTimes = [];
  for (let r = 0; r < rounds; r++) {
    let pending = PAIRINGS;
    const t0 = Date.now();
    const viewers = hosts.map((h, i) => socket({ type: 'viewer_connect', id: h.msg.id, password: `pw-${i}` })
      .then((v) => { pending--; return v; }));
    while (pending > 0) samples.push(await healthz());
    const done = await Promise.all(viewers);
    pairingTimes.push(Date.now() - t0);
    for (const v of done) {
      if (v.msg.type !== 'paired') throw new Error(`pairing failed: ${JSON.stringify(v.msg)}`);
      v.ws.close();
    }
    await new Promise((res) => setTimeout(res, 100));  // let the viewers' ends free the hosts
  }
  samples.sort((a, b) => a - b);
  const pct = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
  console.log(`${rounds} rounds of ${PAIRINGS} concurrent pairings; ${samples.length} /healthz requests while hashing`);
  console.log(`pairing round (all 20 answered): median ${pairingTimes.sort((a, b) => a - b)[Math.floor(rounds / 2)]} ms`);
  console.log(`/healthz latency: p50 ${pct(0.5).toFixed(2)} ms, p99 ${pct(0.99).toFixed(2)} ms, max ${samples.at(-1).toFixed(2)} ms`);
  console.log(pct(0.99) <= 10 ? 'p99 within 10 ms: yes' : 'p99 within 10 ms: NO');
  for (const h of hosts) h.ws.close();
} finally {
  agent.destroy();
  await relay.stop();
}
