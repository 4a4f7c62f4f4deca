'use strict';
const test = require('node:test');
const assert = require('node:assert');
const grpc = require('@grpc/grpc-js');
const { startScriptService, loadService } = require('../lib/script-service');

function client(port) {
  const Service = loadService();
  return new Service(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
}

function run(c, input, content) {
  return new Promise((resolve, reject) => {
    c.Run({ input: Buffer.from(JSON.stringify(input)), content }, (err, res) => (err ? reject(err) : resolve(res)));
  });
}

test('script service over gRPC: result, throw, time limit, bad scripts, Check', async (t) => {
  const svc = await startScriptService({ timeoutMs: 300 });
  const c = client(svc.port);
  t.after(async () => {
    c.close();
    await svc.close();
  });

  const sample = `function handle(input) {
    const msg = JSON.parse(input.payload);
    const data = JSON.parse(base64DecodeText(msg.payload.APPdata));
    return [{ id: msg.IMEI, values: data, time: msg.timestamp }];
  }`;
  const payload = JSON.stringify({ messageType: 'dataReport', IMEI: '8625', timestamp: 1650554828842, payload: { APPdata: Buffer.from('{"temp":21.5,"名":"é"}').toString('base64') } });
  const ok = await run(c, { topic: 'persistent://aep-msgpush/t/x', payload }, sample);
  assert.strictEqual(ok.status, true);
  assert.deepStrictEqual(JSON.parse(Buffer.from(ok.result).toString('utf8')), [{ id: '8625', values: { temp: 21.5, 名: 'é' }, time: 1650554828842 }]);

  const cases = [
    { name: 'throw an Error', content: 'function handle(i) { throw new Error("no such device " + i.n); }', info: 'no such device 7' },
    { name: 'throw a text', content: 'const handle = () => { throw "plain text"; };', info: 'plain text' },
    { name: 'endless loop', content: 'function handle() { for (;;) {} }', info: 'script timed out after 300 ms' },
    { name: 'endless loop at top level', content: 'while (true) {}', info: 'script timed out after 300 ms' },
    { name: 'no handle', content: 'function main() { return 1; }', info: 'the script defines no function handle(input)' },
    { name: 'syntax error', content: 'function handle( {', info: /Unexpected token|Unexpected/ },
    { name: 'a Promise', content: 'async function handle() { return 1; }', info: /must return its result directly/ },
  ];
  for (const k of cases) {
    const res = await run(c, { n: 7 }, k.content);
    assert.strictEqual(res.status, false, k.name);
    if (k.info instanceof RegExp) assert.match(res.info, k.info, k.name);
    else assert.strictEqual(res.info, k.info, k.name);
    assert.strictEqual(Buffer.from(res.result).length, 0, k.name);
  }

  // A fresh context per call: nothing one script leaves behind is seen by the next.
  await run(c, {}, 'var leaked = 1; globalThis.other = 2; function handle() { return null; }');
  const fresh = await run(c, {}, 'function handle() { return [typeof leaked, typeof other, typeof process, typeof require]; }');
  assert.deepStrictEqual(JSON.parse(Buffer.from(fresh.result).toString()), ['undefined', 'undefined', 'undefined', 'undefined']);

  const undef = await run(c, {}, 'function handle() {}');
  assert.strictEqual(Buffer.from(undef.result).toString(), 'null');

  const check = await new Promise((resolve, reject) => c.Check({ service: '' }, (e, r) => (e ? reject(e) : resolve(r))));
  assert.strictEqual(check.status, 'SERVING');
  assert.strictEqual(svc.stats.timeouts, 2);
});

test('the service keeps answering while many calls arrive at once', async (t) => {
  const svc = await startScriptService({ timeoutMs: 1000 });
  const c = client(svc.port);
  t.after(async () => {
    c.close();
    await svc.close();
  });
  const results = await Promise.all(Array.from({ length: 50 }, (_, i) => run(c, { i }, 'function handle(x) { return x.i * 2; }')));
  assert.deepStrictEqual(results.map((r) => Number(Buffer.from(r.result).toString())), Array.from({ length: 50 }, (_, i) => i * 2));
});
