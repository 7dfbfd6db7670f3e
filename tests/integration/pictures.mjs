// Tiny files whose first bytes are what classification and the header
// readers look at; the rest is filler.
import zlib from 'node:zlib';

function crc32(buf) {
  return zlib.crc32 ? zlib.crc32(buf) : crcTable(buf);
}

function crcTable(buf) {
  let c;
  let crc = 0xffffffff;
  for (const b of buf) {
    c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// One PNG chunk: length, type, data and CRC (PNG spec, section 5.3).
export function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A valid PNG of width × height grey pixels, padded with an ancillary chunk
// to at least `size` bytes when asked.
export function png(width, height, size = 0) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // greyscale
  const raw = Buffer.alloc((width + 1) * height, 0x80);
  for (let y = 0; y < height; y++) raw[y * (width + 1)] = 0; // filter: none
  const parts = [Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw))];
  const end = chunk('IEND', Buffer.alloc(0));
  const have = parts.reduce((n, p) => n + p.length, 0) + end.length;
  if (size > have) parts.push(chunk('teXt', Buffer.alloc(size - have - 12, 0x41)));
  return Buffer.concat([...parts, end]);
}

// A JPEG header with an APP1 segment in front of the frame header (as
// cameras write), then filler.
export function jpeg(width, height) {
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, 0x10, 0x02]), Buffer.alloc(0x1000, 0)]);
  const sof = Buffer.from([0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 255, width >> 8, width & 255, 0x03,
    1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), app1, sof, Buffer.alloc(64, 0), Buffer.from([0xff, 0xd9])]);
}

export function gif(width, height) {
  const h = Buffer.alloc(13);
  h.write('GIF89a', 0, 'ascii');
  h.writeUInt16LE(width, 6);
  h.writeUInt16LE(height, 8);
  return Buffer.concat([h, Buffer.from([0x3b])]);
}

export function webp() {
  const b = Buffer.alloc(40);
  b.write('RIFF', 0, 'ascii');
  b.writeUInt32LE(32, 4);
  b.write('WEBPVP8 ', 8, 'ascii');
  return b;
}

// An ISO media file whose major brand is "M4A " and a compatible brand "mp42".
export function mp4() {
  const box = Buffer.alloc(24);
  box.writeUInt32BE(24, 0);
  box.write('ftypM4A ', 4, 'ascii');
  box.write('mp42isom', 16, 'ascii');
  return Buffer.concat([box, Buffer.alloc(100, 0)]);
}

// MPEG audio frames without an ID3 tag.
export function mp3Frames() {
  return Buffer.concat([Buffer.from([0xff, 0xfb, 0x90, 0x64]), Buffer.alloc(400, 0)]);
}
