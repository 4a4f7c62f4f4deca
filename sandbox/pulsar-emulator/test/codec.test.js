'use strict';
// Frames, checksums, batches and compression, each checked by an independent
// decoding path.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { startEmulator, frame, proto, compression, crc32c } = require('..');
const { TestClient, crc32cBitwise, splitBatch } = require('./helpers/client');
const codecs = require('./helpers/codecs');
const { call, waitFor } = require('./helpers/control');

test('CRC-32C: standard check value and agreement with a bitwise implementation', () => {
  assert.equal(crc32c(Buffer.from('123456789')), 0xe3069283);
  assert.equal(crc32c(Buffer.alloc(0)), 0);
  for (const n of [1, 7, 8, 9, 63, 300, 4097]) {
    const b = crypto.randomBytes(n);
    assert.equal(crc32c(b), crc32cBitwise(b), `length ${n}`);
    assert.equal(crc32c(b, 3, n), crc32cBitwise(b.subarray(3)), `offset, length ${n}`);
  }
});

test('the hand-encoded MESSAGE frame decodes with protobufjs, large ids included', () => {
  const md = proto.MessageMetadata.encode(proto.MessageMetadata.fromObject({ producer_name: 'p', sequence_id: 1, publish_time: 5 })).finish();
  const hp = frame.buildHeadersAndPayload(md, Buffer.from('payload'));
  const cases = [
    { consumer: 0, ledger: 0, entry: 0, redelivery: 0 },
    { consumer: 2 ** 40 + 3, ledger: 2 ** 35 + 1, entry: 2 ** 33 + 7, redelivery: 300 },
    { consumer: 127, ledger: 128, entry: 16383, redelivery: 1 },
  ];
  for (const c of cases) {
    const buf = frame.encodeMessageFrame(frame.varintBytes(c.consumer), c.ledger, c.entry, c.redelivery, hp);
    assert.equal(buf.readUInt32BE(0), buf.length - 4);
    const { command, hp: rest } = frame.decodeFrame(buf);
    assert.equal(command.type, proto.Type.MESSAGE);
    assert.equal(command.message.consumer_id.toString(), String(c.consumer));
    assert.equal(command.message.message_id.ledgerId.toString(), String(c.ledger));
    assert.equal(command.message.message_id.entryId.toString(), String(c.entry));
    assert.equal(command.message.redelivery_count, c.redelivery);
    assert.deepEqual(rest, hp);
    assert.equal(rest.readUInt32BE(2), crc32cBitwise(rest.subarray(6)));
  }
});

test('the frame reader reassembles split frames and rejects oversized ones', () => {
  const frames = [frame.encodeCommand({ type: proto.Type.PING, ping: {} }), frame.encodeCommand({ type: proto.Type.FLOW, flow: { consumer_id: 9, messagePermits: 1000 } })];
  const all = Buffer.concat(frames);
  const p = new frame.FrameParser();
  const got = [];
  for (const byte of all) got.push(...p.push(Buffer.from([byte])));
  assert.deepEqual(got.map((f) => f.command.type), [proto.Type.PING, proto.Type.FLOW]);
  assert.equal(got[1].command.flow.messagePermits, 1000);

  const big = Buffer.alloc(8);
  big.writeUInt32BE(frame.MAX_FRAME_SIZE + 1, 0);
  assert.throws(() => new frame.FrameParser().push(big), /exceeds/);
  const bad = Buffer.alloc(12);
  bad.writeUInt32BE(8, 0);
  bad.writeUInt32BE(100, 4); // command larger than the frame
  assert.throws(() => new frame.FrameParser().push(bad), /inconsistent/);
});

