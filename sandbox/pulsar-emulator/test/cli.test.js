'use strict';
// The command line and the control interface as a separate process sees them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { TestClient } = require('./helpers/client');
const { call, waitFor } = require('./helpers/control');

const BIN = path.join(__dirname, '..', 'bin', 'pulsar-emulator.js');

test('the CLI writes its ports to the ready file and stdout, and serves the control interface', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pe-cli-'));
  const ready = path.join(dir, 'ready.json');
  const child = spawn(process.execPath, [BIN, '--dir', path.join(dir, 'certs'), '--ready-file', ready, '--keepalive-seconds', '0'], {
    env: { ...process.env, PULSAR_EMULATOR_TOKEN: 'from-env' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  t.after(() => child.kill('SIGKILL'));
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const info = JSON.parse(line);
  assert.deepEqual(JSON.parse(fs.readFileSync(ready, 'utf8')), info);
  assert.equal(info.caFile, path.join(dir, 'certs', 'ca.pem'));
  assert.ok(fs.existsSync(info.caFile));
  assert.ok(!fs.existsSync(path.join(dir, 'certs', 'ca-key.pem')), 'the CA key is not left behind');
  assert.equal(info.serviceUrlTls, `pulsar+ssl://localhost:${info.pulsarSslPort}`);
  assert.equal(info.authRequired, true);
  const emulator = { controlPort: info.controlPort };

  // The token from the environment is accepted, over "localhost" too.
  const c = await TestClient.connect({ port: info.pulsarSslPort, host: 'localhost', secure: true, ca: fs.readFileSync(info.caFile), token: 'from-env' });
  await c.subscribe('aep-msgpush/t1/cli', 't1', 1);
  c.flow(1, 10);
  const consumers = (await call(emulator, 'GET', '/consumers')).consumers;
  assert.equal(consumers.length, 1);
  assert.equal(consumers[0].topic, 'persistent://aep-msgpush/t1/cli');
  assert.equal(consumers[0].tls, true);
  await waitFor(async () => (await call(emulator, 'GET', '/consumers')).consumers[0].permits === 10, 'permits');
  const res = await call(emulator, 'POST', '/publish', { topic: 'aep-msgpush/t1/cli', payloadBase64: Buffer.from([0, 1, 2, 255]).toString('base64') });
  assert.equal(res.count, 1);
  await waitFor(() => c.messages.length === 1, 'message');
  assert.deepEqual([...c.messages[0].payload], [0, 1, 2, 255]);

  // Bad requests are answered with an error, not a crash.
  await assert.rejects(call(emulator, 'POST', '/publish', { topic: 'a/b/c' }), (e) => e.status === 400);
  await assert.rejects(call(emulator, 'POST', '/publish', { topic: 'a/b/c', payload: 'x', compression: 'BROTLI' }), (e) => e.status === 400);
  await assert.rejects(call(emulator, 'POST', '/publish', { topic: 'x://bad', payload: 'x' }), (e) => e.status === 400);
  await assert.rejects(call(emulator, 'POST', '/faults', { refuseLookups: 'many' }), (e) => e.status === 400);
  await assert.rejects(call(emulator, 'GET', '/nowhere'), (e) => e.status === 404);
  const raw = await fetch(`http://127.0.0.1:${info.controlPort}/publish`, { method: 'POST', body: '{not json' });
  assert.equal(raw.status, 400);

  // Reset drops every connection and forgets topics and faults.
  await call(emulator, 'POST', '/faults', { refuseSubscribes: -1 });
  const closed = new Promise((r) => c.once('close', r));
  await call(emulator, 'POST', '/reset');
  await closed;
  assert.equal((await call(emulator, 'GET', '/faults')).refuseSubscribes, 0);
  assert.equal((await call(emulator, 'GET', '/acks?topic=aep-msgpush/t1/cli&subscription=t1')).published, 0);

  child.kill('SIGTERM');
  assert.equal(await exited, 0);
});

test('the CLI rejects a missing --dir and bad ports with status 2', async () => {
  for (const args of [[], ['--dir', os.tmpdir(), '--port', '70000'], ['--bogus']]) {
    const child = spawn(process.execPath, [BIN, ...args], { stdio: 'ignore' });
    assert.equal(await new Promise((r) => child.once('exit', r)), 2, args.join(' '));
  }
});
