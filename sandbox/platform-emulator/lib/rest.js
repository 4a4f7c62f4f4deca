'use strict';
// The platform's REST API as the driver uses it: the access token, the driver
// configuration (read from a file on every request, so an edit followed by a
// reload reaches the running driver), node updates, and {} for everything else.
// Every request is recorded; credentials and tokens are never recorded.

const crypto = require('node:crypto');
const fs = require('node:fs');

const PROJECT_HEADER = 'x-request-project';

function safeEqual(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

class RestApi {
  /**
   * opts: { ak, sk, project (default "default"), driverId (optional: other ids get "[]"),
   *         configFile, tokenTtlSeconds (default 3600), requireToken (default true),
   *         onConfig(text) called with every configuration served, log }
   */
  constructor(opts) {
    this.opts = { project: 'default', tokenTtlSeconds: 3600, requireToken: true, ...opts };
    this.log = opts.log || (() => {});
    this.tokens = new Map(); // token -> expiresAt (seconds)
    this.records = [];
    this.nodes = new Map(); // node id -> merged PATCH bodies
  }

  record(entry) {
    this.records.push(entry);
    if (this.records.length > 2000) this.records.shift();
  }

  /** Makes every token handed out so far expired, so the next call must renew. */
  expireTokens() {
    const n = this.tokens.size;
    this.tokens.clear();
    return n;
  }

  tokenValid(token) {
    const exp = this.tokens.get(token);
    return exp !== undefined && exp > Math.floor(Date.now() / 1000);
  }

  /** Answers one request (already read: body is a Buffer). */
  handle(req, url, body, res) {
    const path = url.pathname.replace(/^\/+/, '');
    const entry = { time: Date.now(), method: req.method, path, project: req.headers[PROJECT_HEADER] || null };
    const answer = (status, payload, type = 'application/json') => {
      entry.status = status;
      this.record(entry);
      const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };

    if (path === 'core/auth/token' && req.method === 'GET') {
      entry.kind = 'token';
      const ak = url.searchParams.get('appkey');
      const sk = url.searchParams.get('appsecret');
      entry.appkey = ak;
      if (ak === null || sk === null || !safeEqual(ak, this.opts.ak) || !safeEqual(sk, this.opts.sk)) {
        entry.granted = false;
        return answer(401, { code: 401, message: 'invalid appkey or appsecret' });
      }
      const token = crypto.randomBytes(24).toString('hex');
      const expiresAt = Math.floor(Date.now() / 1000) + this.opts.tokenTtlSeconds;
      this.tokens.set(token, expiresAt);
      entry.granted = true;
      entry.expiresAt = expiresAt;
      return answer(200, { token, expiresAt });
    }

    const cfg = /^driver\/driver\/([^/]+)\/([^/]+)\/config$/.exec(path);
    if (cfg && req.method === 'GET') {
      entry.kind = 'config';
      entry.driverId = decodeURIComponent(cfg[1]);
      entry.serviceId = decodeURIComponent(cfg[2]);
      if (entry.project !== this.opts.project) {
        return answer(404, `unknown project ${JSON.stringify(entry.project)}`, 'text/plain; charset=utf-8');
      }
      if (this.opts.driverId && entry.driverId !== this.opts.driverId) return answer(200, '[]');
      let text;
      try {
        text = fs.readFileSync(this.opts.configFile, 'utf8');
      } catch (e) {
        if (e.code !== 'ENOENT') return answer(500, `cannot read the configuration: ${e.message}`, 'text/plain; charset=utf-8');
        text = '[]';
      }
      entry.bytes = Buffer.byteLength(text);
      if (this.opts.onConfig) this.opts.onConfig(text);
      return answer(200, text);
    }

    // Every other call carries the token.
    const auth = req.headers.authorization;
    entry.authorized = auth !== undefined && this.tokenValid(auth);
    entry.requestType = req.headers['request-type'] || null;
    if (body.length > 0) {
      const text = body.toString('utf8');
      try {
        entry.body = JSON.parse(text);
      } catch {
        entry.body = text;
      }
    }
    if (this.opts.requireToken && !entry.authorized) {
      return answer(401, { code: 401, message: 'invalid or expired token' });
    }
    const node = /^core\/node\/([^/]+)$/.exec(path);
    if (node && req.method === 'PATCH') {
      entry.kind = 'node';
      entry.nodeId = decodeURIComponent(node[1]);
      const prev = this.nodes.get(entry.nodeId) || {};
      const merged = entry.body && typeof entry.body === 'object' ? { ...prev, ...entry.body } : prev;
      this.nodes.set(entry.nodeId, merged);
      return answer(200, {});
    }
    entry.kind = 'other';
    return answer(200, {});
  }
}

module.exports = { RestApi, PROJECT_HEADER };
