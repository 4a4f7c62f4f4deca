'use strict';
// The CTWing AEP open API gateway over HTTPS: the clock probe /echo and the
// create-command API, which checks the signature with the application's secret
// and records every command with the outcome of the checks.

const https = require('node:https');
const fs = require('node:fs');
const { verify } = require('./signing');

const COMMAND_PATH = '/aep_device_command/command';
const COMMAND_VERSION = '20190712225145';

class AepGateway {
  /**
   * opts: { certFile, keyFile, port, apps: () => [{appKey, appSecret, masterKey, productId}],
   *         clockSkewMs (added to this clock in /echo and the time-stamp check, default 0),
   *         maxTimestampSkewMs (default 15 min), onCommand(record), log }
   */
  constructor(opts) {
    this.opts = { clockSkewMs: 0, maxTimestampSkewMs: 15 * 60 * 1000, ...opts };
    this.log = opts.log || (() => {});
    this.commands = [];
    this.echoes = 0;
    this.answer = null; // {status, body} overriding the normal answer
    this.nextCommandId = 1000;
  }

  now() {
    return Date.now() + this.opts.clockSkewMs;
  }

  async start() {
    this.server = https.createServer(
      { cert: fs.readFileSync(this.opts.certFile), key: fs.readFileSync(this.opts.keyFile), minVersion: 'TLSv1.2' },
      (req, res) => this.onRequest(req, res),
    );
    this.server.on('tlsClientError', () => {});
    this.port = await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.opts.port || 0, '127.0.0.1', () => resolve(this.server.address().port));
    });
    return this;
  }

  close() {
    return new Promise((resolve) => {
      if (!this.server) return resolve();
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
  }

  /**
   * Answer every later command with {status, body}, after delayMs when given (a
   * gateway too slow for the caller's time limit); null restores the normal answers.
   */
  setAnswer(answer) {
    this.answer =
      answer && typeof answer === 'object'
        ? { status: answer.status || 200, body: answer.body === undefined ? {} : answer.body, delayMs: Number(answer.delayMs) || 0 }
        : null;
  }

  onRequest(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'https://localhost');
      const send = (status, body, headers = {}) => {
        const text = typeof body === 'string' ? body : JSON.stringify(body);
        res.writeHead(status, { 'Content-Type': 'application/json;charset=UTF-8', 'Content-Length': Buffer.byteLength(text), ...headers });
        res.end(text);
      };
      if (url.pathname === '/echo') {
        this.echoes += 1;
        return send(200, { code: 0, msg: 'ok' }, { 'x-ag-timestamp': String(this.now()) });
      }
      if (url.pathname === COMMAND_PATH && req.method === 'POST') {
        return this.onCommand(req, url, Buffer.concat(chunks).toString('utf8'), send);
      }
      return send(404, { code: 404, msg: 'no such API' });
    });
  }

  onCommand(req, url, body, send) {
    const h = req.headers;
    const problems = [];
    const application = h.application;
    const timestamp = h.timestamp;
    const apps = (this.opts.apps && this.opts.apps()) || [];
    const app = apps.find((a) => a.appKey === application);
    if (!application) problems.push('no application header');
    else if (!app) problems.push(`unknown application ${application}`);
    if (!/^-?\d+$/.test(timestamp || '')) problems.push('no valid timestamp header');
    else if (Math.abs(Number(timestamp) - this.now()) > this.opts.maxTimestampSkewMs) problems.push('timestamp outside the allowed window');
    if (h.version !== COMMAND_VERSION) problems.push(`version header ${JSON.stringify(h.version)} is not ${COMMAND_VERSION}`);
    if (!/^application\/json/i.test(h['content-type'] || '')) problems.push(`content type ${JSON.stringify(h['content-type'])}`);
    // Signed: the query parameters and the API's extra header MasterKey.
    const params = {};
    for (const [k, v] of url.searchParams) params[k] = v;
    if (h.masterkey !== undefined) params.MasterKey = h.masterkey;
    let signatureValid = false;
    if (app) {
      signatureValid = verify(app.appSecret, { application, timestamp, params, body }, h.signature);
      if (!signatureValid) problems.push('signature mismatch');
    }
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {
      problems.push('body is not JSON');
    }
    if (parsed && typeof parsed === 'object') {
      if (typeof parsed.productId !== 'number') problems.push('productId is not a number');
      if (typeof parsed.operator !== 'string' || parsed.operator === '') problems.push('operator missing');
      if (parsed.content === undefined || parsed.content === null || typeof parsed.content !== 'object') problems.push('content is not a JSON object');
      const product = apps.find((a) => String(a.productId) === String(parsed.productId) && a.appKey === application);
      if (!product) problems.push(`product ${parsed.productId} is not one of application ${application}`);
      else if (h.masterkey !== product.masterKey) problems.push('MasterKey does not match the product');
    }
    const verified = signatureValid && problems.length === 0;
    const record = {
      id: this.commands.length + 1,
      time: Date.now(),
      application: application || null,
      timestamp: timestamp || null,
      version: h.version || null,
      signatureValid,
      verified,
      problems,
      body: parsed === null ? body : parsed,
    };
    let status;
    let answer;
    let delayMs = 0;
    if (this.answer) {
      ({ status, body: answer, delayMs } = this.answer);
    } else if (!verified) {
      status = signatureValid ? 400 : 401;
      answer = { code: signatureValid ? 1001 : 1007, msg: problems.join('; '), result: null };
    } else {
      const commandId = String(this.nextCommandId++);
      record.commandId = commandId;
      status = 200;
      answer = {
        code: 0,
        msg: 'ok',
        result: {
          commandId,
          command: JSON.stringify(parsed.content),
          commandStatus: '指令已保存',
          productId: parsed.productId,
          deviceId: parsed.deviceId,
          commandType: 1,
          createBy: parsed.operator,
          createTime: Date.now(),
          ttl: parsed.ttl || 7200,
        },
      };
    }
    record.answerStatus = status;
    this.commands.push(record);
    if (this.commands.length > 2000) this.commands.shift();
    this.log(`AEP command #${record.id} ${verified ? 'verified' : `refused (${problems.join('; ')})`}`);
    if (delayMs > 0) setTimeout(() => send(status, answer), delayMs);
    else send(status, answer);
    if (this.opts.onCommand) {
      try {
        this.opts.onCommand(record);
      } catch {
        // a failing observer must not break the gateway
      }
    }
  }
}

module.exports = { AepGateway, COMMAND_PATH, COMMAND_VERSION };
