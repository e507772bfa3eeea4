// An independent writer and reader of encrypted RDP recordings, built only from the file format: the key
// from the tests' own Argon2id command (tools/argon2id_raw.c: Argon2id v19, 2 passes, 19456 KiB, 1 lane,
// 32 bytes), AES-256-GCM from node:crypto, PNGs written with node's zlib and read with lib/png.mjs. Nothing
// of the relay's code.
import { execFileSync } from 'node:child_process';
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import path from 'node:path';
import zlib from 'node:zlib';
import { PNG } from './png.mjs';
import { RELAY_BIN } from './relay.mjs';

// CMake builds the command next to the relay and names it in ZRS_ARGON2_TOOL.
export const ARGON2_TOOL = process.env.ZRS_ARGON2_TOOL
  ?? path.join(path.dirname(RELAY_BIN), 'tests', 'integration', 'argon2id_raw');

// The salt travels as hex, so any 16 bytes serve; the passphrase goes through stdin byte for byte.
export function deriveKey(passphrase, salt) {
  const hex = execFileSync(ARGON2_TOOL, [salt.toString('hex')], { input: passphrase }).toString().trim();
  const key = Buffer.from(hex, 'hex');
  if (key.length !== 32) throw new Error(`${ARGON2_TOOL} printed ${JSON.stringify(hex)}`);
  return key;
}

export function printableSalt() {
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  return Buffer.from(Array.from(randomBytes(16), (b) => abc[b % abc.length]).join(''), 'latin1');
}

export function encryptLine(key, plaintext) {
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key, nonce);
  const ct = Buffer.concat([c.update(Buffer.from(plaintext, 'utf8')), c.final(), c.getAuthTag()]);
  return `${nonce.toString('base64')}.${ct.toString('base64')}\n`;
}

export function decryptLine(key, line) {
  const dot = line.indexOf('.');
  if (dot < 0) throw new Error('no dot');
  const nonce = Buffer.from(line.slice(0, dot), 'base64');
  const ct = Buffer.from(line.slice(dot + 1), 'base64');
  if (nonce.length !== 12) throw new Error('nonce length');
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(ct.subarray(ct.length - 16));
  return Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]).toString('utf8');
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit RGBA PNG of `rgba` (w * h * 4 bytes), rows unfiltered.
export function encodePng(w, h, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc(h * (w * 4 + 1));
  for (let y = 0; y < h; y++) rgba.copy(raw, y * (w * 4 + 1) + 1, y * w * 4, (y + 1) * w * 4);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A recording file's text: the salt line, the header, one frame line per rectangle ({t, x, y, w, h, rgba}).
export function writeRecording({ passphrase, salt = randomBytes(16), header, frames }) {
  const key = deriveKey(passphrase, salt);
  let out = `${salt.toString('base64')}\n`;
  out += encryptLine(key, JSON.stringify(header));
  for (const f of frames) {
    out += encryptLine(key, JSON.stringify([f.t, f.x, f.y, f.w, f.h, encodePng(f.w, f.h, f.rgba).toString('base64')]));
  }
  return out;
}

// The plaintext lines of a recording file (salt line excluded), decrypted here.
export function readRecording(text, passphrase) {
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  const salt = Buffer.from(lines[0], 'base64');
  if (salt.length !== 16) throw new Error('salt length');
  const key = deriveKey(passphrase, salt);
  return lines.slice(1).map((l) => decryptLine(key, l));
}

// A frame array's PNG decoded: { w, h, rgba }.
export function framePixels(frame) {
  const png = PNG.decode(Buffer.from(frame[5], 'base64'));
  return { w: png.width, h: png.height, rgba: png.rgba };
}
