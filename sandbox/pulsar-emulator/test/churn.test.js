'use strict';
// Bookkeeping under churn: consumers that reconnect and resubscribe while the
// emulator drops connections and closes consumers must still see every
// message, and every message must end up acked exactly once.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startEmulator } = require('..');
const { Type } = require('../lib/proto');
const { TestClient, splitBatch } = require('./helpers/client');
const { call, waitFor } = require('./helpers/control');

/** A consumer that comes back after every drop or broker-side close, like a real client. */
function resilientConsumer(emulator, ca, topics, seen, stopped) {
  let client = null;
  const start = async () => {
    while (!stopped.value) {
      try {
        client = await TestClient.connect({ port: emulator.broker.tlsPort, secure: true, ca });
        break;
      } catch {
        await new Promise((r) => setTimeout(r, 20));
      }
    }
    if (stopped.value) return;
    const c = client;
    const subscribe = async (id) => {
      const r = await c.subscribe(topics[id], 'churn', id).catch(() => null);
      if (r && r.type === Type.SUCCESS) c.flow(id, 50);
      else if (!c.closed) setTimeout(() => subscribe(id), 20);
    };
    c.on('message', (m) => {
      for (const one of splitBatch(m.metadata, m.payload)) seen.push(one.payload.toString());
      c.ack(Number(m.consumerId), [m]);
      c.flow(Number(m.consumerId), m.metadata.num_messages_in_batch || 1);
    });
    c.on('closeConsumer', (cc) => subscribe(Number(cc.consumer_id.toString())));
    c.on('close', () => setTimeout(start, 20));
    for (let id = 0; id < topics.length; id++) await subscribe(id);
  };
  start();
  return () => client && client.close();
}

test('drops and broker-side closes lose nothing and ack everything once', async (t) => {
  const emulator = await startEmulator({ keepAliveMs: 0 });
  t.after(() => emulator.close());
  const ca = fs.readFileSync(emulator.caFile);
  const base = 'persistent://aep-msgpush/t1/churn';
  await call(emulator, 'POST', '/topics', { topic: base, partitions: 3 });
  const topics = [0, 1, 2].map((i) => `${base}-partition-${i}`);
  const seen = [];
  const stopped = { value: false };
  const stops = [resilientConsumer(emulator, ca, topics, seen, stopped), resilientConsumer(emulator, ca, topics, seen, stopped)];
  t.after(() => {
    stopped.value = true;
    stops.forEach((s) => s());
  });
  await waitFor(() => emulator.broker.consumersView().length === 6, 'six consumers');

  const TOTAL = 10000;
  let published = 0;
  let round = 0;
  while (published < TOTAL) {
    const n = Math.min(500, TOTAL - published);
    await call(emulator, 'POST', '/publish', { topic: base, payload: `m-${published}-{i}`, count: n, batchSize: round % 3 === 0 ? 0 : 10, quiet: true });
    published += n;
    if (round % 4 === 1) await call(emulator, 'POST', '/faults', { dropConnections: true });
    if (round % 4 === 3) await call(emulator, 'POST', '/faults', { closeConsumers: { topic: base } });
    round++;
    await new Promise((r) => setTimeout(r, 30));
  }
  const done = await waitFor(async () => {
    const a = await call(emulator, 'GET', `/acks?topic=${encodeURIComponent(base)}&subscription=churn`);
    return a.count === TOTAL && a.unacked === 0 && a.backlog === 0 && a;
  }, 'every message acked', 60000);
  assert.equal(new Set(done.ids).size, TOTAL);
  assert.ok(done.redelivered > 0, 'the faults did take messages back');
  const unique = new Set(seen);
  assert.equal(unique.size, TOTAL, 'every message reached a consumer');
  assert.ok(emulator.broker.stats.droppedConnections > 0 && emulator.broker.stats.brokerClosedConsumers > 0);
});
