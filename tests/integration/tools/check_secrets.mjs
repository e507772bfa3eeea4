// The last step of the integration run: no secret that a test used (registered through lib/secrets.mjs)
// may appear in a relay's log output or in an error text the relay answered.
//
//   node check_secrets.mjs DIR
//
// Fails when a secret is found (naming the file and showing the line with the secret masked), and when the
// directory holds no secrets or no relay output at all, so it cannot pass because nothing was collected.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

// Shorter values ("pw", "wrong") are common words and would be found by chance.
export const MIN_SECRET_LENGTH = 8;

function readJsonLines(file) {
  return readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
}

// The places a secret could leak to: [{ name, text }].
export function loadEvidence(dir) {
  const files = readdirSync(dir).sort();
  const secrets = new Map();
  const places = [];
  for (const f of files) {
    const full = path.join(dir, f);
    if (f.startsWith('secrets-') && f.endsWith('.jsonl')) {
      for (const { label, value } of readJsonLines(full)) if (!secrets.has(value)) secrets.set(value, label);
    } else if (f.startsWith('errors-') && f.endsWith('.jsonl')) {
      readJsonLines(full).forEach(({ source, text }, i) => places.push({ name: `${f} #${i + 1} (${source})`, text }));
    } else if (f.startsWith('relay-') && f.endsWith('.log')) {
      places.push({ name: f, text: readFileSync(full, 'utf8'), log: true });
    }
  }
  return { secrets, places };
}

// Every (secret, place) where the secret occurs, with the line around it and the secret masked.
export function findLeaks(secrets, places) {
  const leaks = [];
  for (const [value, label] of secrets) {
    if (value.length < MIN_SECRET_LENGTH) continue;
    for (const place of places) {
      const at = place.text.indexOf(value);
      if (at < 0) continue;
      const start = place.text.lastIndexOf('\n', at) + 1;
      const endNl = place.text.indexOf('\n', at + value.length);
      const line = place.text.slice(start, endNl < 0 ? undefined : endNl);
      leaks.push({ label, place: place.name, line: line.split(value).join(`<${label}>`) });
    }
  }
  return leaks;
}

function main(dir) {
  const { secrets, places } = loadEvidence(dir);
  const checked = [...secrets.keys()].filter((v) => v.length >= MIN_SECRET_LENGTH).length;
  const logs = places.filter((p) => p.log);
  const texts = places.length - logs.length;
  const bytes = logs.reduce((n, p) => n + p.text.length, 0);
  if (checked === 0) {
    console.error(`no secrets were registered in ${dir}: the check would pass by accident`);
    return 1;
  }
  if (logs.length === 0) {
    console.error(`no relay output was collected in ${dir}: the check would pass by accident`);
    return 1;
  }
  const leaks = findLeaks(secrets, places);
  for (const l of leaks) console.error(`${l.label} found in ${l.place}: ${l.line}`);
  console.log(`${checked} secrets checked against ${logs.length} relay logs (${bytes} bytes) and ${texts} error texts`);
  return leaks.length === 0 ? 0 : 1;
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(import.meta.filename)) {
  if (process.argv.length !== 3) {
    console.error('usage: check_secrets.mjs DIR');
    process.exit(2);
  }
  process.exit(main(process.argv[2]));
}
