'use strict';
// Generated load for benchmarks: CTWing dataReport messages made inside the
// emulator at a set rate, so that one process can offer far more messages a
// second than the control interface could carry. Every message holds its
// sequence number ("benchSeq") and the wall-clock time in microseconds at which
// it was published ("benchSentUs"), so a consumer downstream can count each one
// exactly once and time it.

const { normalizeTopic } = require('./broker');

const TICK_MS = 1;

const bad = (msg) => Object.assign(new Error(msg), { status: 400 });

function intOption(b, name, def, min, max) {
  const v = b[name] === undefined ? def : b[name];
  if (!Number.isInteger(v) || v < min || v > max) throw bad(`${name} is an integer from ${min} to ${max}`);
  return v;
}

/** Wall-clock microseconds with sub-millisecond resolution. */
function nowUs() {
  return Math.round((performance.timeOrigin + performance.now()) * 1000);
}

class LoadGenerator {
  constructor(broker) {
    this.broker = broker;
    this.timer = null;
    this.run = null;
  }

  /**
   * body: topic (required), rate (messages a second), count (total), batchSize
   * (most messages per entry; a tick publishes what is due without waiting to
   * fill a batch), devices (device ids cycle through prefix + 0..devices-1),
   * devicePrefix, productId, maxBacklog (0: none; otherwise no messages are made
   * while more than this many wait for permits, and no debt builds up), firstSeq.
   */
  start(b) {
    if (typeof b.topic !== 'string') throw bad('topic is required');
    const full = this.broker.expand(normalizeTopic(b.topic) || '');
    if (!full[0]) throw bad(`invalid topic name "${b.topic}"`);
    const rate = intOption(b, 'rate', 100000, 1, 10_000_000);
    const opts = {
      topic: b.topic,
      rate,
      count: intOption(b, 'count', rate * 10, 1, 1_000_000_000),
      batchSize: intOption(b, 'batchSize', 100, 1, 10000),
      devices: intOption(b, 'devices', 1000, 1, 10_000_000),
      maxBacklog: intOption(b, 'maxBacklog', 0, 0, 1_000_000_000),
      firstSeq: intOption(b, 'firstSeq', 0, 0, Number.MAX_SAFE_INTEGER),
      devicePrefix: typeof b.devicePrefix === 'string' ? b.devicePrefix : 'bench-dev-',
      productId: typeof b.productId === 'string' ? b.productId : '15000001',
    };
    this.stop();
    // A long run would otherwise keep one id per acked message.
    this.broker.keepAckIds = false;
    const tenant = opts.topic.replace(/^[a-z-]+:\/\//, '').split('/')[1] || '';
    // The fixed parts of every message, joined around the varying numbers.
    const head = `{"upPacketSN":-1,"upDataSN":-1,"topic":"v1/up/ad","timestamp":`;
    const mid = `,"tenantId":${JSON.stringify(tenant)},"serviceId":"","protocol":"lwm2m","productId":${JSON.stringify(opts.productId)},` +
      `"messageType":"dataReport","deviceType":"","payload":{"APPdata":"eyJ0ZW1wZXJhdHVyZSI6MjMuNSwiaHVtaWRpdHkiOjYxfQ=="},"deviceId":"`;
    const run = {
      opts,
      head,
      mid,
      started: performance.now(),
      last: performance.now(),
      tokens: 0,
      generated: 0,
      pausedTicks: 0,
      entries: 0,
      firstSentUs: 0,
      lastSentUs: 0,
      done: false,
    };
    this.run = run;
    const tick = () => {
      this.timer = null;
      if (this.run !== run || run.done) return;
      this.tick(run);
      if (!run.done) this.timer = setTimeout(tick, TICK_MS);
    };
    this.timer = setTimeout(tick, 0);
    return this.status();
  }

  backlog(run) {
    let n = 0;
    for (const name of this.broker.expand(normalizeTopic(run.opts.topic))) {
      const t = this.broker.topics.get(name);
      if (!t) continue;
      for (const sub of t.subscriptions.values()) n += (sub.pending.length - sub.pendingHead + sub.redeliver.length) * run.opts.batchSize;
    }
    return n;
  }

  tick(run) {
    const { opts } = run;
    const now = performance.now();
    run.tokens = Math.min(run.tokens + ((now - run.last) * opts.rate) / 1000, Math.max(opts.batchSize, opts.rate / 10));
    run.last = now;
    if (opts.maxBacklog > 0 && this.backlog(run) > opts.maxBacklog) {
      run.pausedTicks++;
      return;
    }
    const n = Math.min(Math.floor(run.tokens), opts.count - run.generated);
    if (n <= 0) return;
    run.tokens -= n;
    const sentUs = nowUs();
    const ms = Math.floor(sentUs / 1000);
    const msgs = new Array(n);
    for (let i = 0; i < n; i++) {
      const seq = opts.firstSeq + run.generated + i;
      const dev = opts.devicePrefix + ((run.generated + i) % opts.devices);
      msgs[i] = {
        payload: Buffer.from(`${run.head}${ms}${run.mid}${opts.productId}${dev}","IMEI":"${dev}","benchSeq":${seq},"benchSentUs":${sentUs}}`),
      };
    }
    this.broker.publish(opts.topic, msgs, { batchSize: opts.batchSize, withIds: false });
    run.entries += Math.ceil(n / opts.batchSize);
    if (!run.firstSentUs) run.firstSentUs = sentUs;
    run.lastSentUs = sentUs;
    run.generated += n;
    if (run.generated >= opts.count) run.done = true;
  }

  stop() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.run) this.run.done = true;
    return this.status();
  }

  status() {
    const run = this.run;
    if (!run) return { running: false, generated: 0 };
    const seconds = (performance.now() - run.started) / 1000;
    return {
      running: !run.done,
      ...run.opts,
      generated: run.generated,
      entries: run.entries,
      pausedTicks: run.pausedTicks,
      seconds,
      firstSentUs: run.firstSentUs,
      lastSentUs: run.lastSentUs,
      // Rate between the first and the last publication.
      achievedRate: run.lastSentUs > run.firstSentUs ? (run.generated * 1e6) / (run.lastSentUs - run.firstSentUs) : 0,
    };
  }
}

module.exports = { LoadGenerator, nowUs };
