#!/usr/bin/env node
'use strict';
// The local sandbox: the push service, the platform (REST API, driver manager,
// script service) and the AEP gateway on free loopback ports in one work dir,
// with one control interface. Writes <dir>/etc/config.yaml for tarvex and a
// ready file with every port and path; SIGTERM or SIGINT stops everything.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const http = require('node:http');
const { startEmulator } = require('./pulsar-emulator');
const { startPlatform, startScriptService, ACTIONS } = require('./platform-emulator');
const { AepGateway, Simulator, readModels, modelsOf } = require('./ctwing-emulator');

const EXAMPLES = path.join(__dirname, 'examples');

const USAGE = `usage: node sandbox.js --dir DIR [options]
  --dir DIR              work dir (certificates, configuration document, etc/config.yaml, ready file)
  --ready-file F         where the ready JSON goes (default DIR/ready.json)
  --config F             configuration document to serve (default examples/config.json; "@file"
                         values are replaced by that file's text, relative to the document)
  --keep-config          keep an existing DIR/config-document.json instead of writing it afresh
  --no-token-sync        the push service takes no tokens from the document (at start or on a fetch): for
                         benchmarks with a push service of their own and documents too large to read twice
  --mqtt-port N          MQTT broker port written into config.yaml (default 1883)
  --mqtt-username U      (default admin)   --mqtt-password P   (default sandbox)
  --driver-id ID         (default tarvex)  --driver-name NAME  (default tarvex)
  --project P            (default default)
  --control-port N       control interface port (default 0: a free port)
  --script-timeout-ms N  time limit of one script run (default 3000)
  --token-ttl N          lifetime of a platform access token in seconds (default 3600)
  --clock-skew-ms N      the AEP gateway's clock minus this one (default 0)
  --quiet                no event lines on standard error`;

function parseArgs(argv) {
  const o = {
    mqttPort: 1883, mqttUsername: 'admin', mqttPassword: 'sandbox', driverId: 'tarvex', driverName: 'tarvex', project: 'default',
    controlPort: 0, scriptTimeoutMs: 3000, tokenTtl: 3600, clockSkewMs: 0, config: path.join(EXAMPLES, 'config.json'),
  };
  const num = (v, name) => {
    if (!/^-?\d+$/.test(String(v))) throw new Error(`${name} needs an integer`);
    return Number(v);
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--dir': o.dir = path.resolve(next()); break;
      case '--ready-file': o.readyFile = path.resolve(next()); break;
      case '--config': o.config = path.resolve(next()); break;
      case '--keep-config': o.keepConfig = true; break;
      case '--no-token-sync': o.noTokenSync = true; break;
      case '--mqtt-port': o.mqttPort = num(next(), a); break;
      case '--mqtt-username': o.mqttUsername = next(); break;
      case '--mqtt-password': o.mqttPassword = next(); break;
      case '--driver-id': o.driverId = next(); break;
      case '--driver-name': o.driverName = next(); break;
      case '--project': o.project = next(); break;
      case '--control-port': o.controlPort = num(next(), a); break;
      case '--script-timeout-ms': o.scriptTimeoutMs = num(next(), a); break;
      case '--token-ttl': o.tokenTtl = num(next(), a); break;
      case '--clock-skew-ms': o.clockSkewMs = num(next(), a); break;
      case '--quiet': o.quiet = true; break;
      case '-h': case '--help': o.help = true; break;
      default: throw new Error(`unknown flag ${a}`);
    }
  }
  if (!o.help && !o.dir) throw new Error('--dir is required');
  return o;
}

/** The document with every "@file" text replaced by that file's content. */
function inlineScripts(docFile) {
  const base = path.dirname(docFile);
  const walk = (v) => {
    if (typeof v === 'string' && /^@[\w./-]+$/.test(v)) return fs.readFileSync(path.resolve(base, v.slice(1)), 'utf8');
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x)]));
    return v;
  };
  return walk(JSON.parse(fs.readFileSync(docFile, 'utf8')));
}

function yamlText(v) {
  return JSON.stringify(String(v)); // a JSON string is a valid YAML double-quoted scalar
}

