'use strict';
// Pulsar framing: [totalSize u32][commandSize u32][BaseCommand] and, for payload
// commands, [0x0e01 u16][CRC32C u32][metadataSize u32][MessageMetadata][payload].
// All integers are big-endian; totalSize counts every byte after itself; the
// checksum covers metadataSize + metadata + payload.

const { crc32c } = require('./crc32c');
const { BaseCommand, MessageMetadata, Type } = require('./proto');

const MAGIC = 0x0e01;
const MAX_FRAME_SIZE = 5 * 1024 * 1024;

function encodeCommand(obj) {
  const cmd = BaseCommand.encode(BaseCommand.fromObject(obj)).finish();
  const buf = Buffer.allocUnsafe(8 + cmd.length);
  buf.writeUInt32BE(4 + cmd.length, 0);
  buf.writeUInt32BE(cmd.length, 4);
  buf.set(cmd, 8);
  return buf;
}

/** magic + checksum + metadata size + metadata + payload, built once per stored entry. */
function buildHeadersAndPayload(metadataBuf, payload) {
  const hp = Buffer.allocUnsafe(2 + 4 + 4 + metadataBuf.length + payload.length);
  hp.writeUInt16BE(MAGIC, 0);
  hp.writeUInt32BE(metadataBuf.length, 6);
  hp.set(metadataBuf, 10);
  hp.set(payload, 10 + metadataBuf.length);
  hp.writeUInt32BE(crc32c(hp, 6, hp.length), 2);
  return hp;
}

function encodePayloadCommand(obj, hp) {
  const cmd = BaseCommand.encode(BaseCommand.fromObject(obj)).finish();
  const head = Buffer.allocUnsafe(8 + cmd.length);
  head.writeUInt32BE(4 + cmd.length + hp.length, 0);
  head.writeUInt32BE(cmd.length, 4);
  head.set(cmd, 8);
  return Buffer.concat([head, hp]);
}

function varintLen(n) {
  let len = 1;
  while (n >= 128) {
    n = Math.floor(n / 128);
    len++;
  }
  return len;
}

function writeVarint(buf, pos, n) {
  while (n >= 128) {
    buf[pos++] = (n % 128) | 0x80;
    n = Math.floor(n / 128);
  }
  buf[pos++] = n;
  return pos;
}

/** Varint bytes of a uint64 given as a protobufjs Long, a bigint or a number. */
function varintBytes(v) {
  let b = BigInt(typeof v === 'object' && v !== null ? v.toString() : v);
  const out = [];
  while (b >= 128n) {
    out.push(Number(b & 0x7fn) | 0x80);
    b >>= 7n;
  }
  out.push(Number(b));
  return Buffer.from(out);
}

/**
 * The MESSAGE frame of one delivery, encoded by hand: it is the hot path of
 * dispatch (protobufjs costs several times more per frame). The tests decode
 * these frames with protobufjs to keep the hand encoding honest.
 */
function encodeMessageFrame(consumerIdVarint, ledgerId, entryId, redeliveryCount, hp) {
  const idLen = 1 + varintLen(ledgerId) + 1 + varintLen(entryId);
  const msgLen = 1 + consumerIdVarint.length + 1 + varintLen(idLen) + idLen + 1 + varintLen(redeliveryCount);
  const cmdLen = 2 + 1 + varintLen(msgLen) + msgLen;
  const buf = Buffer.allocUnsafe(8 + cmdLen + hp.length);
  buf.writeUInt32BE(4 + cmdLen + hp.length, 0);
  buf.writeUInt32BE(cmdLen, 4);
  let p = 8;
  buf[p++] = 0x08; // BaseCommand.type
  buf[p++] = Type.MESSAGE;
  buf[p++] = 0x4a; // BaseCommand.message (field 9, length-delimited)
  p = writeVarint(buf, p, msgLen);
  buf[p++] = 0x08; // consumer_id
  buf.set(consumerIdVarint, p);
  p += consumerIdVarint.length;
  buf[p++] = 0x12; // message_id
  p = writeVarint(buf, p, idLen);
  buf[p++] = 0x08; // ledgerId
  p = writeVarint(buf, p, ledgerId);
  buf[p++] = 0x10; // entryId
  p = writeVarint(buf, p, entryId);
  buf[p++] = 0x18; // redelivery_count
  p = writeVarint(buf, p, redeliveryCount);
  buf.set(hp, p);
  return buf;
}

/**
 * Splits headers-and-payload into its parts. A payload without the magic (the
 * checksum-less form of old clients) is accepted and reported as unchecked.
 */
function parseHeadersAndPayload(hp) {
  let pos = 0;
  let checksum = null;
  let checksumOk = null;
  if (hp.length >= 2 && hp.readUInt16BE(0) === MAGIC) {
    if (hp.length < 10) throw new Error('truncated payload header');
    checksum = hp.readUInt32BE(2);
    checksumOk = crc32c(hp, 6, hp.length) === checksum;
    pos = 6;
  }
  if (hp.length < pos + 4) throw new Error('truncated metadata size');
  const metaSize = hp.readUInt32BE(pos);
  pos += 4;
  if (hp.length < pos + metaSize) throw new Error('truncated metadata');
  const metadataBuf = hp.subarray(pos, pos + metaSize);
  const metadata = MessageMetadata.decode(metadataBuf);
  return { checksum, checksumOk, metadataBuf, metadata, payload: hp.subarray(pos + metaSize) };
}

/** Incremental frame reader; push() socket data, get whole frames back. */
class FrameParser {
  constructor(maxFrameSize = MAX_FRAME_SIZE) {
    this.maxFrameSize = maxFrameSize;
    this.chunks = [];
    this.length = 0;
  }

  /** Returns decoded frames; throws on a frame over the size limit or a malformed command. */
  push(chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
    const frames = [];
    for (;;) {
      if (this.length < 4) break;
      const head = this._peek(4);
      const total = head.readUInt32BE(0);
      if (total > this.maxFrameSize) throw new Error(`frame of ${total} bytes exceeds the ${this.maxFrameSize}-byte limit`);
      if (this.length < 4 + total) break;
      const frame = this._take(4 + total);
      frames.push(decodeFrame(frame));
    }
    return frames;
  }

  _peek(n) {
    if (this.chunks[0].length >= n) return this.chunks[0];
    const all = Buffer.concat(this.chunks);
    this.chunks = [all];
    return all;
  }

  _take(n) {
    let first = this.chunks[0];
    if (first.length < n) {
      first = Buffer.concat(this.chunks);
      this.chunks = [first];
    }
    const out = first.subarray(0, n);
    if (first.length === n) this.chunks.shift();
    else this.chunks[0] = first.subarray(n);
    this.length -= n;
    return out;
  }
}

/** Decodes one whole frame (with its size prefix). */
function decodeFrame(frame) {
  if (frame.length < 8) throw new Error('truncated frame');
  const total = frame.readUInt32BE(0);
  const cmdSize = frame.readUInt32BE(4);
  if (total + 4 !== frame.length || cmdSize + 4 > total) throw new Error('inconsistent frame sizes');
  const command = BaseCommand.decode(frame.subarray(8, 8 + cmdSize));
  const rest = frame.subarray(8 + cmdSize);
  return { command, hp: rest.length > 0 ? rest : null };
}

module.exports = {
  MAGIC,
  MAX_FRAME_SIZE,
  encodeCommand,
  encodePayloadCommand,
  encodeMessageFrame,
  buildHeadersAndPayload,
  parseHeadersAndPayload,
  varintBytes,
  decodeFrame,
  FrameParser,
};
