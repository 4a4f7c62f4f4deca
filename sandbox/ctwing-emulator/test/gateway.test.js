'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const { generateCerts } = require('../../pulsar-emulator/lib/certs');
const { AepGateway, COMMAND_PATH } = require('../lib/aep-gateway');
const { sign } = require('../lib/signing');

const APP = { appKey: 'envKey', appSecret: 'envSecret', masterKey: 'mk-1', productId: '15114816' };

function request(port, ca, { method = 'GET', path: p, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: p, ca, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function signedHeaders({ app = APP, body, timestamp = Date.now(), masterKey = app.masterKey, secret = app.appSecret }) {
  return {
    application: app.appKey,
    timestamp: String(timestamp),
    version: '20190712225145',
    signature: sign(secret, { application: app.appKey, timestamp, params: { MasterKey: masterKey }, body }),
    MasterKey: masterKey,
    'Content-Type': 'application/json; charset=UTF-8',
  };
}

test('AEP gateway over TLS: clock probe, verified and refused commands, fixed answers', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'aep-gw-'));
  const certs = generateCerts(dir);
  const ca = fs.readFileSync(certs.caFile);
  const seen = [];
  const gw = await new AepGateway({ certFile: certs.certFile, keyFile: certs.keyFile, apps: () => [APP], clockSkewMs: 5000, onCommand: (r) => seen.push(r) }).start();
  t.after(() => gw.close());

  const before = Date.now();
  const echo = await request(gw.port, ca, { path: '/echo' });
  assert.strictEqual(echo.status, 200);
  const ts = Number(echo.headers['x-ag-timestamp']);
  assert.ok(ts >= before + 5000 && ts <= Date.now() + 5000, `x-ag-timestamp ${ts}`);

  const body = JSON.stringify({ operator: 'op', productId: 15114816, deviceId: 'dev1', content: { payload: { valve: 1 } } });
  const ok = await request(gw.port, ca, { method: 'POST', path: COMMAND_PATH, headers: signedHeaders({ body, timestamp: ts }), body });
  assert.strictEqual(ok.status, 200, ok.body);
  const answer = JSON.parse(ok.body);
  assert.strictEqual(answer.code, 0);
  assert.ok(answer.result.commandId);

  const cases = [
    { name: 'body changed after signing', headers: signedHeaders({ body, timestamp: ts }), body: body.replace('"valve":1', '"valve":0'), problem: 'signature mismatch' },
    { name: 'wrong secret', headers: signedHeaders({ body, timestamp: ts, secret: 'other' }), body, problem: 'signature mismatch' },
    { name: 'wrong MasterKey, validly signed', headers: signedHeaders({ body, timestamp: ts, masterKey: 'mk-2' }), body, problem: 'MasterKey does not match the product' },
    { name: 'stale time stamp', headers: signedHeaders({ body, timestamp: ts - 3600 * 1000 }), body, problem: 'timestamp outside the allowed window' },
    { name: 'unknown application', headers: { ...signedHeaders({ body, timestamp: ts }), application: 'nobody' }, body, problem: 'unknown application nobody' },
    {
      name: 'product id as text',
      headers: signedHeaders({ body: body.replace('15114816', '"15114816"'), timestamp: ts }),
      body: body.replace('15114816', '"15114816"'),
      problem: 'productId is not a number',
    },
  ];
  for (const c of cases) {
    const res = await request(gw.port, ca, { method: 'POST', path: COMMAND_PATH, headers: c.headers, body: c.body });
    assert.ok(res.status === 401 || res.status === 400, `${c.name}: ${res.status}`);
    const rec = gw.commands[gw.commands.length - 1];
    assert.strictEqual(rec.verified, false, c.name);
    assert.ok(rec.problems.includes(c.problem), `${c.name}: ${rec.problems.join('; ')}`);
  }
  assert.strictEqual(gw.commands.length, 1 + cases.length);
  assert.strictEqual(gw.commands[0].verified, true);
  assert.strictEqual(gw.commands[0].signatureValid, true);
  assert.deepStrictEqual(gw.commands[0].body, JSON.parse(body));
  assert.strictEqual(seen.length, gw.commands.length);
  assert.ok(!JSON.stringify(gw.commands).includes('mk-1'), 'the MasterKey is not recorded');

  gw.setAnswer({ status: 500, body: { code: 500, msg: 'busy' } });
  const fixed = await request(gw.port, ca, { method: 'POST', path: COMMAND_PATH, headers: signedHeaders({ body, timestamp: ts }), body });
  assert.strictEqual(fixed.status, 500);
  assert.deepStrictEqual(JSON.parse(fixed.body), { code: 500, msg: 'busy' });
  assert.strictEqual(gw.commands[gw.commands.length - 1].verified, true, 'a fixed answer still records the verification');
  gw.setAnswer(null);
  const normal = await request(gw.port, ca, { method: 'POST', path: COMMAND_PATH, headers: signedHeaders({ body, timestamp: ts }), body });
  assert.strictEqual(normal.status, 200);
});
