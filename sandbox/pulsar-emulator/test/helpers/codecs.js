'use strict';
// Decoders written apart from the emulator's encoders, plus the reference
// command-line tools where installed, so a compression bug cannot hide behind
// a matching bug on the decoding side.

const { execFileSync } = require('node:child_process');
const zlib = require('node:zlib');
const fzstd = require('fzstd');

function hasTool(name) {
  try {
    execFileSync(name, ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** LZ4 raw block decoder with bounds checks. */
function lz4DecodeBlock(src, size) {
  const dst = Buffer.alloc(size);
  let ip = 0;
  let op = 0;
  const readLen = (n) => {
    if (n !== 15) return n;
    let b;
    do {
      b = src[ip++];
      n += b;
    } while (b === 255);
    return n;
  };
  while (ip < src.length) {
    const token = src[ip++];
    const lit = readLen(token >> 4);
    if (op + lit > size || ip + lit > src.length) throw new Error('lz4: literal overrun');
    src.copy(dst, op, ip, ip + lit);
    ip += lit;
    op += lit;
    if (ip >= src.length) break;
    const offset = src[ip] | (src[ip + 1] << 8);
    ip += 2;
    const ml = readLen(token & 15) + 4;
    if (offset === 0 || offset > op || op + ml > size) throw new Error('lz4: bad match');
    for (let i = 0; i < ml; i++, op++) dst[op] = dst[op - offset];
  }
  if (op !== size) throw new Error(`lz4: ${op} bytes, expected ${size}`);
  return dst;
}

function xxh32(buf, seed = 0) {
  const P1 = 2654435761;
  const P2 = 2246822519;
  const P3 = 3266489917;
  const P4 = 668265263;
  const P5 = 374761393;
  const rotl = (x, r) => ((x << r) | (x >>> (32 - r))) >>> 0;
  if (buf.length >= 16) throw new Error('only short inputs are needed here');
  let h = (seed + P5 + buf.length) >>> 0;
  let i = 0;
  for (; i + 4 <= buf.length; i += 4) h = Math.imul(rotl((h + Math.imul(buf.readUInt32LE(i), P3)) >>> 0, 17), P4) >>> 0;
  for (; i < buf.length; i++) h = Math.imul(rotl((h + Math.imul(buf[i], P5)) >>> 0, 11), P1) >>> 0;
  h = Math.imul(h ^ (h >>> 15), P2) >>> 0;
  h = Math.imul(h ^ (h >>> 13), P3) >>> 0;
  return (h ^ (h >>> 16)) >>> 0;
}

/** Decodes a raw LZ4 block with the reference lz4 tool by wrapping it in a frame. */
function lz4DecodeWithTool(block) {
  const desc = Buffer.from([0x60, 0x70]); // version 1, independent blocks; 4 MB blocks
  const size = Buffer.alloc(4);
  size.writeUInt32LE(block.length);
  const framed = Buffer.concat([Buffer.from([0x04, 0x22, 0x4d, 0x18]), desc, Buffer.from([(xxh32(desc) >>> 8) & 0xff]), size, block, Buffer.alloc(4)]);
  return execFileSync('lz4', ['-d', '-c', '-q'], { input: framed });
}

/** Snappy raw-format decoder. */
function snappyDecode(src) {
  let ip = 0;
  let len = 0;
  let shift = 0;
  for (;;) {
    const b = src[ip++];
    len += (b & 0x7f) * 2 ** shift;
    shift += 7;
    if (b < 0x80) break;
  }
  const dst = Buffer.alloc(len);
  let op = 0;
  while (ip < src.length) {
    const tag = src[ip++];
    const kind = tag & 3;
    if (kind === 0) {
      let n = tag >> 2;
      if (n >= 60) {
        const bytes = n - 59;
        n = 0;
        for (let k = 0; k < bytes; k++) n += src[ip++] * 256 ** k;
      }
      n += 1;
      src.copy(dst, op, ip, ip + n);
      ip += n;
      op += n;
      continue;
    }
    let n;
    let offset;
    if (kind === 1) {
      n = ((tag >> 2) & 7) + 4;
      offset = ((tag >> 5) << 8) | src[ip++];
    } else if (kind === 2) {
      n = (tag >> 2) + 1;
      offset = src.readUInt16LE(ip);
      ip += 2;
    } else {
      n = (tag >> 2) + 1;
      offset = src.readUInt32LE(ip);
      ip += 4;
    }
    if (offset === 0 || offset > op) throw new Error('snappy: bad offset');
    for (let i = 0; i < n; i++, op++) dst[op] = dst[op - offset];
  }
  if (op !== len) throw new Error('snappy: length mismatch');
  return dst;
}

/** Decompresses an entry payload by the metadata's codec number. */
function decompress(codec, data, size) {
  switch (codec) {
    case 0:
      return data;
    case 1:
      return lz4DecodeBlock(data, size);
    case 2:
      return zlib.inflateSync(data);
    case 3:
      return Buffer.from(fzstd.decompress(data));
    case 4:
      return snappyDecode(data);
    default:
      throw new Error(`codec ${codec}`);
  }
}

module.exports = { hasTool, lz4DecodeBlock, lz4DecodeWithTool, snappyDecode, decompress, xxh32 };
