'use strict';
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), slice-by-8 so that the
// checksum of every delivered entry costs little at high message rates.

const POLY = 0x82f63b78;
const T = new Uint32Array(8 * 256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ POLY : c >>> 1;
  T[i] = c >>> 0;
}
for (let i = 0; i < 256; i++) {
  for (let t = 1; t < 8; t++) {
    const prev = T[(t - 1) * 256 + i];
    T[t * 256 + i] = (prev >>> 8) ^ T[prev & 0xff];
  }
}

/** CRC-32C of buf[start, end), continuing from crc (0 for a fresh checksum). */
function crc32c(buf, start = 0, end = buf.length, crc = 0) {
  let c = ~crc >>> 0;
  let i = start;
  while (i + 8 <= end) {
    const a = (c ^ (buf[i] | (buf[i + 1] << 8) | (buf[i + 2] << 16) | (buf[i + 3] << 24))) >>> 0;
    c =
      T[7 * 256 + (a & 0xff)] ^
      T[6 * 256 + ((a >>> 8) & 0xff)] ^
      T[5 * 256 + ((a >>> 16) & 0xff)] ^
      T[4 * 256 + (a >>> 24)] ^
      T[3 * 256 + buf[i + 4]] ^
      T[2 * 256 + buf[i + 5]] ^
      T[1 * 256 + buf[i + 6]] ^
      T[buf[i + 7]];
    i += 8;
  }
  while (i < end) c = (c >>> 8) ^ T[(c ^ buf[i++]) & 0xff];
  return ~c >>> 0;
}

module.exports = { crc32c };
