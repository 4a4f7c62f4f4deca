'use strict';
// The emulated Pulsar service: topics, shared subscriptions, dispatch under
// permits, acknowledgements, redelivery and the fault switches the tests use.

const { EventEmitter } = require('node:events');
const frame = require('./frame');
const { Long, Type, ServerError, SubType, LookupType, AckType, MessageMetadata, SingleMessageMetadata } = require('./proto');
const { CODECS, compress } = require('./compression');

const NO_REQUEST = Long.MAX_UNSIGNED_VALUE; // request_id of errors that answer no request
const SERVER_VERSION = 'tarvex-pulsar-emulator/1';
const PROTOCOL_VERSION = 19;
const MAX_MESSAGE_SIZE = frame.MAX_FRAME_SIZE;
// Acknowledgement receipts (ACK_RESPONSE) exist from this protocol version on.
const ACK_RECEIPT_VERSION = 17;
// Above this much unsent data on a socket, dispatch to its consumers pauses until it drains.
const HIGH_WATER = 4 * 1024 * 1024;

// uint64 fields arrive as protobufjs Longs; ids used here stay far below 2^53.
const num = (v) => (v === undefined || v === null ? 0 : typeof v === 'number' ? v : v.toNumber());
const key = (v) => (v === undefined || v === null ? '' : typeof v === 'number' ? String(v) : v.high === 0 ? String(v.low >>> 0) : v.toString());
const has = (o, f) => Object.prototype.hasOwnProperty.call(o, f);

/** Full topic name for a short one: "a/b/c" means "persistent://a/b/c"; a bare name lives in public/default. */
function normalizeTopic(name) {
  if (typeof name !== 'string' || name.length === 0) return null;
  const m = /^(persistent|non-persistent):\/\/([^/]+)\/([^/]+)\/(.+)$/.exec(name);
  if (m) return name;
  if (name.includes('://')) return null;
  const parts = name.split('/');
  if (parts.length === 3 && parts.every((p) => p.length > 0)) return `persistent://${name}`;
  if (parts.length === 1) return `persistent://public/default/${name}`;
  return null;
}

function partitionOf(topic) {
  const m = /^(.*)-partition-(\d+)$/.exec(topic);
  return m ? { base: m[1], index: Number(m[2]) } : null;
}

class Consumer {
  constructor(conn, sub, id, name, subType) {
    this.conn = conn;
    this.sub = sub;
    this.id = id; // protobufjs Long as received
    this.idKey = key(id);
    this.idVarint = frame.varintBytes(id);
    this.name = name;
    this.subType = subType;
    this.permits = 0;
    this.unacked = new Map(); // entryId -> delivery state
    this.delivered = 0;
    this.closed = false;
  }
}

class Subscription {
  constructor(topic, name, subType, durable = true) {
    this.topic = topic;
    this.name = name;
    this.subType = subType;
    // A non-durable subscription goes away with its last consumer.
    this.durable = durable;
    this.consumers = [];
    this.rr = 0;
    this.pending = []; // delivery states not yet sent, in publish order
    this.pendingHead = 0;
    this.redeliver = []; // states taken back from departed consumers, sent first
    this.states = new Map(); // entryId -> state, for every entry not yet fully acked
    this.ackedIds = []; // "ledger:entry:batchIndex" of every acked message, in ack order
    this.ackedUnlisted = 0; // acked messages not in ackedIds (broker.keepAckIds off)
    this.ackedEntries = 0;
    this.duplicateAcks = 0;
    this.unknownAcks = 0;
    this.ignoredCumulativeAcks = 0;
    this.redelivered = 0;
  }

  /** Messages waiting for a consumer or for permits (entries acked meanwhile are skipped). */
  backlog() {
    let n = 0;
    for (let i = this.pendingHead; i < this.pending.length; i++) if (!this.pending[i].acked) n += this.pending[i].entry.numMessages;
    for (const s of this.redeliver) if (!s.acked) n += s.entry.numMessages;
    return n;
  }

  nextState() {
    while (this.redeliver.length > 0) {
      const s = this.redeliver.shift();
      if (!s.acked) return s;
    }
    while (this.pendingHead < this.pending.length) {
      const s = this.pending[this.pendingHead];
      this.pending[this.pendingHead++] = undefined;
      if (this.pendingHead > 4096 && this.pendingHead * 2 > this.pending.length) {
        this.pending = this.pending.slice(this.pendingHead);
        this.pendingHead = 0;
      }
      if (!s.acked) return s;
    }
    return null;
  }

  hasWork() {
    return this.redeliver.length > 0 || this.pendingHead < this.pending.length;
  }
}

class Topic {
  constructor(name, ledgerId) {
    this.name = name;
    this.ledgerId = ledgerId;
    this.nextEntryId = 0;
    this.sequenceId = 0;
    this.subscriptions = new Map();
    this.published = 0;
    // Entries stored while the topic had no subscription (a partition just
    // added, say): a new subscription that starts at Earliest receives them.
    this.retained = [];
    this.retainedBytes = 0;
  }
}

const MAX_RETAINED_BYTES = 64 * 1024 * 1024;

class Connection {
  constructor(broker, socket, tls) {
    this.broker = broker;
    this.socket = socket;
    this.tls = tls;
    this.id = ++broker.connectionSeq;
    this.remote = `${socket.remoteAddress}:${socket.remotePort}`;
    this.parser = new frame.FrameParser();
    this.connected = false;
    this.closed = false;
    this.out = [];
    this.outBytes = 0;
    this.flushScheduled = false;
    this.consumers = new Map();
    this.producers = new Map();
    this.receivedSincePing = true;
    this.authChallengeTimer = null;
    this.clientVersion = '';
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('drain', () => this.onDrain());
    socket.on('error', () => {});
    socket.on('close', () => this.onClose());
  }

