'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const { sign, signedText, verify } = require('../lib/signing');

// Computed with: printf '<text>' | openssl dgst -sha1 -hmac 'Zk3xQp9sT7' -binary | base64
const VECTORS = [
  {
    name: 'create-command request with a body',
    fields: {
      application: '91Ebv1S0HZR',
      timestamp: 1650554828842,
      params: { MasterKey: 'a8c3f7e2b1d94c0e' },
      body: '{"operator":"ops","productId":15114816,"deviceId":"40edca19abc","content":{"payload":{"valve":1}}}',
    },
    signature: 'riP8w8XJwC6i91xOUQLWfd1YKdY=',
  },
  {
    name: 'no body, upper-case name sorted before lower-case',
    fields: { application: '91Ebv1S0HZR', timestamp: 1650554828842, params: { b: '2', MasterKey: 'a8c3f7e2b1d94c0e' }, body: '' },
    signature: 'GzBfdxhQUIy72fYUXZA64u8tGqw=',
  },
];

test('signatures match vectors computed with the openssl tool', () => {
  for (const v of VECTORS) {
    assert.strictEqual(sign('Zk3xQp9sT7', v.fields), v.signature, v.name);
    assert.ok(verify('Zk3xQp9sT7', v.fields, v.signature), v.name);
    assert.ok(!verify('Zk3xQp9sT8', v.fields, v.signature), `${v.name}: other secret`);
  }
});

test('signed text: body line only for a non-empty body, parameters in byte order', () => {
  const base = { application: 'k', timestamp: 5, params: { b: '2', MasterKey: 'm', a: '1' } };
  assert.strictEqual(signedText({ ...base, body: '' }), 'application:k\ntimestamp:5\nMasterKey:m\na:1\nb:2\n');
  assert.strictEqual(signedText({ ...base, body: ' ' }), 'application:k\ntimestamp:5\nMasterKey:m\na:1\nb:2\n \n');
  assert.strictEqual(signedText({ application: 'k', timestamp: 5, body: '{}' }), 'application:k\ntimestamp:5\n{}\n');
});

test('non-ASCII parameters and bodies agree with openssl over the same text', () => {
  const fields = { application: 'app', timestamp: Date.now(), params: { MasterKey: 'x y', 中: '文' }, body: '{"a":"<&> 温度"}' };
  const secret = 's3cr3t+/=';
  const text = signedText(fields);
  const want = execFileSync('openssl', ['dgst', '-sha1', '-hmac', secret, '-binary'], { input: Buffer.from(text, 'utf8') }).toString('base64');
  assert.strictEqual(sign(secret, fields), want);
});
