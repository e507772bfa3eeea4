// Downloading a 100 MiB recording through the real relay binary (a program, not a test): the relay's RSS
// before, its peak while it reads, decrypts and answers (VmHWM, reset just before), and after the answer.
// The file is written here with the independent writer of the integration tests (noise, so PNGs stay big).
//
//   RELAY_BIN=build/zembrask-relay-server node bench/recording_download_bench.mjs [MiB, default 100]
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { cleanupDir, startRelay, tempDir } from '../tests/integration/lib/relay.mjs';
import { writeRecording } from '../tests/integration/lib/recording.mjs';
import { makeSigner, recordClaims } from '../tests/integration/lib/tickets.mjs';
import { sleep } from '../tests/integration/lib/wait.mjs';

const MIB = Number(process.argv[2] ?? 100);
const PASS = 'bench-broker-pass';
const kib = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);

const signer = makeSigner();
const root = tempDir('zrs-recdl-');
const vault = randomUUID();
const record = randomUUID();
const frames = [];
const rgba = randomBytes(512 * 512 * 4);
// About 1.78 MiB of line per frame.
for (let i = 0; i * 1.78 < MIB; i++) frames.push({ t: i / 10, x: 0, y: 0, w: 512, h: 512, rgba });
const text = writeRecording({ passphrase: PASS, header: { version: 1, type: 'zembrask-rdp-rec', width: 1024, height: 768, timestamp: 1, title: 'bench' }, frames });
mkdirSync(path.join(root, vault, record), { recursive: true });
const file = path.join(root, vault, record, '1.zrdprec');
writeFileSync(file, text);
const size = statSync(file).size;

const relay = await startRelay({ BROKER_TRUST_PUBKEY: signer.pubHex, RELAY_BROKER_CACHE_PASSPHRASE: PASS, RDP_RECORDINGS_PATH: root });
try {
  const pid = relay.child.pid;
  const ticket = signer.ticket(recordClaims({ vault_id: vault, scope: 'vault', role: 'admin' }));
  const url = `${relay.url}/v1/broker/rdp/recordings/${record}/1.zrdprec`;
  for (let round = 0; round < 3; round++) {
    const before = kib(pid, 'VmRSS');
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    const t0 = performance.now();
    const res = await fetch(url, { headers: { authorization: `Bearer ${ticket}` } });
    const body = Buffer.from(await res.arrayBuffer());
    const ms = performance.now() - t0;
    await sleep(300);
    const peak = kib(pid, 'VmHWM');
    const after = kib(pid, 'VmRSS');
    console.log(`round ${round + 1}: ${res.status}, file ${(size / 1048576).toFixed(1)} MiB, body ${(body.length / 1048576).toFixed(1)} MiB in ${ms.toFixed(0)} ms; `
      + `RSS before ${before} KiB, peak ${peak} KiB (+${((peak - before) / 1024).toFixed(1)} MiB = ${((peak - before) * 1024 / size).toFixed(2)}x the file), `
      + `after ${after} KiB (${(100 * (after - before) / before).toFixed(1)} %)`);
  }
} finally {
  await relay.stop();
  cleanupDir(root);
}