  send(buf) {
    if (this.closed) return;
    this.out.push(buf);
    this.outBytes += buf.length;
    if (!this.flushScheduled) {
      this.flushScheduled = true;
      setImmediate(() => this.flush());
    }
  }

  /** Many frames go out as one socket write: far fewer TLS records and syscalls. */
  flush() {
    this.flushScheduled = false;
    if (this.closed || this.out.length === 0) return;
    const data = this.out.length === 1 ? this.out[0] : Buffer.concat(this.out, this.outBytes);
    this.out = [];
    this.outBytes = 0;
    this.broker.stats.bytesOut += data.length;
    this.socket.write(data);
  }

  congested() {
    return this.socket.writableLength + this.outBytes > HIGH_WATER;
  }

  command(obj) {
    this.send(frame.encodeCommand(obj));
  }

  error(requestId, error, message) {
    this.command({ type: Type.ERROR, error: { request_id: requestId, error: ServerError[error], message } });
  }

  /** Sends what is queued, then closes. */
  end() {
    if (this.closed) return;
    this.flush();
    this.socket.end();
    setTimeout(() => this.socket.destroy(), 1000).unref();
  }

  destroy() {
    this.socket.destroy();
  }

  onDrain() {
    const subs = new Set();
    for (const c of this.consumers.values()) subs.add(c.sub);
    for (const s of subs) this.broker.dispatch(s);
  }

  onData(chunk) {
    this.broker.stats.bytesIn += chunk.length;
    this.receivedSincePing = true;
    let frames;
    try {
      frames = this.parser.push(chunk);
    } catch (err) {
      this.broker.log(`connection ${this.id}: bad frame (${err.message}); closing`);
      this.destroy();
      return;
    }
    for (const f of frames) {
      if (this.closed) return;
      try {
        this.broker.handle(this, f);
      } catch (err) {
        this.broker.log(`connection ${this.id}: ${err.stack || err}; closing`);
        this.destroy();
        return;
      }
    }
  }

  onClose() {
    if (this.closed) return;
    this.closed = true;
    this.out = [];
    clearTimeout(this.authChallengeTimer);
    this.broker.connections.delete(this);
    for (const c of this.consumers.values()) this.broker.removeConsumer(c);
    this.consumers.clear();
    this.producers.clear();
    this.broker.emit('connectionClosed', this);
  }
}

const defaultFaults = () => ({
  lookupDelayMs: 0,
  refuseLookups: 0, // n > 0: the next n lookups fail; -1: every lookup fails
  redirectLookups: 0, // the next n non-authoritative lookups answer Redirect
  refuseSubscribes: 0, // n > 0: the next n subscribes fail; -1: every subscribe fails
  answerPings: true,
  stallConnects: 0, // the next n CONNECTs (-1: all) get no answer, as from a hung broker
  protocolVersion: PROTOCOL_VERSION, // the highest version negotiated with new connections
  maxMessageSize: MAX_MESSAGE_SIZE, // advertised in CONNECTED; null leaves the field out
  lookupOutageUntil: 0, // until then (ms since the epoch) lookups and partition metadata fail
  lookupOutageError: 'ServiceNotReady', // ... with this error, or 'none': no answer at all
  down: false, // the service is away: every connection is reset as soon as it is made
});

class Broker extends EventEmitter {
  /**
   * tokens: accepted tokens (none means no authentication is asked for);
   * keepAliveMs: interval of the broker's own PING and silence check (0 = off);
   * advertisedHost: host name put into lookup answers.
   */
  constructor({ tokens = [], keepAliveMs = 30000, advertisedHost = 'localhost', authChallengeTimeoutMs = 10000, log } = {}) {
    super();
    this.tokens = new Set(tokens);
    // Fixed at start: expiring every token must not switch authentication off.
    this.authRequired = this.tokens.size > 0;
    this.keepAliveMs = keepAliveMs;
    this.advertisedHost = advertisedHost;
    this.authChallengeTimeoutMs = authChallengeTimeoutMs;
    this.logger = log || (() => {});
    this.plainPort = 0;
    this.tlsPort = 0;
    this.connectionSeq = 0;
    this.ledgerSeq = 100;
    this.connections = new Set();
    this.keepAliveTimer = null;
    // Every acked message id is kept for /acks; a long generated load turns
    // this off (see bench.js) and only counts them.
    this.keepAckIds = true;
    this.reset();
    if (keepAliveMs > 0) this.startKeepAlive();
  }

  log(line) {
    this.logger(line);
  }

  reset() {
    for (const c of [...(this.connections || [])]) c.destroy();
    this.partitioned = new Map();
    this.topics = new Map();
    this.faults = defaultFaults();
    this.stats = {
      connections: 0,
      authFailures: 0,
      pingsReceived: 0,
      pongsSent: 0,
      pingsSent: 0,
      pongsReceived: 0,
      keepAliveCloses: 0,
      lookups: 0,
      lookupsAuthoritative: 0,
      lookupRedirects: 0,
      lookupFailures: 0,
      partitionedMetadataRequests: 0,
      subscribes: 0,
      subscribesRefused: 0,
      flows: 0,
      permitsGranted: 0,
      messagesDispatched: 0,
      entriesDispatched: 0,
      redeliveries: 0,
      acks: 0,
      ackResponses: 0,
      authChallengesSent: 0,
      authResponsesOk: 0,
      authResponsesBad: 0,
      brokerClosedConsumers: 0,
      droppedConnections: 0,
      stalledConnects: 0,
      outageAnswers: 0,
      outageSilences: 0,
      acksWithUnsupportedReceipt: 0,
      tokenExpiryCloses: 0,
      bytesIn: 0,
      bytesOut: 0,
    };
  }

