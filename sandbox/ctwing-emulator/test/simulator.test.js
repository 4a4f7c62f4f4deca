'use strict';
const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const { Simulator } = require('../lib/simulator');
const { modelsOf } = require('../lib/model');

const DOC = [
  {
    id: 'm1',
    device: { settings: { tenantId: ' t1 ', topic: ' a;;b ', productId: '15114816', token: 'x' } },
    devices: [
      { id: 'n1', device: { settings: { deviceCustomID: ' imei1 ', ctwingDeviceID: 'c1', deviceProtoID: 'lwm2m' } } },
      { id: 'n2', device: { settings: { deviceCustomID: 'v2', ctwingDeviceID: 'v2', deviceProtoID: 'mqtt' } } },
    ],
  },
];

async function fakePush(t) {
  const published = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const b = JSON.parse(body);
      for (const m of b.messages) published.push({ topic: b.topic, doc: JSON.parse(m.payload) });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ count: b.messages.length }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => { server.close(r); server.closeAllConnections(); }));
  return { url: `http://127.0.0.1:${server.address().port}`, published };
}

test('simulator: messages on the model topic, as CTWing shapes them', async (t) => {
  const push = await fakePush(t);
  const models = modelsOf(DOC);
  assert.deepStrictEqual(models[0].topics, ['a', 'b']);
  const sim = new Simulator({ controlUrl: push.url, models: () => models });
  await sim.publish({ count: 4 });
  await sim.publish({ kind: 'online', node: 'n1' });
  await sim.publish({ kind: 'commandResponse', node: 'n2', taskId: 7 });
  await assert.rejects(sim.publish({ node: 'nope' }), /no device matches/);
  await assert.rejects(sim.publish({ kind: 'bogus' }), /unknown message kind/);

  assert.ok(push.published.every((p) => p.topic === 'aep-msgpush/t1/a'));
  const reports = push.published.filter((p) => p.doc.messageType === 'dataReport').map((p) => p.doc);
  assert.strictEqual(reports.length, 8);
  const lw = reports.filter((r) => r.protocol === 'lwm2m');
  assert.ok(lw.every((r) => r.IMEI === 'imei1' && r.deviceId === 'c1' && typeof r.payload.APPdata === 'string'));
  assert.ok(lw.every((r) => typeof JSON.parse(Buffer.from(r.payload.APPdata, 'base64').toString()) === 'object'));
  const mq = reports.filter((r) => r.protocol === 'mqtt');
  assert.ok(mq.every((r) => r.deviceId === 'v2' && r.IMEI === undefined && typeof r.payload === 'object'));
  assert.deepStrictEqual(new Set(reports.map((r) => typeof r.upPacketSN)), new Set(['number', 'string']));
  const stamps = reports.map((r) => r.timestamp);
  assert.strictEqual(new Set(stamps).size, stamps.length, 'time stamps are unique');
  const online = push.published.find((p) => p.doc.messageType === 'deviceOnlineOfflineReport').doc;
  assert.deepStrictEqual([online.eventType, online.deviceId], [1, 'c1']);
  const cr = push.published.find((p) => p.doc.messageType === 'commandResponse').doc;
  assert.deepStrictEqual([cr.taskId, cr.result.resultCode, cr.deviceId], [7, 'DELIVERED', 'v2']);
});

test('simulator: a run publishes rate x seconds messages, then stops', async (t) => {
  const push = await fakePush(t);
  const models = modelsOf(DOC);
  const errors = [];
  const sim = new Simulator({ controlUrl: push.url, models: () => models, log: (l) => errors.push(l) });
  sim.run({ rate: 1000, seconds: 0.3 });
  const deadline = Date.now() + 30000;
  while ((sim.running || push.published.length < 300) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 100));
  assert.strictEqual(sim.running, null);
  assert.deepStrictEqual(errors.slice(0, 3), []);
  assert.strictEqual(push.published.length, 300);
  assert.strictEqual(push.published.filter((p) => p.doc.messageType === 'eventReport').length, 5);
});

test('simulator: a created command comes back as DELIVERED, then COMPLETED, under its id', async (t) => {
  const push = await fakePush(t);
  const models = modelsOf(DOC);
  const sim = new Simulator({ controlUrl: push.url, models: () => models });
  t.after(() => sim.close());
  assert.strictEqual(sim.answerCommand({ deviceId: 'nope', commandId: '1' }), false);
  assert.strictEqual(sim.answerCommand({ deviceId: 'v2', commandId: '1000', steps: [['DELIVERED', 10], ['COMPLETED', 40]] }), true);
  const deadline = Date.now() + 10000;
  while (push.published.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  const docs = push.published.map((p) => p.doc);
  assert.deepStrictEqual(docs.map((d) => [d.messageType, d.taskId, d.result.resultCode, d.deviceId, d.productId]), [
    ['commandResponse', 1000, 'DELIVERED', 'v2', '15114816'],
    ['commandResponse', 1000, 'COMPLETED', 'v2', '15114816'],
  ]);
  // Answers still to come are dropped on close.
  sim.answerCommand({ deviceId: 'v2', commandId: '1001', steps: [['DELIVERED', 50]] });
  sim.close();
  await new Promise((r) => setTimeout(r, 120));
  assert.strictEqual(push.published.length, 2);
});
