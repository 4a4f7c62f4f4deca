'use strict';
// The platform's script service: gRPC "script.proto" (package script,
// service ScriptService) with Run and Check, over plaintext on loopback.

const fs = require('node:fs');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { runScript } = require('./script-runner');

// The contract lives with the driver's sources; a sandbox run from a copy
// without them can point SCRIPT_PROTO elsewhere.
function protoPath() {
  const candidates = [process.env.SCRIPT_PROTO, path.join(__dirname, '..', '..', '..', 'proto', 'script.proto')].filter(Boolean);
  for (const p of candidates) if (fs.existsSync(p)) return p;
  throw new Error(`script.proto not found (looked at ${candidates.join(', ')})`);
}

function loadService() {
  const def = protoLoader.loadSync(protoPath(), { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true });
  return grpc.loadPackageDefinition(def).script.ScriptService;
}

/**
 * Starts the service on 127.0.0.1:port (0 picks a free port).
 * opts: { port, timeoutMs (per script, default 3000), log(line) }.
 * Returns { port, stats, calls, close() }; calls keeps the last 200 calls.
 */
async function startScriptService(opts = {}) {
  const Service = loadService();
  const timeoutMs = opts.timeoutMs || 3000;
  const log = opts.log || (() => {});
  const stats = { runs: 0, ok: 0, failed: 0, timeouts: 0, checks: 0 };
  const calls = [];
  const server = new grpc.Server();
  server.addService(Service.service, {
    Run(call, callback) {
      stats.runs += 1;
      const input = Buffer.from(call.request.input || []).toString('utf8');
      const res = runScript(call.request.content || '', input, timeoutMs);
      if (res.status) stats.ok += 1;
      else if (res.code === 2) stats.timeouts += 1;
      else stats.failed += 1;
      calls.push({ time: Date.now(), input, status: res.status, code: res.code, info: res.info, result: res.result.toString('utf8') });
      if (calls.length > 200) calls.shift();
      if (!res.status) log(`script failed: ${res.info}`);
      callback(null, res);
    },
    Check(call, callback) {
      stats.checks += 1;
      const name = call.request.service || '';
      const known = name === '' || name === 'script.ScriptService';
      callback(null, { status: known ? 'SERVING' : 'SERVICE_UNKNOWN' });
    },
  });
  const port = await new Promise((resolve, reject) => {
    server.bindAsync(`127.0.0.1:${opts.port || 0}`, grpc.ServerCredentials.createInsecure(), (err, p) => (err ? reject(err) : resolve(p)));
  });
  return {
    port,
    stats,
    calls,
    close: () => new Promise((resolve) => server.tryShutdown(() => resolve())).then(() => server.forceShutdown()),
  };
}

module.exports = { startScriptService, loadService, protoPath };