  get serviceUrl() {
    return `pulsar://${this.advertisedHost}:${this.plainPort}`;
  }

  get serviceUrlTls() {
    return `pulsar+ssl://${this.advertisedHost}:${this.tlsPort}`;
  }

  attach(socket, tls) {
    if (this.faults.down) {
      this.stats.refusedWhileDown = (this.stats.refusedWhileDown || 0) + 1;
      socket.destroy();
      return null;
    }
    const conn = new Connection(this, socket, tls);
    this.connections.add(conn);
    this.stats.connections++;
    return conn;
  }

  startKeepAlive() {
    this.keepAliveTimer = setInterval(() => this.keepAlive(), this.keepAliveMs);
    this.keepAliveTimer.unref();
  }

  /** A connection silent since our last PING is dead; otherwise ping it again. */
  keepAlive() {
    for (const conn of [...this.connections]) {
      if (!conn.receivedSincePing) {
        this.stats.keepAliveCloses++;
        this.log(`connection ${conn.id}: silent for a keep-alive interval; closing`);
        conn.destroy();
        continue;
      }
      if (!conn.connected) continue;
      conn.receivedSincePing = false;
      this.stats.pingsSent++;
      conn.command({ type: Type.PING, ping: {} });
    }
  }

  close() {
    clearInterval(this.keepAliveTimer);
    for (const c of [...this.connections]) c.destroy();
  }

  // ---- topics -------------------------------------------------------------

  topic(name) {
    let t = this.topics.get(name);
    if (!t) {
      t = new Topic(name, ++this.ledgerSeq);
      this.topics.set(name, t);
    }
    return t;
  }

  setPartitions(name, partitions) {
    const full = normalizeTopic(name);
    if (!full) throw new Error(`invalid topic name "${name}"`);
    if (!Number.isInteger(partitions) || partitions < 0) throw new Error('partitions must be a non-negative integer');
    if (partitions === 0) this.partitioned.delete(full);
    else this.partitioned.set(full, partitions);
    return full;
  }

  /** The stored topics a (possibly partitioned) topic name stands for. */
  expand(full) {
    const n = this.partitioned.get(full);
    if (!n) return [full];
    return Array.from({ length: n }, (_, i) => `${full}-partition-${i}`);
  }

  /**
   * Stores messages on a topic as entries and offers them to every subscription.
   * messages: [{payload: Buffer, properties: {k: v}}]; opts: batchSize (0 = one
   * plain entry per message), compression, partition. Returns per-message ids
   * (or only their number when withIds is false).
   */
  publish(name, messages, { batchSize = 0, compression = 'NONE', partition, withIds = true, chunkSize = 0, interleaveChunks = false, corrupt = false, encrypted = false } = {}) {
    const full = normalizeTopic(name);
    if (!full) throw new Error(`invalid topic name "${name}"`);
    if (!(compression in CODECS)) throw new Error(`unknown compression "${compression}"`);
    const targets = this.expand(full);
    if (partition !== undefined && partition !== null) {
      if (!this.partitioned.has(full)) throw new Error(`topic ${full} is not partitioned`);
      if (!(partition >= 0 && partition < targets.length)) throw new Error(`no partition ${partition}`);
    }
    if (chunkSize > 0) {
      if (batchSize > 0) throw new Error('chunked messages are never batched');
      return this.publishChunked(targets, partition, messages, { chunkSize, compression, interleaveChunks, withIds });
    }
    const size = batchSize > 0 ? batchSize : 1;
    const ids = [];
    let rr = 0;
    for (let i = 0; i < messages.length; i += size) {
      const group = messages.slice(i, i + size);
      const target = partition !== undefined && partition !== null ? targets[partition] : targets[rr++ % targets.length];
      const t = this.topic(target);
      const entry = this.buildEntry(t, group, batchSize > 0, compression, { corrupt, encrypted });
      this.storeEntry(t, entry);
      if (!withIds) continue;
      for (let b = 0; b < group.length; b++) {
        ids.push({ topic: t.name, ledgerId: t.ledgerId, entryId: entry.entryId, batchIndex: entry.batch ? b : -1 });
      }
    }
    return withIds ? ids : messages.length;
  }

