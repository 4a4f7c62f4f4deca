'use strict';
// The launcher as a process: ready file and config.yaml, the control interface,
// device reports reaching a Pulsar consumer, the driver link, and a clean stop.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const WebSocket = require('ws');
const { Consumer, logLevel } = require('pulsar-flex');

const SANDBOX = path.join(__dirname, '..', '..', 'sandbox.js');

async function waitFor(fn, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function ctl(ready, method, p, body) {
  const res = await fetch(ready.controlUrl + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  const v = await res.json();
  if (!res.ok) throw new Error(v.error);
  return v;
}

test('sandbox.js: start, serve, publish, link a driver, stop on SIGTERM', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-'));
  const proc = spawn(process.execPath, [SANDBOX, '--dir', dir, '--quiet', '--mqtt-port', '18830'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => proc.kill('SIGKILL'));
  const readyFile = path.join(dir, 'ready.json');
  await waitFor(() => fs.existsSync(readyFile), `the ready file (${stderr})`);
  const ready = JSON.parse(fs.readFileSync(readyFile, 'utf8'));

  const yaml = fs.readFileSync(ready.configYaml, 'utf8');
  assert.strictEqual(fs.statSync(ready.configYaml).mode & 0o077, 0, 'config.yaml is private');
  for (const want of [`port: ${ready.platformPort}`, `port: ${ready.scriptPort}`, `mqServer: pulsar+ssl://localhost:${ready.pulsarSslPort}`,
    `apiBaseUrl: https://127.0.0.1:${ready.aepPort}`, `caFile: ${JSON.stringify(ready.caFile)}`, 'port: 18830']) {
    assert.ok(yaml.includes(want), `config.yaml has ${want}`);
  }
  assert.ok(!/\{\{/.test(yaml));
  const doc = JSON.parse(fs.readFileSync(ready.configDocument, 'utf8'));
  assert.match(doc[0].device.settings.parseHandle, /function handle/);

  // A consumer of the env sensors' topic, with the model's token, sees the simulator's reports.
  const settings = doc[0].device.settings;
  const topic = `persistent://aep-msgpush/${settings.tenantId}/${settings.topic}`;
  const received = [];
  const consumer = new Consumer({
    topic, discoveryServers: [`127.0.0.1:${ready.pulsarPort}`], jwt: settings.token, subscription: settings.tenantId,
    subType: Consumer.SUB_TYPES.SHARED, consumerName: 'test', receiveQueueSize: 100, logLevel: logLevel.NOTHING, logCreator: () => () => {},
  });
  await consumer.subscribe();
  await consumer.run({ autoAck: true, onMessage: async ({ message }) => received.push(JSON.parse(message.toString())) });
  await waitFor(async () => {
    const r = await fetch(`${ready.pulsarControlUrl}/consumers`);
    return (await r.json()).consumers.some((c) => c.permits > 0);
  }, 'the consumer');
  const sent = await ctl(ready, 'POST', '/devices/publish', { model: doc[0].id, count: 2 });
  assert.strictEqual(sent.count, 2 * doc[0].devices.length);
  await waitFor(() => received.length >= sent.count, 'the reports');
  assert.ok(received.every((m) => m.messageType === 'dataReport' && typeof m.payload.APPdata === 'string'));
  assert.deepStrictEqual(new Set(received.map((m) => m.IMEI)), new Set(doc[0].devices.map((d) => d.device.settings.deviceCustomID)));
  await consumer.unsubscribe();

  // A driver stand-in on the driver-manager link answers a start sent through the control interface.
  const hex = Buffer.from(JSON.stringify({ distributed: '', driverId: 'tarvex', driverName: 'tarvex', projectId: 'default', serviceId: 's1' })).toString('hex');
  const ws = new WebSocket(`${ready.driverWsUrl}?connInfo=${hex}&format=hex`);
  ws.on('message', (d) => {
    const req = JSON.parse(d.toString());
    ws.send(JSON.stringify({ requestId: req.requestId, data: { code: 200, result: { message: '驱动启动成功' } } }));
  });
  const answer = await ctl(ready, 'POST', '/driver/start?wait=10000');
  assert.deepStrictEqual(answer.response.data, { code: 200, result: { message: '驱动启动成功' } });
  const drivers = await ctl(ready, 'GET', '/driver');
  assert.strictEqual(drivers.connections[0].info.serviceId, 's1');
  ws.close();

  proc.kill('SIGTERM');
  const end = await exited;
  assert.deepStrictEqual(end, { code: 0, signal: null }, stderr);
});
