'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { runScript } = require('../../platform-emulator/lib/script-runner');
const { modelsOf } = require('../../ctwing-emulator/lib/model');
const { Simulator } = require('../../ctwing-emulator/lib/simulator');
const { inlineScripts } = require('../../sandbox');
const profiles = require('../profiles');

const doc = inlineScripts(path.join(__dirname, '..', 'config.json'));
const models = modelsOf(doc);

function run(script, input) {
  const res = runScript(script, JSON.stringify(input), 2000);
  assert.strictEqual(res.status, true, res.info);
  return JSON.parse(res.result.toString('utf8'));
}

test('the sample document: two models on one tenant, each device known by its custom id', () => {
  assert.strictEqual(models.length, 2);
  assert.strictEqual(new Set(models.map((m) => m.tenantId)).size, 1);
  for (const m of doc) {
    assert.match(m.device.settings.parseHandle, /function handle/);
    assert.match(m.device.settings.commandHandle, /function handle/);
  }
  const tags = doc.flatMap((m) => m.device.tags);
  for (const k of ['tagValue', 'fixed', 'mod', 'range']) assert.ok(tags.some((tg) => tg[k] !== undefined), k);
});

test('the parse script decodes every kind of report the simulator sends', () => {
  const sim = new Simulator({ controlUrl: 'unused', models: () => models, profiles });
  for (const m of models) {
    const parse = doc.find((x) => x.id === m.id).device.settings.parseHandle;
    const tagIds = new Set(doc.find((x) => x.id === m.id).device.tags.map((tg) => tg.id));
    for (const d of m.devices) {
      // Several sequence numbers: the field-type variants of upPacketSN, upDataSN and serviceId.
      for (let i = 0; i < 4; i++) {
        const msg = sim.build('dataReport', m, d);
        const out = run(parse, { topic: `persistent://aep-msgpush/${m.tenantId}/${m.topics[0]}`, payload: JSON.stringify(msg) });
        assert.strictEqual(out.length, 1);
        assert.strictEqual(out[0].id, d.deviceCustomID);
        assert.strictEqual(out[0].time, msg.timestamp);
        assert.deepStrictEqual(new Set(Object.keys(out[0].values)), tagIds, `${m.id}: every value names a tag`);
        for (const v of Object.values(out[0].values)) assert.strictEqual(typeof v, 'number');
      }
      for (const kind of ['eventReport', 'online', 'commandResponse']) {
        assert.deepStrictEqual(run(parse, { topic: 't', payload: JSON.stringify(sim.build(kind, m, d)) }), []);
      }
    }
  }
});

test('the command script builds AEP content by device protocol and refuses unknown commands', () => {
  const script = doc[0].device.settings.commandHandle;
  const lwm2m = run(script, { cmd: { name: 'setInterval', value: 60 }, node: { deviceCustomID: '8625', ctwingDeviceID: 'x', deviceProtoID: 'lwm2m' } });
  assert.deepStrictEqual(lwm2m, { dataType: 2, payload: Buffer.from('{"report_interval":60}').toString('hex') });
  const mqtt = run(script, { cmd: { name: 'setValve', value: true }, node: { deviceCustomID: 'v', ctwingDeviceID: 'v', deviceProtoID: 'mqtt' } });
  assert.deepStrictEqual(mqtt, { payload: { valve: 1 } });
  const bad = runScript(script, JSON.stringify({ cmd: { name: 'selfDestruct', value: 1 }, node: { deviceProtoID: 'mqtt' } }), 2000);
  assert.deepStrictEqual([bad.status, bad.info], [false, 'unknown command selfDestruct']);
  const nan = runScript(script, JSON.stringify({ cmd: { name: 'setInterval', value: 'soon' }, node: { deviceProtoID: 'lwm2m' } }), 2000);
  assert.deepStrictEqual([nan.status, nan.info], [false, 'command setInterval needs a number']);
});
