'use strict';
// The control interface: JSON over HTTP, bound to loopback only.

const http = require('node:http');
const { LoadGenerator } = require('./bench');

const MAX_BODY = 64 * 1024 * 1024;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      if (size === 0) return resolve({});
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch {
        reject(Object.assign(new Error('body is not valid JSON'), { status: 400 }));
      }
    });
    req.on('error', reject);
  });
}

const bad = (msg) => Object.assign(new Error(msg), { status: 400 });

function decodePayload(m) {
  if (typeof m === 'string') return { payload: Buffer.from(m, 'utf8') };
  if (m === null || typeof m !== 'object') throw bad('a message is a string or an object');
  let payload;
  if (typeof m.payloadBase64 === 'string') payload = Buffer.from(m.payloadBase64, 'base64');
  else if (typeof m.payload === 'string') payload = Buffer.from(m.payload, 'utf8');
  else if (m.payload !== undefined && m.payload !== null) payload = Buffer.from(JSON.stringify(m.payload), 'utf8');
  else throw bad('a message needs payload (text or JSON) or payloadBase64');
  if (m.properties !== undefined && (m.properties === null || typeof m.properties !== 'object' || Array.isArray(m.properties))) {
    throw bad('properties is an object of texts');
  }
  return { payload, properties: m.properties };
}

/** Turns a publish request into the list of messages it describes. */
function messagesOf(body) {
  if (Array.isArray(body.messages)) return body.messages.map(decodePayload);
  const one = decodePayload(body);
  const count = body.count === undefined ? 1 : body.count;
  if (!Number.isInteger(count) || count < 1 || count > 10_000_000) throw bad('count is an integer from 1 to 10000000');
  if (count === 1) return [one];
  const text = one.payload.toString('utf8');
  if (typeof body.payload === 'string' && text.includes('{i}')) {
    return Array.from({ length: count }, (_, i) => ({ payload: Buffer.from(text.replaceAll('{i}', String(i))), properties: one.properties }));
  }
  return Array.from({ length: count }, () => one);
}