function writeAtomic(file, text, mode = 0o644) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text, { mode });
  fs.renameSync(tmp, file);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function startSandbox(o) {
  const log = o.quiet ? () => {} : (line) => process.stderr.write(`${new Date().toISOString()} ${line}\n`);
  fs.mkdirSync(path.join(o.dir, 'etc'), { recursive: true });
  const docFile = path.join(o.dir, 'config-document.json');
  if (!(o.keepConfig && fs.existsSync(docFile))) writeAtomic(docFile, `${JSON.stringify(inlineScripts(o.config), null, 2)}\n`);
  const models = () => readModels(docFile);
  const ak = o.ak || `sandbox-${crypto.randomBytes(6).toString('hex')}`;
  const sk = o.sk || crypto.randomBytes(18).toString('base64url');

  const stack = [];
  const stopAll = async () => {
    for (const s of stack.reverse()) {
      try {
        await s();
      } catch {
        // keep stopping the rest
      }
    }
  };
  try {
    // Without the document's tokens it still asks for one: a random one nobody holds.
    const tokens = o.noTokenSync ? [crypto.randomBytes(18).toString('hex')] : models().map((m) => m.token).filter(Boolean);
    const push = await startEmulator({ dir: path.join(o.dir, 'certs'), tokens, keepAliveMs: 30000 });
    stack.push(() => push.close());
    // Tokens of models added by an edit of the document are accepted from the next configuration fetch on.
    const syncTokens = (text) => {
      if (o.noTokenSync) return;
      try {
        for (const m of modelsOf(text)) if (m.token) push.broker.tokens.add(m.token);
      } catch {
        // an unparsable document has no tokens to add
      }
    };
    const platform = await startPlatform({
      ak, sk, project: o.project, driverId: o.driverId, configFile: docFile, tokenTtlSeconds: o.tokenTtl, log: (l) => log(`platform: ${l}`), onConfig: syncTokens,
    });
    stack.push(() => platform.close());
    const script = await startScriptService({ timeoutMs: o.scriptTimeoutMs, log: (l) => log(`script: ${l}`) });
    stack.push(() => script.close());
    const pushInfo = push.info();
    const simulator = new Simulator({
      controlUrl: pushInfo.controlUrl, models, profiles: require('./examples/profiles'), log: (l) => log(l),
    });
    stack.push(() => simulator.close());
    const gateway = new AepGateway({
      certFile: push.certs.certFile,
      keyFile: push.certs.keyFile,
      clockSkewMs: o.clockSkewMs,
      apps: models,
      log: (l) => log(`aep: ${l}`),
      // The device takes a command that the gateway created and carries it out,
      // as CTWing reports it: DELIVERED, then COMPLETED.
      onCommand: (rec) => {
        if (rec.commandId && rec.body && typeof rec.body === 'object') {
          simulator.answerCommand({ deviceId: rec.body.deviceId, commandId: rec.commandId });
        }
      },
    });
    await gateway.start();
    stack.push(() => gateway.close());

    const ready = {
      pid: process.pid,
      dir: o.dir,
      controlPort: 0,
      controlUrl: '',
      platformPort: platform.port,
      platformUrl: platform.url,
      driverWsUrl: `ws://127.0.0.1:${platform.port}/driver/ws`,
      scriptPort: script.port,
      aepPort: gateway.port,
      aepBaseUrl: `https://127.0.0.1:${gateway.port}`,
      pulsarPort: pushInfo.pulsarPort,
      pulsarSslPort: pushInfo.pulsarSslPort,
      pulsarServiceUrlTls: pushInfo.serviceUrlTls,
      pulsarControlUrl: pushInfo.controlUrl,
      caFile: pushInfo.caFile,
      configDocument: docFile,
      configYaml: path.join(o.dir, 'etc', 'config.yaml'),
      workDir: o.dir,
      project: o.project,
      driverId: o.driverId,
      mqttPort: o.mqttPort,
    };
    const control = createControl({ platform, script, gateway, simulator, models, ready, push: pushInfo });
    await new Promise((resolve, reject) => {
      control.once('error', reject);
      control.listen(o.controlPort, '127.0.0.1', resolve);
    });
    stack.push(() => new Promise((r) => { control.close(() => r()); control.closeAllConnections(); }));
    ready.controlPort = control.address().port;
    ready.controlUrl = `http://127.0.0.1:${ready.controlPort}`;

    const fill = { ...ready, ak, sk, driverName: o.driverName, mqttUsername: o.mqttUsername, mqttPassword: o.mqttPassword };
    const yaml = fs.readFileSync(path.join(EXAMPLES, 'config.yaml.template'), 'utf8').replace(/\{\{(\w+)\}\}/g, (_, k) => {
      if (!(k in fill)) throw new Error(`config.yaml.template: no value for ${k}`);
      return typeof fill[k] === 'number' ? String(fill[k]) : yamlText(fill[k]);
    });
    // It holds the platform credentials: readable by this user only.
    writeAtomic(ready.configYaml, yaml, 0o600);
    const readyFile = o.readyFile || path.join(o.dir, 'ready.json');
    writeAtomic(readyFile, `${JSON.stringify(ready)}\n`);
    return { ready, close: stopAll };
  } catch (e) {
    await stopAll();
    throw e;
  }
}