test('compression codecs produce what independent decoders and the reference tools read', () => {
  const samples = [
    Buffer.alloc(0),
    Buffer.from('x'),
    Buffer.from('short text'),
    Buffer.from('{"messageType":"dataReport","payload":{"APPdata":"eyJ0ZW1wIjoyMS41fQ=="}} '.repeat(50)),
    crypto.randomBytes(5000),
    Buffer.concat([crypto.randomBytes(100), Buffer.alloc(300000, 7), crypto.randomBytes(100)]),
  ];
  const lz4Tool = codecs.hasTool('lz4');
  const zstdTool = codecs.hasTool('zstd');
  for (const s of samples) {
    const lz4 = compression.compress('LZ4', s);
    assert.deepEqual(codecs.lz4DecodeBlock(lz4, s.length), s);
    if (lz4Tool && s.length > 0) assert.deepEqual(codecs.lz4DecodeWithTool(lz4), s, 'reference lz4');
    assert.deepEqual(codecs.snappyDecode(compression.compress('SNAPPY', s)), s);
    assert.deepEqual(require('node:zlib').inflateSync(compression.compress('ZLIB', s)), s);
    const zst = compression.compress('ZSTD', s);
    assert.deepEqual(Buffer.from(require('fzstd').decompress(zst)), s);
    const raw = compression.zstdRawFrame(s);
    assert.deepEqual(Buffer.from(require('fzstd').decompress(raw)), s);
    if (zstdTool) {
      assert.deepEqual(execFileSync('zstd', ['-d', '-c', '-q'], { input: raw }), s, 'reference zstd reads the stored-block frame');
      assert.deepEqual(execFileSync('zstd', ['-d', '-c', '-q'], { input: zst }), s);
    }
  }
  // Repetitive data really shrinks with every codec.
  for (const codec of ['LZ4', 'ZLIB', 'ZSTD', 'SNAPPY']) assert.ok(compression.compress(codec, samples[3]).length < samples[3].length / 4, codec);
});

test('batches and compressed entries arrive over TLS intact: checksum, metadata, sizes, properties', async (t) => {
  const emulator = await startEmulator({ keepAliveMs: 0 });
  t.after(() => emulator.close());
  const c = await TestClient.connect({ port: emulator.broker.tlsPort, secure: true, ca: fs.readFileSync(emulator.caFile) });
  t.after(() => c.close());
  const topic = 'persistent://aep-msgpush/t1/codecs';
  await c.subscribe(topic, 't1', 1);
  c.flow(1, 100000);
  const cases = [
    { compression: 'NONE', batchSize: 0 },
    { compression: 'NONE', batchSize: 1 },
    { compression: 'NONE', batchSize: 5 },
    { compression: 'LZ4', batchSize: 0 },
    { compression: 'LZ4', batchSize: 7 },
    { compression: 'ZLIB', batchSize: 7 },
    { compression: 'ZSTD', batchSize: 7 },
    { compression: 'SNAPPY', batchSize: 7 },
  ];
  for (const k of cases) {
    c.messages.length = 0;
    const messages = Array.from({ length: 10 }, (_, i) => ({ payload: `{"n":${i},"case":"${k.compression}/${k.batchSize}"}`, properties: { idx: String(i) } }));
    const res = await call(emulator, 'POST', '/publish', { topic, messages, ...k });
    const entries = k.batchSize > 0 ? Math.ceil(10 / k.batchSize) : 10;
    await waitFor(() => c.messages.length === entries, `${entries} entries for ${JSON.stringify(k)}`);
    const got = [];
    for (const m of c.messages) {
      assert.ok(m.checksumOk, 'checksum');
      const md = m.metadata;
      assert.equal(md.compression, proto.CompressionType[k.compression]);
      assert.equal(Object.prototype.hasOwnProperty.call(md, 'num_messages_in_batch'), k.batchSize > 0, 'batch marker');
      const plain = codecs.decompress(md.compression, m.payload, md.uncompressed_size);
      if (k.compression !== 'NONE') assert.equal(plain.length, md.uncompressed_size);
      for (const [i, one] of splitBatch(md, plain).entries()) {
        got.push({ payload: one.payload.toString(), idx: one.properties.find((p) => p.key === 'idx').value });
        const id = res.messageIds[got.length - 1];
        assert.equal(id.entryId, m.entryId);
        assert.equal(id.batchIndex, k.batchSize > 0 ? i : -1);
      }
    }
    assert.deepEqual(got, messages.map((m) => ({ payload: m.payload, idx: m.properties.idx })), JSON.stringify(k));
  }
});

test('a frame over the size limit closes the connection', async (t) => {
  const emulator = await startEmulator({ keepAliveMs: 0, controlPort: null });
  t.after(() => emulator.close());
  const s = net.connect(emulator.broker.plainPort, '127.0.0.1');
  await new Promise((r) => s.once('connect', r));
  const closed = new Promise((r) => s.once('close', r));
  const head = Buffer.alloc(8);
  head.writeUInt32BE(6 * 1024 * 1024, 0);
  s.write(head);
  await closed;
});