  /**
   * Splits each (compressed) message into chunks of chunkSize bytes, one entry
   * each, as a chunking producer does; interleaved, the chunks of the messages
   * alternate. Returns the ids of the last chunks (the message ids).
   */
  publishChunked(targets, partition, messages, { chunkSize, compression, interleaveChunks, withIds }) {
    const t = this.topic(targets[partition !== undefined && partition !== null ? partition : 0]);
    const plans = messages.map((m) => {
      const seq = t.sequenceId++;
      const body = compression === 'NONE' ? m.payload : compress(compression, m.payload);
      const n = Math.max(1, Math.ceil(body.length / chunkSize));
      const md = { producer_name: 'emulator-control', sequence_id: seq, publish_time: Date.now(), properties: toKeyValues(m.properties) };
      if (compression !== 'NONE') {
        md.compression = CODECS[compression];
        md.uncompressed_size = m.payload.length;
      }
      md.uuid = `emulator-control-${t.ledgerId}-${seq}`;
      md.num_chunks_from_msg = n;
      md.total_chunk_msg_size = body.length;
      const chunks = [];
      for (let c = 0; c < n; c++) chunks.push({ md: { ...md, chunk_id: c }, payload: body.subarray(c * chunkSize, (c + 1) * chunkSize) });
      return chunks;
    });
    const order = [];
    if (interleaveChunks) {
      const longest = Math.max(...plans.map((p) => p.length));
      for (let c = 0; c < longest; c++) for (const p of plans) if (c < p.length) order.push(p[c]);
    } else {
      for (const p of plans) order.push(...p);
    }
    const ids = [];
    for (const ch of order) {
      const entry = {
        entryId: t.nextEntryId++,
        ledgerId: t.ledgerId,
        numMessages: 1,
        batch: false,
        hp: frame.buildHeadersAndPayload(MessageMetadata.encode(ch.md).finish(), ch.payload),
      };
      this.storeEntry(t, entry);
      if (withIds && ch.md.chunk_id === ch.md.num_chunks_from_msg - 1) {
        ids.push({ topic: t.name, ledgerId: t.ledgerId, entryId: entry.entryId, batchIndex: -1, chunks: ch.md.num_chunks_from_msg });
      }
    }
    return withIds ? ids : messages.length;
  }

  buildEntry(t, group, batch, compression, { corrupt = false, encrypted = false } = {}) {
    const seq = t.sequenceId;
    t.sequenceId += group.length;
    const md = {
      producer_name: 'emulator-control',
      sequence_id: seq,
      publish_time: Date.now(),
    };
    let payload;
    if (batch) {
      const parts = [];
      group.forEach((m, i) => {
        const smm = SingleMessageMetadata.encode({
          properties: toKeyValues(m.properties),
          payload_size: m.payload.length,
          sequence_id: seq + i,
        }).finish();
        const len = Buffer.allocUnsafe(4);
        len.writeUInt32BE(smm.length);
        parts.push(len, smm, m.payload);
      });
      payload = Buffer.concat(parts);
      md.num_messages_in_batch = group.length;
    } else {
      payload = group[0].payload;
      md.properties = toKeyValues(group[0].properties);
    }
    if (compression !== 'NONE') {
      md.compression = CODECS[compression];
      md.uncompressed_size = payload.length;
      payload = compress(compression, payload);
    }
    // Entries a consumer cannot use, though the broker charges their permits:
    // a batch whose body does not decode, a message encrypted for someone else.
    if (corrupt) payload = Buffer.alloc(Math.max(payload.length, 8), 0xff);
    if (encrypted) md.encryption_keys = [{ key: 'emulator-key', value: Buffer.from('not-a-real-key') }];
    const metadataBuf = MessageMetadata.encode(md).finish();
    return {
      entryId: t.nextEntryId++,
      ledgerId: t.ledgerId,
      numMessages: group.length,
      batch,
      hp: frame.buildHeadersAndPayload(metadataBuf, payload),
    };
  }

  storeEntry(t, entry) {
    t.published += entry.numMessages;
    if (t.subscriptions.size === 0) {
      t.retained.push(entry);
      t.retainedBytes += entry.hp.length;
      while (t.retainedBytes > MAX_RETAINED_BYTES) t.retainedBytes -= t.retained.shift().hp.length;
    }
    for (const sub of t.subscriptions.values()) {
      const state = { entry, redeliveryCount: 0, consumer: null, acked: false, ackedIdx: null };
      sub.states.set(entry.entryId, state);
      sub.pending.push(state);
      this.dispatch(sub);
    }
  }

  // ---- dispatch -----------------------------------------------------------

  /**
   * Hands entries to consumers with permits, one entry each in turn. Permits
   * count messages; a batch may take a consumer's permits below zero.
   */
  dispatch(sub) {
    const cs = sub.consumers;
    while (sub.hasWork() && cs.length > 0) {
      let chosen = null;
      for (let k = 0; k < cs.length; k++) {
        const c = cs[(sub.rr + k) % cs.length];
        if (c.permits > 0 && !c.conn.congested()) {
          chosen = c;
          sub.rr = (sub.rr + k + 1) % cs.length;
          break;
        }
      }
      if (!chosen) return;
      const state = sub.nextState();
      if (!state) return;
      this.deliver(chosen, state);
    }
  }

  deliver(consumer, state) {
    const e = state.entry;
    state.consumer = consumer;
    consumer.unacked.set(e.entryId, state);
    consumer.permits -= e.numMessages;
    consumer.delivered += e.numMessages;
    this.stats.entriesDispatched++;
    this.stats.messagesDispatched += e.numMessages;
    if (state.redeliveryCount > 0) this.stats.redeliveries++;
    consumer.conn.send(frame.encodeMessageFrame(consumer.idVarint, e.ledgerId, e.entryId, state.redeliveryCount, e.hp));
  }

  /** Takes a consumer out of its subscription; its unacked entries go to the others (or the next one). */
  removeConsumer(consumer) {
    if (consumer.closed) return;
    consumer.closed = true;
    const sub = consumer.sub;
    const i = sub.consumers.indexOf(consumer);
    if (i >= 0) sub.consumers.splice(i, 1);
    if (sub.rr >= sub.consumers.length) sub.rr = 0;
    if (!sub.durable && sub.consumers.length === 0) {
      // Nothing is kept for it: its messages are neither redelivered nor stored.
      if (sub.topic.subscriptions.get(sub.name) === sub) sub.topic.subscriptions.delete(sub.name);
      consumer.unacked.clear();
      this.emit('consumerRemoved', consumer);
      return;
    }
    this.takeBack(consumer, [...consumer.unacked.values()]);
    this.dispatch(sub);
    this.emit('consumerRemoved', consumer);
  }

