'use strict';
// Generated load (POST /bench/generate): every message a dataReport with a
// distinct sequence number and its publish time, batched, counted in /acks
// without keeping ids, and held back while the backlog is above its cap.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startEmulator } = require('..');
const { TestClient, splitBatch } = require('./helpers/client');
const { call, waitFor } = require('./helpers/control');

const TOKEN = 'bench.token';
const TOPIC = 'aep-msgpush/t1/reports';

async function setup(t) {
  const emulator = await startEmulator({ tokens: [TOKEN], keepAliveMs: 0 });
  t.after(() => emulator.close());
  const c = await TestClient.connect({ port: emulator.broker.tlsPort, secure: true, ca: fs.readFileSync(emulator.caFile), token: TOKEN });
  t.after(() => c.close());
  await c.subscribe(`persistent://${TOPIC}`, 't1', 1);
  return { emulator, c };
}

test('generated reports: each once, in batches, with seq, device and publish time; acks counted without ids', async (t) => {
  const { emulator, c } = await setup(t);
  c.flow(1, 100000);
  const before = Date.now() * 1000;
  await call(emulator, 'POST', '/bench/generate', { topic: TOPIC, rate: 50000, count: 2500, batchSize: 100, devices: 7, firstSeq: 1000 });
  const inner = () => c.messages.flatMap((m) => splitBatch(m.metadata, m.payload));
  await waitFor(() => inner().length === 2500, '2500 messages');

  const reports = inner().map((m) => JSON.parse(m.payload.toString()));
  assert.ok(c.messages.every((m) => m.metadata.num_messages_in_batch <= 100));
  assert.deepEqual(reports.map((r) => r.benchSeq).sort((a, b) => a - b), Array.from({ length: 2500 }, (_, i) => 1000 + i));
  for (const r of reports) {
    assert.equal(r.messageType, 'dataReport');
    assert.equal(r.tenantId, 't1');
    assert.equal(r.IMEI, `bench-dev-${(r.benchSeq - 1000) % 7}`);
    assert.ok(r.benchSentUs >= before - 1000 && r.benchSentUs <= Date.now() * 1000 + 1000);
    assert.equal(r.timestamp, Math.floor(r.benchSentUs / 1000));
  }
  const status = await call(emulator, 'GET', '/bench/generate');
  assert.equal(status.running, false);
  assert.equal(status.generated, 2500);

  await c.ack(1, c.messages, true);
  const acks = await call(emulator, 'GET', `/acks?topic=${encodeURIComponent(TOPIC)}&subscription=t1`);
  assert.equal(acks.count, 2500);
  assert.deepEqual(acks.ids, []);
});

test('no messages are made while the backlog is above maxBacklog, and no debt builds up meanwhile', async (t) => {
  const { emulator, c } = await setup(t);
  await call(emulator, 'POST', '/bench/generate', { topic: TOPIC, rate: 100000, count: 100000, batchSize: 50, maxBacklog: 500 });
  await waitFor(async () => (await call(emulator, 'GET', '/bench/generate')).pausedTicks > 20, 'paused at the cap');
  const held = (await call(emulator, 'GET', '/bench/generate')).generated;
  assert.ok(held > 500 && held <= 500 + 100000 / 10 + 50, `generated ${held}`);

  // Taking some of the backlog lets generation go on by about that much only.
  c.flow(1, 1000);
  await waitFor(() => c.messages.length >= 20, 'messages taken');
  await new Promise((r) => setTimeout(r, 100));
  const after = (await call(emulator, 'GET', '/bench/generate')).generated;
  assert.ok(after > held && after <= held + 1000 + 100000 / 10 + 50, `generated ${after} after ${held}`);
  await call(emulator, 'POST', '/bench/stop');
  assert.equal((await call(emulator, 'GET', '/bench/generate')).running, false);
});
