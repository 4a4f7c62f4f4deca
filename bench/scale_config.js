#!/usr/bin/env node
'use strict';
// Writes a configuration document for bench/scale: `models` models, each its
// own CTWing product (tenant, token, topic, AEP application), with `devices`
// devices each, and the models' push-service tokens one a line. The document is
// written in pieces, never held whole: a million devices take a few seconds.
//
//   node bench/scale_config.js --models N --devices D --out FILE --tokens FILE [--seed TEXT]

const fs = require('node:fs');
const crypto = require('node:crypto');

function parseArgs(argv) {
  const o = { models: 1, devices: 3, out: '', tokens: '', seed: crypto.randomBytes(4).toString('hex') };
  for (let i = 0; i < argv.length; i++) {
    const v = argv[i + 1];
    switch (argv[i]) {
      case '--models': o.models = Number(v); i++; break;
      case '--devices': o.devices = Number(v); i++; break;
      case '--out': o.out = v; i++; break;
      case '--tokens': o.tokens = v; i++; break;
      case '--seed': o.seed = v; i++; break;
      default: throw new Error(`unknown flag ${argv[i]}`);
    }
  }
  if (!Number.isInteger(o.models) || o.models < 1) throw new Error('--models needs a positive integer');
  if (!Number.isInteger(o.devices) || o.devices < 1) throw new Error('--devices needs a positive integer');
  if (!o.out || !o.tokens) throw new Error('--out and --tokens are required');
  return o;
}

// The same four tags as bench/uplink's model: two with conversions, two passed through.
const TAGS = [
  { id: 'temperature', name: 'temperature', fixed: 1, range: { minValue: -40, maxValue: 85, active: 'boundary' } },
  { id: 'humidity', name: 'humidity', tagValue: { minRaw: 0, maxRaw: 4095, minValue: 0, maxValue: 100 }, fixed: 1 },
  { id: 'seq', name: 'seq' },
  { id: 'sentUs', name: 'sentUs' },
];

function modelHead(i, o) {
  const tenant = String(2000100000 + i);
  const product = String(15000000 + i);
  const settings = {
    tenantId: tenant,
    token: `scale-${o.seed}-token-${i}`,
    topic: `scale-${i}`,
    parseHandle: 'function handle(input) { return []; }',
    commandHandle: 'function handle(input) { return {}; }',
    ak: `scaleAk${i}`,
    sk: `scaleSk${i}`,
    productId: product,
    masterKey: `scaleMasterKey${i}`,
    operator: 'bench',
  };
  const head = JSON.stringify({ id: `model-${i}`, name: `scale ${i}`, device: { driver: 'tarvex', settings, tags: TAGS } });
  // Leave the object open for its devices.
  return { text: `${head.slice(0, -1)},"devices":[`, token: settings.token };
}

function device(m, d) {
  const custom = `dev-${m}-${d}`;
  return `{"id":"node-${m}-${d}","name":"device ${m} ${d}","device":{"driver":"tarvex","settings":` +
    `{"deviceCustomID":"${custom}","ctwingDeviceID":"${15000000 + m}${custom}","deviceProtoID":"lwm2m"}}}`;
}

function main() {
  const o = parseArgs(process.argv.slice(2));
  const tmp = `${o.out}.${process.pid}.tmp`;
  const fd = fs.openSync(tmp, 'w');
  const tokens = [];
  let buf = '[';
  const flush = () => {
    fs.writeSync(fd, buf);
    buf = '';
  };
  for (let m = 0; m < o.models; m++) {
    const head = modelHead(m, o);
    tokens.push(head.token);
    buf += (m ? ',' : '') + head.text;
    for (let d = 0; d < o.devices; d++) {
      buf += (d ? ',' : '') + device(m, d);
      if (buf.length > 1 << 20) flush();
    }
    buf += ']}';
  }
  buf += ']\n';
  flush();
  fs.closeSync(fd);
  fs.renameSync(tmp, o.out);
  fs.writeFileSync(o.tokens, `${tokens.join('\n')}\n`, { mode: 0o600 });
}

try {
  main();
} catch (e) {
  process.stderr.write(`scale_config: ${e.message}\n`);
  process.exit(2);
}
