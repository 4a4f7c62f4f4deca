'use strict';
// Entry compression as Pulsar clients expect it: the whole (batch) payload is
// compressed; LZ4 and SNAPPY are raw blocks (no frame, no size prefix), ZLIB a
// zlib stream with its header, ZSTD a standard frame.

const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const snappy = require('snappyjs');

const CODECS = { NONE: 0, LZ4: 1, ZLIB: 2, ZSTD: 3, SNAPPY: 4 };

/**
 * LZ4 block compression (greedy, one hash probe). Keeps the block rules that
 * the reference decoder enforces: the last 5 bytes are literals and no match
 * starts within the last 12 bytes.
 */
function lz4Block(src) {
  const n = src.length;
  const out = Buffer.allocUnsafe(n + Math.ceil(n / 255) + 16);
  const table = new Int32Array(1 << 16).fill(-1);
  let op = 0;
  let anchor = 0;
  let ip = 0;
  const writeLen = (len) => {
    while (len >= 255) {
      out[op++] = 255;
      len -= 255;
    }
    out[op++] = len;
  };
  const emit = (litEnd, matchLen, offset) => {
    const lit = litEnd - anchor;
    const ml = matchLen - 4;
    out[op++] = ((lit >= 15 ? 15 : lit) << 4) | (matchLen === 0 ? 0 : ml >= 15 ? 15 : ml);
    if (lit >= 15) writeLen(lit - 15);
    src.copy(out, op, anchor, litEnd);
    op += lit;
    if (matchLen === 0) return;
    out[op++] = offset & 0xff;
    out[op++] = offset >> 8;
    if (ml >= 15) writeLen(ml - 15);
  };
  const lastMatchStart = n - 12;
  const matchLimit = n - 5;
  while (ip < lastMatchStart) {
    const seq = src.readUInt32LE(ip);
    const h = Math.imul(seq, 2654435761) >>> 16;
    const ref = table[h];
    table[h] = ip;
    if (ref >= 0 && ip - ref <= 65535 && src.readUInt32LE(ref) === seq) {
      let len = 4;
      while (ip + len < matchLimit && src[ip + len] === src[ref + len]) len++;
      emit(ip, len, ip - ref);
      ip += len;
      anchor = ip;
    } else {
      ip++;
    }
  }
  emit(n, 0, 0);
  return out.subarray(0, op);
}

let zstdCli; // undefined until probed, then true/false
function zstdCliAvailable() {
  if (zstdCli === undefined) {
    try {
      execFileSync('zstd', ['--version'], { stdio: 'ignore' });
      zstdCli = true;
    } catch {
      zstdCli = false;
    }
  }
  return zstdCli;
}

/**
 * A standard zstd frame made of raw (stored) blocks with the content size in
 * its header: every conforming decoder reads it. Used when the zstd tool is
 * not installed; the tool gives real entropy-coded frames.
 */
function zstdRawFrame(src) {
  const parts = [];
  const head = [0x28, 0xb5, 0x2f, 0xfd];
  const size = src.length;
  if (size < 256) {
    head.push(0x20, size); // single segment, 1-byte content size
  } else if (size < 65536 + 256) {
    head.push(0x60, (size - 256) & 0xff, (size - 256) >> 8);
  } else {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(size);
    head.push(0xa0, ...b);
  }
  parts.push(Buffer.from(head));
  const MAX = 128 * 1024;
  let off = 0;
  do {
    const n = Math.min(MAX, size - off);
    const last = off + n >= size ? 1 : 0;
    const h = (n << 3) | last; // block type 0 = raw
    parts.push(Buffer.from([h & 0xff, (h >> 8) & 0xff, (h >> 16) & 0xff]), src.subarray(off, off + n));
    off += n;
  } while (off < size);
  return Buffer.concat(parts);
}

function zstdCompress(src) {
  if (zstdCliAvailable()) {
    try {
      // --stream-size puts the content size in the frame header, as library callers do.
      return execFileSync('zstd', ['-q', '-c', '-3', `--stream-size=${src.length}`], { input: src, maxBuffer: 64 << 20 });
    } catch {
      zstdCli = false;
    }
  }
  return zstdRawFrame(src);
}

/** Compresses buf with the named codec ("NONE", "LZ4", "ZLIB", "ZSTD", "SNAPPY"). */
function compress(codec, buf) {
  switch (codec) {
    case 'NONE':
      return buf;
    case 'LZ4':
      return lz4Block(buf);
    case 'ZLIB':
      return zlib.deflateSync(buf);
    case 'ZSTD':
      return zstdCompress(buf);
    case 'SNAPPY':
      return Buffer.from(snappy.compress(buf));
    default:
      throw new Error(`unknown compression "${codec}" (use NONE, LZ4, ZLIB, ZSTD or SNAPPY)`);
  }
}

module.exports = { CODECS, compress, zstdRawFrame, zstdCliAvailable };
