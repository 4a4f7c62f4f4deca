#!/usr/bin/env node
'use strict';
// Command line: starts the emulator and prints one JSON line with its ports.

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { startEmulator } = require('../lib/emulator');

const USAGE = `usage: pulsar-emulator --dir DIR [options]
  --dir DIR              where ca.pem, server.pem and server-key.pem are written (required)
  --port N               plain pulsar:// port (0 = any free port; default 0)
  --tls-port N           pulsar+ssl:// port (default 0)
  --control-port N       HTTP control port on 127.0.0.1 (default 0)
  --host ADDR            listen address (default 127.0.0.1)
  --advertised-host H    host in lookup answers (default localhost)
  --token T              accepted token (repeatable); also PULSAR_EMULATOR_TOKEN
  --token-file F         file with accepted tokens, one a line
  --keepalive-seconds N  broker PING interval and silence limit (default 30; 0 = off)
  --cert-host H          extra DNS name or IP for the server certificate (repeatable)
  --ready-file F         write the start-up JSON here once listening
  --verbose              log connection events to standard error
With no token given, clients are accepted without authentication.`;

async function main() {
  let args;
  try {
    args = parseArgs({
      options: {
        dir: { type: 'string' },
        port: { type: 'string', default: '0' },
        'tls-port': { type: 'string', default: '0' },
        'control-port': { type: 'string', default: '0' },
        host: { type: 'string', default: '127.0.0.1' },
        'advertised-host': { type: 'string', default: 'localhost' },
        token: { type: 'string', multiple: true, default: [] },
        'token-file': { type: 'string' },
        'keepalive-seconds': { type: 'string', default: '30' },
        'cert-host': { type: 'string', multiple: true, default: [] },
        'ready-file': { type: 'string' },
        verbose: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
    }).values;
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (args.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (!args.dir) {
    process.stderr.write(`--dir is required\n${USAGE}\n`);
    process.exit(2);
  }
  const int = (name) => {
    const v = Number(args[name]);
    if (!Number.isInteger(v) || v < 0 || v > 65535) {
      process.stderr.write(`--${name} must be an integer from 0 to 65535\n`);
      process.exit(2);
    }
    return v;
  };
  const tokens = [...args.token];
  if (process.env.PULSAR_EMULATOR_TOKEN) tokens.push(process.env.PULSAR_EMULATOR_TOKEN);
  if (args['token-file']) {
    for (const line of fs.readFileSync(args['token-file'], 'utf8').split(/\r?\n/)) if (line.trim()) tokens.push(line.trim());
  }
  const emulator = await startEmulator({
    dir: path.resolve(args.dir),
    port: int('port'),
    tlsPort: int('tls-port'),
    controlPort: int('control-port'),
    host: args.host,
    advertisedHost: args['advertised-host'],
    tokens,
    keepAliveMs: int('keepalive-seconds') * 1000,
    certHosts: args['cert-host'],
    log: args.verbose ? (line) => process.stderr.write(`pulsar-emulator: ${line}\n`) : undefined,
  });
  const info = JSON.stringify(emulator.info());
  if (args['ready-file']) {
    const tmp = `${args['ready-file']}.tmp`;
    fs.writeFileSync(tmp, `${info}\n`);
    fs.renameSync(tmp, args['ready-file']);
  }
  process.stdout.write(`${info}\n`);
  const stop = () => emulator.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  process.stderr.write(`pulsar-emulator: ${err.stack || err}\n`);
  process.exit(1);
});