  takeBack(consumer, states) {
    const sub = consumer.sub;
    for (const s of states) {
      consumer.unacked.delete(s.entry.entryId);
      if (s.acked) continue;
      s.consumer = null;
      s.redeliveryCount++;
      sub.redelivered += s.entry.numMessages;
      sub.redeliver.push(s);
    }
    sub.redeliver.sort((a, b) => a.entry.entryId - b.entry.entryId);
  }

  // ---- acknowledgements ---------------------------------------------------

  ack(consumer, msgId) {
    const sub = consumer.sub;
    const entryId = num(msgId.entryId);
    const ledgerId = num(msgId.ledgerId);
    const state = ledgerId === sub.topic.ledgerId ? sub.states.get(entryId) : undefined;
    if (!state) {
      if (ledgerId === sub.topic.ledgerId && entryId < sub.topic.nextEntryId) sub.duplicateAcks++;
      else sub.unknownAcks++;
      return;
    }
    const e = state.entry;
    const ackSet = msgId.ack_set || [];
    if (e.batch && ackSet.length > 0) {
      // Batch-index ack: set bits are the messages still unacknowledged.
      state.ackedIdx = state.ackedIdx || new Set();
      for (let b = 0; b < e.numMessages; b++) {
        const word = ackSet[b >> 6];
        const bit = word === undefined ? 0 : Number((BigInt(word.toString()) >> BigInt(b & 63)) & 1n);
        if (!bit && !state.ackedIdx.has(b)) {
          state.ackedIdx.add(b);
          if (this.keepAckIds) sub.ackedIds.push(`${e.ledgerId}:${e.entryId}:${b}`);
          else sub.ackedUnlisted++;
        }
      }
      if (state.ackedIdx.size < e.numMessages) return;
    } else {
      for (let b = 0; b < e.numMessages; b++) {
        if (state.ackedIdx && state.ackedIdx.has(b)) continue;
        if (this.keepAckIds) sub.ackedIds.push(`${e.ledgerId}:${e.entryId}:${e.batch ? b : -1}`);
        else sub.ackedUnlisted++;
      }
    }
    state.acked = true;
    sub.ackedEntries++;
    sub.states.delete(entryId);
    if (state.consumer) state.consumer.unacked.delete(entryId);
  }

  // ---- protocol -----------------------------------------------------------

  handle(conn, { command, hp }) {
    const type = command.type;
    if (conn.stalled) return;
    if (!conn.connected && type !== Type.CONNECT) {
      this.log(`connection ${conn.id}: ${type} before CONNECT; closing`);
      conn.destroy();
      return;
    }
    switch (type) {
      case Type.CONNECT:
        return this.onConnect(conn, command.connect);
      case Type.PING:
        this.stats.pingsReceived++;
        if (this.faults.answerPings) {
          this.stats.pongsSent++;
          conn.command({ type: Type.PONG, pong: {} });
        }
        return;
      case Type.PONG:
        this.stats.pongsReceived++;
        return;
      case Type.AUTH_RESPONSE:
        return this.onAuthResponse(conn, command.authResponse);
      case Type.PARTITIONED_METADATA:
        return this.onPartitionedMetadata(conn, command.partitionMetadata);
      case Type.LOOKUP:
        return this.onLookup(conn, command.lookupTopic);
      case Type.SUBSCRIBE:
        return this.onSubscribe(conn, command.subscribe);
      case Type.FLOW:
        return this.onFlow(conn, command.flow);
      case Type.ACK:
        return this.onAck(conn, command.ack);
      case Type.REDELIVER_UNACKNOWLEDGED_MESSAGES:
        return this.onRedeliver(conn, command.redeliverUnacknowledgedMessages);
      case Type.CLOSE_CONSUMER:
        return this.onCloseConsumer(conn, command.close_consumer);
      case Type.UNSUBSCRIBE:
        return this.onUnsubscribe(conn, command.unsubscribe);
      case Type.PRODUCER:
        return this.onProducer(conn, command.producer);
      case Type.SEND:
        return this.onSend(conn, command.send, hp);
      case Type.CLOSE_PRODUCER: {
        conn.producers.delete(key(command.close_producer.producer_id));
        conn.command({ type: Type.SUCCESS, success: { request_id: command.close_producer.request_id } });
        return;
      }
      default:
        this.log(`connection ${conn.id}: ignoring command type ${type}`);
    }
  }

  tokenAccepted(method, data) {
    if (!this.authRequired) return true;
    if (method !== 'token' || !data) return false;
    return this.tokens.has(Buffer.from(data).toString('utf8'));
  }

  onConnect(conn, c) {
    if (conn.connected) {
      conn.destroy();
      return;
    }
    if (conn.stalled) return;
    if (this.faults.stallConnects !== 0) {
      if (this.faults.stallConnects > 0) this.faults.stallConnects--;
      conn.stalled = true;
      this.stats.stalledConnects++;
      return;
    }
    conn.clientVersion = c.client_version;
    if (!this.tokenAccepted(c.auth_method_name, c.auth_data)) {
      this.stats.authFailures++;
      this.log(`connection ${conn.id}: authentication failed`);
      conn.error(NO_REQUEST, 'AuthenticationError', 'Unable to authenticate: token not accepted');
      conn.end();
      return;
    }
    conn.connected = true;
    conn.token = c.auth_data ? Buffer.from(c.auth_data).toString('utf8') : null;
    conn.protocolVersion = Math.min(num(c.protocol_version), this.faults.protocolVersion);
    const connected = {
      server_version: SERVER_VERSION,
      protocol_version: conn.protocolVersion,
      feature_flags: { supports_auth_refresh: true },
    };
    if (this.faults.maxMessageSize !== null) connected.max_message_size = this.faults.maxMessageSize;
    conn.command({ type: Type.CONNECTED, connected });
    this.emit('connected', conn);
  }

