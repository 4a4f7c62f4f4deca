#!/usr/bin/env node
'use strict';
// Delivery rate of the emulator over TLS to one consumer: the emulator runs in
// its own process; this process subscribes, keeps a 1000-message receiver
// queue topped up at half, and acknowledges every message individually.
// usage: node throughput.js [messages=200000] [payloadBytes=300] [runs=3]

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const tls = require('node:tls');
const { BaseCommand, Type } = require('../lib/proto');
const { encodeCommand } = require('../lib/frame');

const N = Number(process.argv[2] || 200000);
const SIZE = Number(process.argv[3] || 300);
const RUNS = Number(process.argv[4] || 3);
const QUEUE = Number(process.env.BENCH_QUEUE || 1000);

async function startProcess(dir) {
  const ready = path.join(dir, 'ready.json');
  const child = spawn(process.execPath, [...(process.env.BENCH_PROF ? ['--cpu-prof', '--cpu-prof-dir=' + process.env.BENCH_PROF] : []), path.join(__dirname, '..', 'bin', 'pulsar-emulator.js'), '--dir', dir, '--ready-file', ready, '--token', 'bench'], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (let i = 0; i < 300 && !fs.existsSync(ready); i++) await new Promise((r) => setTimeout(r, 50));
  return { child, info: JSON.parse(fs.readFileSync(ready, 'utf8')) };
}

async function control(info, p, body) {
  const res = await fetch(`${info.controlUrl}${p}`, { method: body ? 'POST' : 'GET', body: body && JSON.stringify(body) });
  return res.json();
}

// Plain-object encoding: skips protobufjs's fromObject on the per-message ACK.
function encodeFast(obj) {
  const cmd = BaseCommand.encode(obj).finish();
  const buf = Buffer.allocUnsafe(8 + cmd.length);
  buf.writeUInt32BE(4 + cmd.length, 0);
  buf.writeUInt32BE(cmd.length, 4);
  buf.set(cmd, 8);
  return buf;
}

function consume(info, topic, sub, total, gate) {
  return new Promise((resolve, reject) => {
    const tcp = net.connect({ port: info.pulsarSslPort, host: '127.0.0.1', noDelay: true });
    const socket = tls.connect({ socket: tcp, servername: 'localhost', ca: fs.readFileSync(info.caFile) });
    let buf = Buffer.alloc(0);
    let received = 0;
    let sinceFlow = 0;
    let start = 0;
    let out = [];
    const send = (obj) => {
      out.push(obj.type === Type.ACK ? encodeFast(obj) : encodeCommand(obj));
      if (out.length === 1) setImmediate(() => { socket.write(Buffer.concat(out)); out = []; });
    };
    socket.on('secureConnect', () => send({ type: Type.CONNECT, connect: { client_version: 'bench', protocol_version: 19, auth_method_name: 'token', auth_data: Buffer.from('bench') } }));
    socket.on('error', reject);
    socket.on('data', (d) => {
      buf = buf.length ? Buffer.concat([buf, d]) : d;
      let pos = 0;
      while (buf.length - pos >= 4) {
        const total4 = buf.readUInt32BE(pos);
        if (buf.length - pos < 4 + total4) break;
        const cmdSize = buf.readUInt32BE(pos + 4);
        const cmd = BaseCommand.decode(buf.subarray(pos + 8, pos + 8 + cmdSize));
        pos += 4 + total4;
        if (cmd.type === Type.CONNECTED) {
          send({ type: Type.SUBSCRIBE, subscribe: { topic, subscription: sub, subType: 1, consumer_id: 1, request_id: 1 } });
        } else if (cmd.type === Type.SUCCESS) {
          gate.then(() => {
            start = process.hrtime.bigint();
            send({ type: Type.FLOW, flow: { consumer_id: 1, messagePermits: QUEUE } });
          });
        } else if (cmd.type === Type.MESSAGE) {
          received++;
          sinceFlow++;
          const id = cmd.message.message_id;
          send({ type: Type.ACK, ack: { consumer_id: 1, ack_type: 0, message_id: [{ ledgerId: id.ledgerId, entryId: id.entryId }] } });
          if (sinceFlow >= QUEUE / 2) {
            send({ type: Type.FLOW, flow: { consumer_id: 1, messagePermits: sinceFlow } });
            sinceFlow = 0;
          }
          if (received === total) {
            const secs = Number(process.hrtime.bigint() - start) / 1e9;
            // Let the last acks reach the emulator before closing.
            setTimeout(() => { socket.destroy(); resolve(secs); }, 300);
          }
        }
      }
      buf = buf.subarray(pos);
    });
  });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pulsar-bench-'));
  const { child, info } = await startProcess(dir);
  const rates = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      const topic = `persistent://bench/ns/t${run}`;
      // Phase 1: the subscription exists (Latest) but has asked for nothing; publish the backlog.
      const gate = {};
      gate.opened = new Promise((r) => (gate.open = r));
      const consumer = consume(info, topic, 'bench', N, gate.opened);
      for (let i = 0; i < 200 && (await control(info, '/consumers')).consumers.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      const p0 = process.hrtime.bigint();
      for (let sent = 0; sent < N; sent += 50000) {
        await control(info, '/publish', { topic, payload: 'x'.repeat(SIZE), count: Math.min(50000, N - sent), quiet: true });
      }
      const publishSecs = Number(process.hrtime.bigint() - p0) / 1e9;
      // Phase 2: the first FLOW starts the clock; it stops at the last message.
      const before = await control(info, '/stats');
      const clientCpu0 = process.cpuUsage();
      gate.open();
      const secs = await consumer;
      const clientCpu = process.cpuUsage(clientCpu0);
      const after = await control(info, '/stats');
      const cpu = (after.cpuUserMs + after.cpuSystemMs - before.cpuUserMs - before.cpuSystemMs) / 1000;
      const acks = await control(info, `/acks?topic=${encodeURIComponent(topic)}&subscription=bench&ids=false`);
      rates.push(N / secs);
      console.log(JSON.stringify({
        run, messages: N, payloadBytes: SIZE,
        publishPerSecond: Math.round(N / publishSecs),
        deliverSeconds: +secs.toFixed(3), deliverPerSecond: Math.round(N / secs),
        emulatorCpuSeconds: +cpu.toFixed(3), perEmulatorCpuSecond: Math.round(N / cpu),
        consumerCpuSeconds: +((clientCpu.user + clientCpu.system) / 1e6).toFixed(3),
        acked: acks.count,
      }));
    }
  } finally {
    child.kill('SIGTERM');
  }
  rates.sort((a, b) => a - b);
  console.log(JSON.stringify({ medianDeliverPerSecond: Math.round(rates[Math.floor(rates.length / 2)]) }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
