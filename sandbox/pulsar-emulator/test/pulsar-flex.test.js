'use strict';
// The emulator against an independent client (pulsar-flex, pure JavaScript,
// plain TCP): if the two disagree on the wire, this test shows it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Consumer, logLevel } = require('pulsar-flex');
const { startEmulator } = require('..');
const { call, waitFor } = require('./helpers/control');

const TOKEN = 'flex-test-token';
const quiet = () => () => {};

test('pulsar-flex connects, subscribes, receives and acks over the plain listener', async (t) => {
  const emulator = await startEmulator({ tokens: [TOKEN] });
  t.after(() => emulator.close());
  const topic = 'persistent://aep-msgpush/t1/flex';
  const received = [];
  const consumer = new Consumer({
    topic,
    discoveryServers: [`127.0.0.1:${emulator.broker.plainPort}`],
    jwt: TOKEN,
    subscription: 't1',
    subType: Consumer.SUB_TYPES.SHARED,
    consumerName: 'flex',
    receiveQueueSize: 10,
    logLevel: logLevel.ERROR,
    logCreator: quiet,
  });
  await consumer.subscribe();
  await consumer.run({
    autoAck: false,
    onMessage: async ({ ack, message, properties, redeliveryCount }) => {
      received.push({ text: message.toString(), properties, redeliveryCount });
      await ack();
    },
  });
  await waitFor(async () => (await call(emulator, 'GET', '/consumers')).consumers.find((c) => c.permits > 0), 'the first FLOW');

  const sent = Array.from({ length: 25 }, (_, i) => `message ${i}`);
  await call(emulator, 'POST', '/publish', { topic, messages: sent.map((payload) => ({ payload, properties: { n: payload } })) });

  await waitFor(() => received.length >= sent.length, 'all messages');
  assert.deepEqual(received.map((r) => r.text), sent);
  assert.equal(received[3].properties.n, 'message 3');
  assert.ok(received.every((r) => r.redeliveryCount === 0));

  // Acks are recorded per subscription, once per message.
  const acks = await waitFor(async () => {
    const a = await call(emulator, 'GET', `/acks?topic=${encodeURIComponent(topic)}&subscription=t1`);
    return a.count === sent.length && a;
  }, 'all acks');
  assert.equal(new Set(acks.ids).size, sent.length);
  assert.equal(acks.unacked, 0);
  assert.equal(acks.duplicates, 0);
  assert.ok(emulator.broker.stats.permitsGranted >= sent.length);

  // Unsubscribe before the emulator goes away, or the client keeps reconnecting.
  await consumer.unsubscribe();
  assert.equal(emulator.broker.consumersView().length, 0);
});

test('pulsar-flex with a wrong token is refused', async (t) => {
  const emulator = await startEmulator({ tokens: [TOKEN] });
  t.after(() => emulator.close());
  const consumer = new Consumer({
    topic: 'persistent://a/b/c',
    discoveryServers: [`127.0.0.1:${emulator.broker.plainPort}`],
    jwt: 'not-the-token',
    subscription: 's',
    subType: Consumer.SUB_TYPES.SHARED,
    logLevel: logLevel.ERROR,
    logCreator: quiet,
  });
  const outcome = await Promise.race([
    consumer.subscribe().then(() => 'subscribed', () => 'refused'),
    new Promise((r) => setTimeout(() => r('no answer'), 5000)),
  ]);
  assert.notEqual(outcome, 'subscribed');
  assert.ok(emulator.broker.stats.authFailures >= 1);
  assert.equal(emulator.broker.consumersView().length, 0);
  if (outcome === 'no answer') consumer.unsubscribe().catch(() => {});
});
