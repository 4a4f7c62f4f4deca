'use strict';
// The platform's driver manager: drivers dial ws://host:port/driver/ws with
// their hex-encoded connection info; requests {requestId, action, data} go
// out and answers {requestId, data:{code, result}} come back.

const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');

const ACTIONS = ['start', 'reload', 'run', 'batchRun', 'writeTag', 'debug', 'schema'];

/** Decodes the connInfo query value: lower-case hex of a UTF-8 JSON object. */
function decodeConnInfo(hex) {
  if (typeof hex !== 'string' || hex.length === 0 || hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
    throw new Error('connInfo is not a hex text');
  }
  const text = Buffer.from(hex, 'hex').toString('utf8');
  const info = JSON.parse(text);
  if (info === null || typeof info !== 'object' || Array.isArray(info)) throw new Error('connInfo is not a JSON object');
  return { info, text };
}

class DriverManager {
  constructor({ log } = {}) {
    this.log = log || (() => {});
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
    this.connections = []; // {id, info, infoText, remote, connectedAt, closedAt, ws}
    this.dials = []; // every upgrade attempt, accepted or not
    this.history = []; // {requestId, action, data, sentAt, answeredAt, response}
    this.pending = new Map();
    this.unmatched = [];
    this.nextId = 1;
    this.waiters = [];
  }

  /** Handles an HTTP upgrade on /driver/ws; returns false for other paths. */
  handleUpgrade(req, socket, head, url) {
    if (url.pathname !== '/driver/ws') return false;
    const hex = url.searchParams.get('connInfo');
    const format = url.searchParams.get('format');
    let decoded;
    try {
      if (format !== 'hex') throw new Error(`format must be hex, got ${JSON.stringify(format)}`);
      decoded = decodeConnInfo(hex);
    } catch (e) {
      this.dials.push({ time: Date.now(), accepted: false, error: e.message });
      this.log(`driver dial refused: ${e.message}`);
      socket.end(`HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n${e.message}\n`);
      return true;
    }
    this.dials.push({ time: Date.now(), accepted: true, connInfo: decoded.info });
    this.wss.handleUpgrade(req, socket, head, (ws) => this.attach(ws, decoded, req.socket.remoteAddress));
    return true;
  }

  attach(ws, decoded, remote) {
    const conn = { id: this.nextId++, info: decoded.info, infoText: decoded.text, remote, connectedAt: Date.now(), closedAt: null, ws };
    this.connections.push(conn);
    this.log(`driver connected #${conn.id}: ${decoded.text}`);
    ws.on('message', (data, isBinary) => this.onMessage(conn, data, isBinary));
    ws.on('close', () => {
      conn.closedAt = Date.now();
      this.log(`driver disconnected #${conn.id}`);
      for (const [rid, p] of this.pending) {
        if (p.conn === conn) {
          this.pending.delete(rid);
          clearTimeout(p.timer);
          p.reject(new Error('the driver closed the link before answering'));
        }
      }
    });
    ws.on('error', () => {});
    this.notify();
  }

  onMessage(conn, data, isBinary) {
    const text = Buffer.from(data).toString('utf8');
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      this.unmatched.push({ time: Date.now(), conn: conn.id, text, binary: isBinary });
      return;
    }
    const rid = msg && typeof msg === 'object' ? msg.requestId : undefined;
    const p = rid !== undefined ? this.pending.get(String(rid)) : undefined;
    if (!p) {
      this.unmatched.push({ time: Date.now(), conn: conn.id, text, binary: isBinary });
      return;
    }
    this.pending.delete(String(rid));
    clearTimeout(p.timer);
    p.entry.answeredAt = Date.now();
    p.entry.response = msg;
    p.resolve(p.entry);
  }

  notify() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }

  /** The open connections, newest last, without the socket. */
  list() {
    return this.connections.map(({ ws, ...rest }) => ({ ...rest, open: ws.readyState === ws.OPEN }));
  }

  current(serviceId) {
    const open = this.connections.filter((c) => c.ws.readyState === c.ws.OPEN && (!serviceId || c.info.serviceId === serviceId));
    return open[open.length - 1];
  }

  /** Resolves once a driver is connected (optionally with that serviceId). */
  async waitForDriver(timeoutMs = 30000, serviceId) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const c = this.current(serviceId);
      if (c) return c;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no driver connected');
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  /**
   * Sends one request to the connected driver and resolves with
   * {requestId, action, data, sentAt, answeredAt, response}.
   * Unknown action names are sent as they are (the driver answers them).
   */
  send(action, data = null, { serviceId, timeoutMs = 60000, wait = 0 } = {}) {
    const go = (conn) => {
      const requestId = crypto.randomUUID();
      const entry = { requestId, action, data, conn: conn.id, sentAt: Date.now(), answeredAt: null, response: null };
      this.history.push(entry);
      if (this.history.length > 500) this.history.shift();
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          this.pending.delete(requestId);
          reject(new Error(`no answer to ${action} within ${timeoutMs} ms`));
        }, timeoutMs);
        this.pending.set(requestId, { conn, entry, resolve, reject, timer });
        conn.ws.send(JSON.stringify({ requestId, action, data }), (err) => {
          if (err) {
            clearTimeout(timer);
            this.pending.delete(requestId);
            reject(err);
          }
        });
      });
    };
    const conn = this.current(serviceId);
    if (conn) return go(conn);
    if (wait > 0) return this.waitForDriver(wait, serviceId).then(go);
    return Promise.reject(new Error('no driver connected'));
  }

  close() {
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.reject(new Error('driver manager closed'));
    }
    this.pending.clear();
    for (const c of this.connections) c.ws.terminate();
    this.wss.close();
  }
}

module.exports = { DriverManager, decodeConnInfo, ACTIONS };