function createControlServer(emulator) {
  const broker = emulator.broker;
  const generator = new LoadGenerator(broker);
  emulator.generator = generator;
  const routes = {
    // Generated load for benchmarks (see bench.js).
    'POST /bench/generate': (b) => generator.start(b),
    'GET /bench/generate': () => generator.status(),
    'POST /bench/stop': () => generator.stop(),
    'GET /status': () => emulator.info(),
    'GET /stats': () => {
      const cpu = process.cpuUsage();
      return { ...broker.stats, connectionsOpen: broker.connections.size, cpuUserMs: cpu.user / 1000, cpuSystemMs: cpu.system / 1000 };
    },
    'GET /consumers': () => ({ consumers: broker.consumersView() }),
    'POST /topics': (b) => {
      if (typeof b.topic !== 'string') throw bad('topic is required');
      const full = broker.setPartitions(b.topic, b.partitions === undefined ? 0 : b.partitions);
      return { topic: full, partitions: broker.partitioned.get(full) || 0 };
    },
    'POST /publish': (b) => {
      if (typeof b.topic !== 'string') throw bad('topic is required');
      const batchSize = b.batchSize === undefined ? 0 : b.batchSize;
      if (!Number.isInteger(batchSize) || batchSize < 0) throw bad('batchSize is a non-negative integer');
      const compression = (b.compression || 'NONE').toUpperCase();
      const chunkSize = b.chunkSize === undefined ? 0 : b.chunkSize;
      if (!Number.isInteger(chunkSize) || chunkSize < 0) throw bad('chunkSize is a non-negative integer');
      const ids = broker.publish(b.topic, messagesOf(b), {
        batchSize,
        compression,
        partition: b.partition,
        withIds: !b.quiet,
        chunkSize,
        interleaveChunks: Boolean(b.interleaveChunks),
        corrupt: Boolean(b.corrupt),
        encrypted: Boolean(b.encrypted),
      });
      const res = { count: b.quiet ? ids : ids.length };
      if (!b.quiet) res.messageIds = ids;
      return res;
    },
    'GET /acks': (b, q) => {
      if (!q.get('topic') || !q.get('subscription')) throw bad('topic and subscription are required');
      return broker.acksView(q.get('topic'), q.get('subscription'), q.get('ids') !== 'false');
    },
    'GET /faults': () => ({ ...broker.faults }),
    'POST /faults': (b) => {
      const f = broker.faults;
      const result = {};
      for (const k of ['lookupDelayMs', 'refuseLookups', 'redirectLookups', 'refuseSubscribes', 'stallConnects']) {
        if (b[k] === undefined) continue;
        if (!Number.isInteger(b[k]) || b[k] < -1) throw bad(`${k} is an integer (-1 = always)`);
        f[k] = b[k];
      }
      if (b.answerPings !== undefined) f.answerPings = Boolean(b.answerPings);
      if (b.down !== undefined) {
        f.down = Boolean(b.down);
        if (f.down) result.droppedConnections = broker.dropConnections();
      }
      if (b.protocolVersion !== undefined) {
        if (!Number.isInteger(b.protocolVersion) || b.protocolVersion < 1) throw bad('protocolVersion is a positive integer');
        f.protocolVersion = b.protocolVersion;
      }
      if (b.maxMessageSize !== undefined) {
        if (b.maxMessageSize !== null && (!Number.isInteger(b.maxMessageSize) || b.maxMessageSize < 1)) {
          throw bad('maxMessageSize is a positive integer or null');
        }
        f.maxMessageSize = b.maxMessageSize;
      }
      if (b.lookupOutage !== undefined) {
        const o = b.lookupOutage || {};
        const errors = ['ServiceNotReady', 'TooManyRequests', 'none'];
        if (!Number.isInteger(o.ms) || o.ms < 0) throw bad('lookupOutage.ms is a non-negative integer');
        if (o.error !== undefined && !errors.includes(o.error)) throw bad(`lookupOutage.error is one of ${errors.join(', ')}`);
        f.lookupOutageUntil = Date.now() + o.ms;
        f.lookupOutageError = o.error || 'ServiceNotReady';
      }
      if (b.acceptTokens !== undefined) {
        if (!Array.isArray(b.acceptTokens) || !b.acceptTokens.every((x) => typeof x === 'string' && x)) throw bad('acceptTokens is a list of texts');
        for (const tok of b.acceptTokens) broker.tokens.add(tok);
      }
      if (b.expireTokens !== undefined) {
        if (!Array.isArray(b.expireTokens) || !b.expireTokens.every((x) => typeof x === 'string')) throw bad('expireTokens is a list of texts');
        result.expiredConnections = broker.expireTokens(b.expireTokens);
      }
      if (b.closeConsumers) result.closedConsumers = broker.closeConsumers(typeof b.closeConsumers === 'object' ? b.closeConsumers : {});
      if (b.authChallenge) result.challengedConnections = broker.challengeAll();
      if (b.dropConnections) result.droppedConnections = broker.dropConnections();
      return { ...result, faults: { ...f } };
    },
    'POST /reset': () => {
      generator.stop();
      broker.reset();
      return { ok: true };
    },
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const route = routes[`${req.method} ${url.pathname}`];
    const reply = (status, obj) => {
      const body = JSON.stringify(obj);
      res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
      res.end(body);
    };
    if (!route) return reply(404, { error: `no route ${req.method} ${url.pathname}` });
    try {
      const body = req.method === 'POST' ? await readBody(req) : {};
      if (body === null || typeof body !== 'object' || Array.isArray(body)) throw bad('body is a JSON object');
      reply(200, route(body, url.searchParams));
    } catch (err) {
      reply(err.status || 400, { error: err.message });
    }
  });
  return server;
}

module.exports = { createControlServer };
