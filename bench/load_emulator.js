#!/usr/bin/env node
'use strict';
// The push-service emulator for load runs of several models at once: the
// sandbox's emulator (its control interface unchanged) with, beside it, any
// number of named load generators and a relay in front of its TLS listener
// that can turn into a black hole.
//
//   node bench/load_emulator.js --dir DIR --token T --ready-file F
//
// The ready file holds the emulator's start-up JSON plus loadUrl, the extra
// control interface (JSON over HTTP on loopback):
//   POST /gen/NAME      starts generator NAME (the body as POST /bench/generate; one run per name,
//                       a new one replaces it); several names run at once
//   GET  /gen/NAME      its status
//   POST /gen/NAME/stop stops it
//   POST /relay         {"blackhole": true}: every relayed connection, open or new, is kept open and
//                       nothing is forwarded either way (bytes wait in the sockets' buffers);
//                       {"blackhole": false}: forwarding again, what waited goes on
//   GET  /relay         {blackhole, open, accepted, holes}
// Lookups answer with the relay's port, so the driver's connections all run
// through it; the emulator's own TLS port stays reachable directly.

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { startEmulator } = require('../sandbox/pulsar-emulator/lib/emulator');
const { LoadGenerator } = require('../sandbox/pulsar-emulator/lib/bench');

class Relay {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.blackhole = false;
    this.pairs = new Set();
    this.accepted = 0;
    this.holes = 0;
    this.server = net.createServer({ noDelay: true }, (client) => this.accept(client));
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  accept(client) {
    this.accepted++;
    const upstream = net.connect({ port: this.targetPort, host: '127.0.0.1', noDelay: true });
    const pair = { client, upstream, closing: false };
    this.pairs.add(pair);
    const forward = (from, to) => {
      from.on('data', (d) => {
        if (!to.write(d)) from.pause();
      });
      to.on('drain', () => {
        if (!this.blackhole) from.resume();
      });
    };
    forward(client, upstream);
    forward(upstream, client);
    // An end seen during a black hole reaches the other side only when it heals, as after a partition.
    const end = () => {
      pair.closing = true;
      if (!this.blackhole) this.close(pair);
    };
    for (const s of [client, upstream]) {
      s.on('error', () => {});
      s.on('close', end);
      s.on('end', end);
      if (this.blackhole) s.pause();
    }
  }

  close(pair) {
    if (!this.pairs.delete(pair)) return;
    pair.client.destroy();
    pair.upstream.destroy();
  }

  set(blackhole) {
    if (blackhole === this.blackhole) return;
    this.blackhole = blackhole;
    if (blackhole) this.holes++;
    for (const pair of [...this.pairs]) {
      if (!blackhole && pair.closing) {
        this.close(pair);
        continue;
      }
      for (const s of [pair.client, pair.upstream]) blackhole ? s.pause() : s.resume();
    }
  }

  status() {
    return { blackhole: this.blackhole, open: this.pairs.size, accepted: this.accepted, holes: this.holes };
  }

  closeAll() {
    for (const pair of [...this.pairs]) this.close(pair);
    this.server.close();
  }
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      try {
        resolve(text ? JSON.parse(text) : {});
      } catch {
        reject(Object.assign(new Error('body is not valid JSON'), { status: 400 }));
      }
    });
    req.on('error', reject);
  });
}

async function main() {
  const args = parseArgs({
    options: {
      dir: { type: 'string' },
      token: { type: 'string', multiple: true, default: [] },
      'ready-file': { type: 'string' },
    },
  }).values;
  if (!args.dir || !args['ready-file']) {
    process.stderr.write('usage: load_emulator.js --dir DIR [--token T] --ready-file F\n');
    process.exit(2);
  }
  const emulator = await startEmulator({ dir: path.resolve(args.dir), tokens: args.token });
  const broker = emulator.broker;
  const relay = new Relay(broker.tlsPort);
  broker.tlsPort = await relay.listen();

  const generators = new Map();
  const generator = (name) => {
    if (!generators.has(name)) generators.set(name, new LoadGenerator(broker));
    return generators.get(name);
  };
  const route = async (req, url) => {
    const parts = url.pathname.split('/').filter(Boolean);
    if (parts[0] === 'gen' && parts.length >= 2) {
      const g = generator(decodeURIComponent(parts[1]));
      if (req.method === 'POST' && parts[2] === 'stop') return g.stop();
      if (req.method === 'POST' && parts.length === 2) return g.start(await readJson(req));
      if (req.method === 'GET' && parts.length === 2) return g.status();
    }
    if (parts[0] === 'relay' && parts.length === 1) {
      if (req.method === 'POST') {
        const b = await readJson(req);
        if (typeof b.blackhole !== 'boolean') throw Object.assign(new Error('blackhole is true or false'), { status: 400 });
        relay.set(b.blackhole);
      }
      return relay.status();
    }
    throw Object.assign(new Error(`no route ${req.method} ${url.pathname}`), { status: 404 });
  };
  const control = http.createServer((req, res) => {
    route(req, new URL(req.url, 'http://127.0.0.1'))
      .then((body) => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(body));
      })
      .catch((err) => {
        res.writeHead(err.status || 500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: err.message }));
      });
  });
  await new Promise((resolve) => control.listen(0, '127.0.0.1', resolve));

  const info = { ...emulator.info(), loadUrl: `http://127.0.0.1:${control.address().port}` };
  const tmp = `${args['ready-file']}.tmp`;
  fs.writeFileSync(tmp, `${JSON.stringify(info)}\n`);
  fs.renameSync(tmp, args['ready-file']);
  const stop = () => {
    for (const g of generators.values()) g.stop();
    relay.closeAll();
    control.close();
    emulator.close().then(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  process.stderr.write(`load_emulator: ${err.stack || err}\n`);
  process.exit(1);
});