  /** Asks every connected client to prove its credentials again, as brokers do when a token may have expired. */
  challengeAll() {
    let n = 0;
    for (const conn of this.connections) {
      if (!conn.connected) continue;
      n++;
      this.stats.authChallengesSent++;
      conn.command({
        type: Type.AUTH_CHALLENGE,
        authChallenge: {
          server_version: SERVER_VERSION,
          challenge: { auth_method_name: 'token', auth_data: Buffer.from('PulsarAuthRefresh') },
          protocol_version: conn.protocolVersion,
        },
      });
      clearTimeout(conn.authChallengeTimer);
      conn.authChallengeTimer = setTimeout(() => {
        this.log(`connection ${conn.id}: no answer to the auth challenge; closing`);
        conn.destroy();
      }, this.authChallengeTimeoutMs);
      conn.authChallengeTimer.unref();
    }
    return n;
  }

  onAuthResponse(conn, r) {
    clearTimeout(conn.authChallengeTimer);
    const resp = (r && r.response) || {};
    if (this.tokenAccepted(resp.auth_method_name, resp.auth_data)) {
      this.stats.authResponsesOk++;
      conn.token = Buffer.from(resp.auth_data).toString('utf8');
      return;
    }
    this.stats.authResponsesBad++;
    conn.error(NO_REQUEST, 'AuthenticationError', 'Unable to refresh authentication: token not accepted');
    conn.end();
  }

  /**
   * During a lookup outage, answers a lookup or partition-metadata request with
   * the outage's error (or not at all) and returns true.
   */
  outage(conn, type, field, requestId) {
    const f = this.faults;
    if (Date.now() >= f.lookupOutageUntil) return false;
    if (f.lookupOutageError === 'none') {
      this.stats.outageSilences++;
      return true;
    }
    this.stats.outageAnswers++;
    conn.command({
      type,
      [field]: { request_id: requestId, response: 1, error: ServerError[f.lookupOutageError], message: `${f.lookupOutageError} (fault injected)` },
    });
    return true;
  }

  onPartitionedMetadata(conn, r) {
    this.stats.partitionedMetadataRequests++;
    if (this.outage(conn, Type.PARTITIONED_METADATA_RESPONSE, 'partitionMetadataResponse', r.request_id)) return;
    const full = normalizeTopic(r.topic);
    if (!full) {
      conn.command({
        type: Type.PARTITIONED_METADATA_RESPONSE,
        partitionMetadataResponse: { request_id: r.request_id, response: 1, error: ServerError.InvalidTopicName, message: `invalid topic name ${r.topic}` },
      });
      return;
    }
    conn.command({
      type: Type.PARTITIONED_METADATA_RESPONSE,
      partitionMetadataResponse: { request_id: r.request_id, partitions: this.partitioned.get(full) || 0, response: 0 },
    });
  }

  onLookup(conn, r) {
    this.stats.lookups++;
    if (r.authoritative) this.stats.lookupsAuthoritative++;
    if (this.outage(conn, Type.LOOKUP_RESPONSE, 'lookupTopicResponse', r.request_id)) return;
    const answer = () => {
      if (conn.closed) return;
      const f = this.faults;
      const full = normalizeTopic(r.topic);
      if (!full || f.refuseLookups !== 0) {
        if (f.refuseLookups > 0) f.refuseLookups--;
        this.stats.lookupFailures++;
        conn.command({
          type: Type.LOOKUP_RESPONSE,
          lookupTopicResponse: {
            request_id: r.request_id,
            response: LookupType.Failed,
            error: full ? ServerError.ServiceNotReady : ServerError.InvalidTopicName,
            message: full ? 'lookup refused (fault injected)' : `invalid topic name ${r.topic}`,
          },
        });
        return;
      }
      if (f.redirectLookups > 0 && !r.authoritative) {
        f.redirectLookups--;
        this.stats.lookupRedirects++;
        conn.command({
          type: Type.LOOKUP_RESPONSE,
          lookupTopicResponse: {
            request_id: r.request_id,
            response: LookupType.Redirect,
            brokerServiceUrl: this.serviceUrl,
            brokerServiceUrlTls: this.serviceUrlTls,
            authoritative: true,
          },
        });
        return;
      }
      conn.command({
        type: Type.LOOKUP_RESPONSE,
        lookupTopicResponse: {
          request_id: r.request_id,
          response: LookupType.Connect,
          brokerServiceUrl: this.serviceUrl,
          brokerServiceUrlTls: this.serviceUrlTls,
          authoritative: true,
          proxy_through_service_url: false,
        },
      });
    };
    if (this.faults.lookupDelayMs < 0) return; // never answered: the client's operation time-out must act
    if (this.faults.lookupDelayMs > 0) setTimeout(answer, this.faults.lookupDelayMs);
    else answer();
  }

