// The secrets check itself: it finds a secret wherever it was written, masks it in its report, and refuses
// to pass on a directory that holds no evidence. Runs on directories of its own, never the run's.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { cleanupDir, tempDir } from './lib/relay.mjs';
import { findLeaks, loadEvidence } from './tools/check_secrets.mjs';

const CHECKER = path.join(import.meta.dirname, 'tools', 'check_secrets.mjs');

function evidence(dir, { secrets = [], logs = {}, errors = [] }) {
  mkdirSync(dir, { recursive: true });
  if (secrets.length) writeFileSync(path.join(dir, 'secrets-1.jsonl'), secrets.map((s) => JSON.stringify(s)).join('\n') + '\n');
  if (errors.length) writeFileSync(path.join(dir, 'errors-1.jsonl'), errors.map((e) => JSON.stringify(e)).join('\n') + '\n');
  for (const [name, text] of Object.entries(logs)) writeFileSync(path.join(dir, name), text);
}

test('leaks are found in logs and error texts, masked, and short values are skipped', () => {
  const dir = tempDir('zrs-secrets-');
  try {
    evidence(dir, {
      secrets: [{ label: 'token', value: 'tok-0123456789' }, { label: 'short', value: 'pw' }, { label: 'ticket', value: 'eyJhbGciOi.abcdef' }],
      logs: { 'relay-1-1.stdout.log': 'INFO started\nWARN bad token tok-0123456789 from 127.0.0.1\npw everywhere\n' },
      errors: [{ source: 'http 401', text: 'ticket eyJhbGciOi.abcdef rejected' }, { source: 'http 400', text: 'nothing here' }],
    });
    const { secrets, places } = loadEvidence(dir);
    const leaks = findLeaks(secrets, places);
    assert.deepEqual(leaks.map((l) => [l.label, l.place.split(' ')[0], l.line]), [
      ['token', 'relay-1-1.stdout.log', 'WARN bad token <token> from 127.0.0.1'],
      ['ticket', 'errors-1.jsonl', 'ticket <ticket> rejected'],
    ]);
  } finally {
    cleanupDir(dir);
  }
});

test('the check fails without evidence and passes on clean evidence', () => {
  const cases = [
    { name: 'empty directory', setup: {}, status: 1, out: /no secrets were registered/ },
    { name: 'secrets but no relay output', setup: { secrets: [{ label: 't', value: 'secret-value-1' }] }, status: 1, out: /no relay output/ },
    { name: 'a leak', setup: { secrets: [{ label: 't', value: 'secret-value-1' }], logs: { 'relay-1-1.stderr.log': 'x secret-value-1\n' } }, status: 1, out: /t found in relay-1-1\.stderr\.log: x <t>/ },
    { name: 'clean', setup: { secrets: [{ label: 't', value: 'secret-value-1' }], logs: { 'relay-1-1.stdout.log': 'INFO fine\n' } }, status: 0, out: /1 secrets checked against 1 relay logs/ },
  ];
  for (const c of cases) {
    const dir = tempDir('zrs-secrets-');
    try {
      evidence(dir, c.setup);
      const r = spawnSync(process.execPath, [CHECKER, dir], { encoding: 'utf8' });
      assert.equal(r.status, c.status, c.name);
      assert.match(r.stdout + r.stderr, c.out, c.name);
    } finally {
      cleanupDir(dir);
    }
  }
});
