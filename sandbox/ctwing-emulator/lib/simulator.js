'use strict';
// Device simulator: builds CTWing messages for the devices of the sandbox's
// configuration document and publishes them on the models' topics through the
// push emulator's control interface.

const messages = require('./messages');

const KINDS = ['dataReport', 'eventReport', 'online', 'offline', 'commandResponse'];

/** A plausible reading; profiles map a product id to a generator (seq, device) -> values. */
function defaultReading(seq) {
  return { value: Math.round(Math.sin(seq / 10) * 1000) / 10 };
}

class Simulator {
  /**
   * opts: { controlUrl (push emulator), models: () => [model] (see model.js),
   *         profiles: {productId: (seq, device) => values}, log }
   */
  constructor(opts) {
    this.opts = opts;
    this.log = opts.log || (() => {});
    this.seq = 0;
    this.published = { dataReport: 0, eventReport: 0, deviceOnlineOfflineReport: 0, commandResponse: 0 };
    this.timer = null;
    this.running = null;
    this.answers = new Set(); // timers of command answers still to come
  }

  models() {
    return this.opts.models();
  }

  /** The devices selected by model id and/or node id (all when neither is given). */
  select({ model, node } = {}) {
    const out = [];
    for (const m of this.models()) {
      if (model && m.id !== model) continue;
      for (const d of m.devices) {
        if (node && d.nodeId !== node) continue;
        out.push({ m, d });
      }
    }
    return out;
  }

  build(kind, m, d, extra = {}) {
    const base = { tenantId: m.tenantId, productId: m.productId, device: d };
    switch (kind) {
      case 'dataReport': {
        const seq = this.seq++;
        const gen = (this.opts.profiles && this.opts.profiles[m.productId]) || defaultReading;
        const values = extra.values || gen(seq, d);
        return messages.dataReport({ ...base, values, seq });
      }
      case 'eventReport':
        return messages.eventReport({ ...base, eventType: extra.eventType ?? 1, eventContent: extra.eventContent || { alarm: 1 } });
      case 'online':
      case 'offline':
        return messages.onlineOfflineReport({ ...base, online: kind === 'online' });
      case 'commandResponse':
        return messages.commandResponse({ ...base, taskId: extra.taskId ?? 1, resultCode: extra.resultCode || 'DELIVERED' });
      default:
        throw new Error(`unknown message kind ${JSON.stringify(kind)} (one of ${KINDS.join(', ')})`);
    }
  }

  async post(topic, docs) {
    const res = await fetch(`${this.opts.controlUrl}/publish`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ topic, quiet: true, messages: docs.map((d) => ({ payload: JSON.stringify(d) })) }),
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(`push service refused the publish: ${answer.error || res.status}`);
    return answer;
  }

  /**
   * Publishes `count` messages of `kind` for each selected device (default one
   * dataReport each) on the model's first topic (or `topic`). Returns the documents sent.
   */
  async publish({ kind = 'dataReport', model, node, count = 1, topic, ...extra } = {}) {
    const targets = this.select({ model, node });
    if (targets.length === 0) throw new Error('no device matches');
    const items = [];
    for (let i = 0; i < count; i++) for (const { m, d } of targets) items.push({ kind, m, d, topic, extra });
    return this.send(items);
  }

  /** Builds and publishes [{kind, m, d, topic, extra}], one control request per topic and 500 messages. */
  async send(items) {
    const byTopic = new Map();
    const sent = [];
    for (const { kind, m, d, topic, extra } of items) {
      const t = topic || m.topics[0];
      if (!t) throw new Error(`model ${m.id} has no topic`);
      const full = `aep-msgpush/${m.tenantId}/${t}`;
      const doc = this.build(kind, m, d, extra || {});
      if (!byTopic.has(full)) byTopic.set(full, []);
      byTopic.get(full).push(doc);
      sent.push({ topic: full, nodeId: d.nodeId, message: doc });
    }
    for (const [t, docs] of byTopic) {
      for (let i = 0; i < docs.length; i += 500) await this.post(t, docs.slice(i, i + 500));
    }
    for (const s of sent) this.published[s.message.messageType] += 1;
    return sent;
  }

  /**
   * Publishes dataReports for the selected devices in turn at `rate` messages a second in
   * total, for `seconds` (0: until stop), every 50th an eventReport instead.
   */
  run({ rate = 1, seconds = 0, model, node } = {}) {
    if (!(Number(rate) > 0)) throw new Error('rate must be above 0');
    this.stop();
    const targets = this.select({ model, node });
    if (targets.length === 0) throw new Error('no device matches');
    // Ticks of at most 100 ms; each publishes what the rate has accrued since the start.
    const tick = Math.min(100, Math.max(10, Math.round(1000 / rate)));
    const startedAt = Date.now();
    const endAt = seconds > 0 ? startedAt + seconds * 1000 : Infinity;
    let i = 0;
    this.running = { rate, seconds, model: model || null, node: node || null, startedAt };
    this.timer = setInterval(() => {
      const now = Math.min(Date.now(), endAt);
      const due = Math.floor(((now - startedAt) * rate) / 1000);
      const items = [];
      for (; i < due; i++) {
        const { m, d } = targets[i % targets.length];
        // Now and then an event among the reports, as real devices raise them.
        items.push({ kind: i > 0 && i % 50 === 0 ? 'eventReport' : 'dataReport', m, d });
      }
      if (items.length > 0) this.send(items).catch((e) => this.log(`simulator: ${e.message}`));
      // Stop only once the due count covers the whole run.
      if (now >= endAt) this.stop();
    }, tick);
    return this.running;
  }

  /**
   * The device side of a command the AEP gateway created: CTWing reports its
   * progress as commandResponse messages whose taskId is the command's id, here
   * each [resultCode, afterMs] of `steps` (by default DELIVERED, then COMPLETED),
   * counted from now. Returns false when no device has that CTWing device id.
   */
  answerCommand({ deviceId, commandId, steps = [['DELIVERED', 300], ['COMPLETED', 600]] }) {
    let target = null;
    for (const m of this.models()) {
      const d = m.devices.find((x) => x.ctwingDeviceID === deviceId);
      if (d) {
        target = { m, d };
        break;
      }
    }
    if (!target) return false;
    // CTWing writes the task id as a number.
    const taskId = /^\d+$/.test(String(commandId)) ? Number(commandId) : commandId;
    for (const [resultCode, afterMs] of steps) {
      const timer = setTimeout(() => {
        this.answers.delete(timer);
        this.send([{ kind: 'commandResponse', m: target.m, d: target.d, extra: { taskId, resultCode } }]).catch((e) =>
          this.log(`simulator: ${e.message}`),
        );
      }, afterMs);
      this.answers.add(timer);
    }
    return true;
  }

  /** Stops the run and drops the command answers still to come. */
  close() {
    for (const t of this.answers) clearTimeout(t);
    this.answers.clear();
    return this.stop();
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    const was = this.running;
    this.running = null;
    return was;
  }

  status() {
    return { running: this.running, published: this.published };
  }
}

module.exports = { Simulator, KINDS };