  onSubscribe(conn, s) {
    this.stats.subscribes++;
    const f = this.faults;
    if (f.refuseSubscribes !== 0) {
      if (f.refuseSubscribes > 0) f.refuseSubscribes--;
      this.stats.subscribesRefused++;
      conn.error(s.request_id, 'ServiceNotReady', 'subscribe refused (fault injected)');
      return;
    }
    const full = normalizeTopic(s.topic);
    if (!full) {
      conn.error(s.request_id, 'InvalidTopicName', `invalid topic name ${s.topic}`);
      return;
    }
    if (this.partitioned.has(full)) {
      conn.error(s.request_id, 'MetadataError', `${full} is partitioned: subscribe to its partitions`);
      return;
    }
    const part = partitionOf(full);
    if (part && this.partitioned.has(part.base) && part.index >= this.partitioned.get(part.base)) {
      conn.error(s.request_id, 'TopicNotFound', `${full} does not exist`);
      return;
    }
    if (!s.subscription) {
      conn.error(s.request_id, 'MetadataError', 'empty subscription name');
      return;
    }
    const idKey = key(s.consumer_id);
    const existing = conn.consumers.get(idKey);
    if (existing) {
      if (existing.sub.topic.name === full && existing.sub.name === s.subscription) {
        conn.command({ type: Type.SUCCESS, success: { request_id: s.request_id } });
      } else {
        conn.error(s.request_id, 'ConsumerBusy', `consumer id ${idKey} is in use on this connection`);
      }
      return;
    }
    const t = this.topic(full);
    let sub = t.subscriptions.get(s.subscription);
    if (sub && sub.consumers.length > 0 && (sub.subType !== s.subType || s.subType === SubType.Exclusive || s.subType === SubType.Failover)) {
      conn.error(s.request_id, 'ConsumerBusy', `subscription ${s.subscription} has consumers of another kind or is exclusive`);
      return;
    }
    if (!sub) {
      // Latest starts at the end. Earliest starts with what was stored while the
      // topic had no subscription; other history is not kept.
      sub = new Subscription(t, s.subscription, s.subType, s.durable !== false);
      t.subscriptions.set(s.subscription, sub);
      if (s.initialPosition === 1) {
        for (const entry of t.retained) {
          const state = { entry, redeliveryCount: 0, consumer: null, acked: false, ackedIdx: null };
          sub.states.set(entry.entryId, state);
          sub.pending.push(state);
        }
      }
    }
    sub.subType = s.subType;
    const consumer = new Consumer(conn, sub, s.consumer_id, s.consumer_name || '', s.subType);
    conn.consumers.set(idKey, consumer);
    sub.consumers.push(consumer);
    conn.command({ type: Type.SUCCESS, success: { request_id: s.request_id } });
    this.emit('subscribed', consumer);
  }

  onFlow(conn, fl) {
    this.stats.flows++;
    const c = conn.consumers.get(key(fl.consumer_id));
    if (!c) return;
    const n = num(fl.messagePermits);
    this.stats.permitsGranted += n;
    c.permits += n;
    this.dispatch(c.sub);
  }

  onAck(conn, a) {
    this.stats.acks++;
    const c = conn.consumers.get(key(a.consumer_id));
    if (c) {
      if (num(a.ack_type) === AckType.Cumulative && c.sub.subType === SubType.Shared) {
        c.sub.ignoredCumulativeAcks++;
      } else {
        for (const id of a.message_id || []) this.ack(c, id);
      }
    }
    if (has(a, 'request_id') && conn.protocolVersion < ACK_RECEIPT_VERSION) {
      // A broker of this version does not know the field: it neither answers nor complains.
      this.stats.acksWithUnsupportedReceipt++;
    } else if (has(a, 'request_id')) {
      this.stats.ackResponses++;
      conn.command({ type: Type.ACK_RESPONSE, ackResponse: { consumer_id: a.consumer_id, request_id: a.request_id } });
    }
  }

  onRedeliver(conn, r) {
    const c = conn.consumers.get(key(r.consumer_id));
    if (!c) return;
    let states;
    if (r.message_ids && r.message_ids.length > 0) {
      states = r.message_ids.map((id) => c.unacked.get(num(id.entryId))).filter(Boolean);
    } else {
      states = [...c.unacked.values()];
    }
    this.takeBack(c, states);
    this.dispatch(c.sub);
  }

  onCloseConsumer(conn, r) {
    const idKey = key(r.consumer_id);
    const c = conn.consumers.get(idKey);
    if (c) {
      conn.consumers.delete(idKey);
      this.removeConsumer(c);
    }
    conn.command({ type: Type.SUCCESS, success: { request_id: r.request_id } });
  }

  onUnsubscribe(conn, r) {
    const idKey = key(r.consumer_id);
    const c = conn.consumers.get(idKey);
    if (!c) {
      conn.error(r.request_id, 'ConsumerNotFound', 'no such consumer');
      return;
    }
    const sub = c.sub;
    if (sub.consumers.length > 1) {
      conn.error(r.request_id, 'MetadataError', 'subscription has other consumers');
      return;
    }
    conn.consumers.delete(idKey);
    this.removeConsumer(c);
    sub.topic.subscriptions.delete(sub.name);
    conn.command({ type: Type.SUCCESS, success: { request_id: r.request_id } });
  }

  onProducer(conn, p) {
    const full = normalizeTopic(p.topic);
    if (!full) {
      conn.error(p.request_id, 'InvalidTopicName', `invalid topic name ${p.topic}`);
      return;
    }
    if (this.partitioned.has(full)) {
      conn.error(p.request_id, 'MetadataError', `${full} is partitioned: produce to its partitions`);
      return;
    }
    const name = p.producer_name || `emulator-producer-${conn.id}-${key(p.producer_id)}`;
    conn.producers.set(key(p.producer_id), { topic: this.topic(full), name });
    conn.command({ type: Type.PRODUCER_SUCCESS, producer_success: { request_id: p.request_id, producer_name: name, last_sequence_id: -1 } });
  }