function createControl({ platform, script, gateway, simulator, models, ready, push }) {
  const dm = platform.driverManager;
  const routes = {
    'GET /status': () => ready,
    'GET /driver': () => ({ connections: dm.list(), dials: dm.dials.slice(-50) }),
    'GET /driver/history': () => dm.history,
    'GET /driver/unmatched': () => dm.unmatched,
    'GET /platform/records': (q) => platform.rest.records.filter((r) => !q.get('kind') || r.kind === q.get('kind')),
    'GET /platform/nodes': () => Object.fromEntries(platform.rest.nodes),
    'POST /platform/tokens/expire': () => ({ expired: platform.rest.expireTokens() }),
    'GET /script/calls': () => script.calls,
    'GET /script/stats': () => script.stats,
    'GET /aep/commands': (q) => gateway.commands.filter((c) => c.id > Number(q.get('since') || 0)),
    'POST /aep/answer': (q, body) => {
      gateway.setAnswer(body && body.status ? body : null);
      return { answer: gateway.answer };
    },
    'GET /models': () => models(),
    'GET /devices': () => simulator.status(),
    'POST /devices/publish': async (q, body) => {
      const sent = await simulator.publish(body || {});
      return { count: sent.length, messages: (body && body.quiet) ? undefined : sent };
    },
    'POST /devices/run': (q, body) => ({ running: simulator.run(body || {}) }),
    'POST /devices/stop': () => ({ stopped: simulator.stop() }),
  };
  return http.createServer(async (req, res) => {
    const send = (status, v) => {
      const text = `${JSON.stringify(v === undefined ? null : v)}\n`;
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(text);
    };
    try {
      const url = new URL(req.url, 'http://localhost');
      const text = await readBody(req);
      let body = null;
      if (text.trim() !== '') {
        try {
          body = JSON.parse(text);
        } catch (e) {
          return send(400, { error: `body is not JSON: ${e.message}` });
        }
      }
      const act = /^\/driver\/([A-Za-z]+)$/.exec(url.pathname);
      if (req.method === 'POST' && act) {
        // Any action name goes out as given, so the driver's answer to an unknown one can be seen too.
        const timeoutMs = Number(url.searchParams.get('timeoutMs') || 60000);
        const wait = Number(url.searchParams.get('wait') || 0);
        const entry = await dm.send(act[1], body, { timeoutMs, wait, serviceId: url.searchParams.get('serviceId') || undefined });
        return send(200, entry);
      }
      const route = routes[`${req.method} ${url.pathname}`];
      if (!route) return send(404, { error: `no route ${req.method} ${url.pathname}`, actions: ACTIONS, push: push.controlUrl });
      return send(200, await route(url.searchParams, body));
    } catch (e) {
      return send(400, { error: e.message });
    }
  });
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (o.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  let sb;
  try {
    sb = await startSandbox(o);
  } catch (e) {
    process.stderr.write(`sandbox: ${e.stack || e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`${JSON.stringify(sb.ready)}\n`);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    // A peer that holds a connection open must not keep the sandbox alive.
    setTimeout(() => process.exit(0), 5000).unref();
    await sb.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) main();

module.exports = { startSandbox, parseArgs, inlineScripts };
