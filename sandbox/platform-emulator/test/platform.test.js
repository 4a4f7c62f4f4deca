'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { startPlatform } = require('..');

async function withPlatform(t, extra = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'platform-'));
  const configFile = path.join(dir, 'config.json');
  const p = await startPlatform({ ak: 'ak 1&+', sk: 'sk=2', project: 'p1', driverId: 'd1', configFile, tokenTtlSeconds: 120, ...extra });
  t.after(() => p.close());
  return { p, configFile };
}

test('REST: token with expiry for the configured credentials only', async (t) => {
  const { p } = await withPlatform(t);
  const q = new URLSearchParams({ appkey: 'ak 1&+', appsecret: 'sk=2' });
  const res = await fetch(`${p.url}/core/auth/token?${q}`, { headers: { 'Content-Type': 'application/json', 'x-request-project': 'p1' } });
  assert.strictEqual(res.status, 200);
  assert.match(res.headers.get('content-type'), /^application\/json/);
  const tok = await res.json();
  const now = Math.floor(Date.now() / 1000);
  assert.ok(typeof tok.token === 'string' && tok.token.length > 16);
  assert.ok(Number.isInteger(tok.expiresAt) && tok.expiresAt >= now + 119 && tok.expiresAt <= now + 121);

  const bad = await fetch(`${p.url}/core/auth/token?${new URLSearchParams({ appkey: 'ak 1&+', appsecret: 'wrong' })}`);
  assert.strictEqual(bad.status, 401);

  // Verbs: PATCH core/node/{id} recorded and merged, other paths answered {}; both need the token.
  const hdr = { 'Content-Type': 'application/json', Authorization: tok.token, 'x-request-project': 'p1' };
  const patch = await fetch(`${p.url}/core/node/n1`, { method: 'PATCH', headers: hdr, body: JSON.stringify({ custom: { online: true } }) });
  assert.strictEqual(patch.status, 200);
  assert.deepStrictEqual(await patch.json(), {});
  const other = await fetch(`${p.url}/core/model/query`, { method: 'POST', headers: { ...hdr, 'Request-Type': 'service' }, body: '{"a":1}' });
  assert.deepStrictEqual(await other.json(), {});
  const anon = await fetch(`${p.url}/core/node/n1`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  assert.strictEqual(anon.status, 401);

  const recs = p.rest.records;
  const node = recs.find((r) => r.kind === 'node');
  assert.deepStrictEqual({ nodeId: node.nodeId, body: node.body, authorized: node.authorized, project: node.project }, { nodeId: 'n1', body: { custom: { online: true } }, authorized: true, project: 'p1' });
  const o = recs.find((r) => r.kind === 'other');
  assert.deepStrictEqual({ path: o.path, method: o.method, requestType: o.requestType, body: o.body }, { path: 'core/model/query', method: 'POST', requestType: 'service', body: { a: 1 } });
  assert.strictEqual(recs[recs.length - 1].authorized, false);
  assert.ok(!JSON.stringify(recs).includes('sk=2') && !JSON.stringify(recs).includes(tok.token), 'no secret or token in the records');
  assert.deepStrictEqual(p.rest.nodes.get('n1'), { custom: { online: true } });
});

test('REST: the configuration document is read from its file on every request', async (t) => {
  const { p, configFile } = await withPlatform(t);
  const get = (driver = 'd1', project = 'p1') =>
    fetch(`${p.url}/driver/driver/${driver}/svc-1/config`, { headers: { 'Content-Type': 'application/json', 'x-request-project': project } });

  let res = await get();
  assert.strictEqual(res.status, 200);
  assert.strictEqual(await res.text(), '[]', 'no file yet: no configuration');

  fs.writeFileSync(configFile, '[{"id":"m1"}]');
  assert.strictEqual(await (await get()).text(), '[{"id":"m1"}]');
  fs.writeFileSync(configFile, '[{"id":"m1"},{"id":"m2"}]');
  assert.strictEqual(await (await get()).text(), '[{"id":"m1"},{"id":"m2"}]', 'an edit shows at the next request');

  assert.strictEqual(await (await get('other-driver')).text(), '[]');
  res = await get('d1', 'p2');
  assert.strictEqual(res.status, 404);
  const rec = p.rest.records.filter((r) => r.kind === 'config');
  assert.deepStrictEqual(rec.slice(0, 1).map((r) => [r.driverId, r.serviceId, r.project]), [['d1', 'svc-1', 'p1']]);
});

test('driver manager: hex connInfo decoded, requests answered in a round trip', async (t) => {
  const { p } = await withPlatform(t);
  const connInfo = '{"distributed":"","driverId":"d1","driverName":"驱动","projectId":"p1","serviceId":"s-1"}';
  const hex = Buffer.from(connInfo, 'utf8').toString('hex');
  const ws = new WebSocket(`ws://127.0.0.1:${p.port}/driver/ws?connInfo=${hex}&format=hex`);
  t.after(() => ws.terminate());
  const got = [];
  ws.on('message', (data) => {
    const req = JSON.parse(data.toString());
    got.push(req);
    const result = req.action === 'schema' ? '{"a":1}' : { message: '指令写入成功' };
    ws.send(JSON.stringify({ requestId: req.requestId, data: { code: req.action === 'Run' ? 400 : 200, result } }));
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const conn = await p.driverManager.waitForDriver(5000);
  assert.deepStrictEqual(conn.info, JSON.parse(connInfo));
  assert.strictEqual(conn.infoText, connInfo);

  const cmd = { nodeId: 'n1', serialNo: '1', command: { name: 'open', params: { open: 1 }, ops: [{}] } };
  const run = await p.driverManager.send('run', cmd);
  assert.deepStrictEqual(run.response.data, { code: 200, result: { message: '指令写入成功' } });
  assert.strictEqual(got[0].action, 'run');
  assert.deepStrictEqual(got[0].data, cmd);
  assert.strictEqual(got[0].requestId, run.requestId);
  const schema = await p.driverManager.send('schema');
  assert.strictEqual(schema.response.data.result, '{"a":1}');
  assert.strictEqual(got[1].data, null);
  assert.strictEqual(p.driverManager.history.length, 2);

  // A request the driver never answers fails after its time limit; a closed link fails at once.
  const silent = new WebSocket(`ws://127.0.0.1:${p.port}/driver/ws?connInfo=${hex}&format=hex`);
  await new Promise((resolve) => silent.once('open', resolve));
  await p.driverManager.waitForDriver(5000);
  await assert.rejects(p.driverManager.send('start', null, { timeoutMs: 200 }), /no answer to start/);
  const pending = p.driverManager.send('reload', null, { timeoutMs: 10000 });
  silent.terminate();
  await assert.rejects(pending, /closed the link/);
});

test('driver manager: a dial without valid connInfo is refused', async (t) => {
  const { p } = await withPlatform(t);
  for (const q of ['connInfo=zz&format=hex', 'connInfo=7b7d&format=json', `connInfo=${Buffer.from('[1]').toString('hex')}&format=hex`, 'format=hex']) {
    const ws = new WebSocket(`ws://127.0.0.1:${p.port}/driver/ws?${q}`);
    const status = await new Promise((resolve) => {
      ws.once('unexpected-response', (req, res) => resolve(res.statusCode));
      ws.once('open', () => resolve('open'));
      ws.once('error', () => {});
    });
    ws.terminate();
    assert.strictEqual(status, 400, q);
  }
  assert.strictEqual(p.driverManager.dials.filter((d) => !d.accepted).length, 4);
});
