// A small PNG reader for screenshots: 8-bit RGB or RGBA, not interlaced (what Chromium writes), decoded to
// RGBA so tests can look at the pixels a person would see.
import zlib from 'node:zlib';

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

export class PNG {
  constructor(width, height, rgba) {
    this.width = width;
    this.height = height;
    this.rgba = rgba;
  }

  static decode(buf) {
    if (buf.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
    let off = 8;
    let width = 0;
    let height = 0;
    let channels = 0;
    const idat = [];
    while (off < buf.length) {
      const len = buf.readUInt32BE(off);
      const type = buf.toString('latin1', off + 4, off + 8);
      const data = buf.subarray(off + 8, off + 8 + len);
      if (type === 'IHDR') {
        width = data.readUInt32BE(0);
        height = data.readUInt32BE(4);
        const depth = data[8];
        const colour = data[9];
        if (depth !== 8 || data[12] !== 0 || (colour !== 2 && colour !== 6)) {
          throw new Error(`unsupported PNG (depth ${depth}, colour ${colour}, interlace ${data[12]})`);
        }
        channels = colour === 6 ? 4 : 3;
      } else if (type === 'IDAT') {
        idat.push(data);
      } else if (type === 'IEND') {
        break;
      }
      off += 12 + len;
    }
    const raw = zlib.inflateSync(Buffer.concat(idat));
    const stride = width * channels;
    const cur = Buffer.alloc(stride);
    let prev = Buffer.alloc(stride);
    const rgba = Buffer.alloc(width * height * 4);
    for (let y = 0; y < height; y++) {
      const filter = raw[y * (stride + 1)];
      const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
      for (let i = 0; i < stride; i++) {
        const a = i >= channels ? cur[i - channels] : 0;
        const b = prev[i];
        const c = i >= channels ? prev[i - channels] : 0;
        let v = line[i];
        if (filter === 1) v += a;
        else if (filter === 2) v += b;
        else if (filter === 3) v += (a + b) >> 1;
        else if (filter === 4) v += paeth(a, b, c);
        cur[i] = v & 0xff;
      }
      for (let x = 0; x < width; x++) {
        const o = (y * width + x) * 4;
        rgba[o] = cur[x * channels];
        rgba[o + 1] = cur[x * channels + 1];
        rgba[o + 2] = cur[x * channels + 2];
        rgba[o + 3] = channels === 4 ? cur[x * channels + 3] : 255;
      }
      prev = Buffer.from(cur);
    }
    return new PNG(width, height, rgba);
  }

  pixel(x, y) {
    const o = (Math.round(y) * this.width + Math.round(x)) * 4;
    return [this.rgba[o], this.rgba[o + 1], this.rgba[o + 2]];
  }

  // The share (0..1) of pixels in the rectangle within `tolerance` of `rgb` on every channel.
  share(rgb, { x = 0, y = 0, w = this.width, h = this.height } = {}, tolerance = 6) {
    let hit = 0;
    for (let yy = y; yy < y + h; yy++) {
      for (let xx = x; xx < x + w; xx++) {
        const o = (yy * this.width + xx) * 4;
        if (Math.abs(this.rgba[o] - rgb[0]) <= tolerance && Math.abs(this.rgba[o + 1] - rgb[1]) <= tolerance &&
            Math.abs(this.rgba[o + 2] - rgb[2]) <= tolerance) hit++;
      }
    }
    return hit / (w * h);
  }
}

export function hex(rgbText) {
  const v = parseInt(rgbText.replace('#', ''), 16);
  return [(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff];
}