  onSend(conn, s, hp) {
    const prod = conn.producers.get(key(s.producer_id));
    const fail = (error, message) =>
      conn.command({ type: Type.SEND_ERROR, send_error: { producer_id: s.producer_id, sequence_id: s.sequence_id, error: ServerError[error], message } });
    if (!prod) return fail('UnknownError', 'no such producer');
    if (!hp) return fail('UnknownError', 'SEND without payload');
    let parsed;
    try {
      parsed = frame.parseHeadersAndPayload(hp);
    } catch (err) {
      return fail('UnknownError', `bad payload: ${err.message}`);
    }
    if (parsed.checksumOk === false) return fail('ChecksumError', 'checksum mismatch');
    const md = parsed.metadata;
    const batch = has(md, 'num_messages_in_batch');
    const t = prod.topic;
    const entry = {
      entryId: t.nextEntryId++,
      ledgerId: t.ledgerId,
      numMessages: batch ? md.num_messages_in_batch : Math.max(1, num(s.num_messages)),
      batch,
      hp: parsed.checksum === null ? frame.buildHeadersAndPayload(parsed.metadataBuf, parsed.payload) : Buffer.from(hp),
    };
    this.storeEntry(t, entry);
    conn.command({
      type: Type.SEND_RECEIPT,
      send_receipt: { producer_id: s.producer_id, sequence_id: s.sequence_id, message_id: { ledgerId: entry.ledgerId, entryId: entry.entryId } },
    });
  }

  // ---- fault actions ------------------------------------------------------

  /**
   * Stops accepting the tokens and closes every connection that authenticated
   * with one of them, as a broker does when its periodic check finds a token expired.
   */
  expireTokens(tokens) {
    let n = 0;
    for (const tok of tokens) this.tokens.delete(tok);
    for (const conn of [...this.connections]) {
      if (!conn.connected || !tokens.includes(conn.token)) continue;
      n++;
      this.stats.tokenExpiryCloses++;
      conn.error(NO_REQUEST, 'AuthenticationError', 'Unable to authenticate: token has expired');
      conn.end();
    }
    return n;
  }

  dropConnections() {
    const n = this.connections.size;
    this.stats.droppedConnections += n;
    for (const c of [...this.connections]) c.destroy();
    return n;
  }

  /** Broker-initiated CLOSE_CONSUMER, as on a topic unload; filters by topic (or its partitions) and subscription. */
  closeConsumers({ topic, subscription } = {}) {
    const names = topic ? new Set(this.expand(normalizeTopic(topic) || topic)) : null;
    let n = 0;
    for (const conn of this.connections) {
      for (const [idKey, c] of [...conn.consumers]) {
        if (names && !names.has(c.sub.topic.name)) continue;
        if (subscription && c.sub.name !== subscription) continue;
        conn.consumers.delete(idKey);
        // Like a broker unloading a topic: the close answers no request.
        conn.command({ type: Type.CLOSE_CONSUMER, close_consumer: { consumer_id: c.id, request_id: NO_REQUEST } });
        this.removeConsumer(c);
        this.stats.brokerClosedConsumers++;
        n++;
      }
    }
    return n;
  }

  // ---- views for the control interface -----------------------------------

  consumersView() {
    const out = [];
    for (const conn of this.connections) {
      for (const c of conn.consumers.values()) {
        out.push({
          connection: conn.id,
          remote: conn.remote,
          tls: conn.tls,
          consumerId: c.idKey,
          name: c.name,
          topic: c.sub.topic.name,
          subscription: c.sub.name,
          subType: c.subType,
          durable: c.sub.durable,
          permits: c.permits,
          unacked: [...c.unacked.values()].reduce((a, s) => a + s.entry.numMessages, 0),
          delivered: c.delivered,
        });
      }
    }
    return out;
  }

  acksView(topic, subscription, withIds = true) {
    const full = normalizeTopic(topic);
    if (!full) throw new Error(`invalid topic name "${topic}"`);
    const res = { topic: full, subscription, count: 0, entries: 0, duplicates: 0, unknown: 0, ignoredCumulative: 0, unacked: 0, backlog: 0, redelivered: 0, published: 0, partitions: [] };
    const ids = [];
    for (const name of this.expand(full)) {
      const t = this.topics.get(name);
      if (!t) continue;
      res.published += t.published;
      const sub = t.subscriptions.get(subscription);
      if (!sub) continue;
      let unacked = 0;
      for (const s of sub.states.values()) if (s.consumer) unacked += s.entry.numMessages - (s.ackedIdx ? s.ackedIdx.size : 0);
      const part = {
        topic: name,
        count: sub.ackedIds.length + sub.ackedUnlisted,
        entries: sub.ackedEntries,
        duplicates: sub.duplicateAcks,
        unknown: sub.unknownAcks,
        unacked,
        backlog: sub.backlog(),
        redelivered: sub.redelivered,
      };
      res.partitions.push(part);
      res.count += part.count;
      res.entries += part.entries;
      res.duplicates += part.duplicates;
      res.unknown += part.unknown;
      res.ignoredCumulative += sub.ignoredCumulativeAcks;
      res.unacked += unacked;
      res.backlog += part.backlog;
      res.redelivered += part.redelivered;
      if (withIds) for (const id of sub.ackedIds) ids.push(id);
    }
    if (withIds) res.ids = ids;
    return res;
  }
}

function toKeyValues(props) {
  if (!props) return [];
  return Object.entries(props).map(([k, v]) => ({ key: String(k), value: String(v) }));
}

module.exports = { Broker, normalizeTopic, NO_REQUEST, SERVER_VERSION };
