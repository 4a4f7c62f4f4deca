#!/usr/bin/env node
'use strict';
// Command line for the sandbox's control interface (see README.md).

const fs = require('node:fs');
const path = require('node:path');

const USAGE = `usage: node ctl.js [--ready F | --dir DIR] COMMAND ...
  status                              ports and paths of the running sandbox
  drivers                             connected drivers (decoded connInfo) and dial attempts
  send ACTION [JSON] [--wait MS]      send start|reload|run|batchRun|writeTag|debug|schema to the driver
  run NODE NAME VALUE                 send a run request with the command NAME = VALUE (VALUE as JSON, else text)
  publish [--kind K] [--model M] [--node N] [--count N] [--values JSON] [--topic T]
                                      publish device messages (K: dataReport, eventReport, online, offline,
                                      commandResponse; default one dataReport per device)
  simulate --rate R [--seconds S] [--model M] [--node N]    report continuously;  simulate-stop
  devices                             the simulator's state and counts of messages published
  aep [--since ID]                    commands received by the AEP gateway, with their verification
  aep-answer STATUS [JSON] [--delay-ms N] | aep-answer reset  fix the gateway's answer to commands
  records [KIND]                      platform REST requests (token, config, node, other)
  expire-tokens                       invalidate every platform token handed out (the driver must renew)
  nodes                               node updates received (PATCH core/node/{id}, merged)
  script-calls                        the script service's last calls
The ready file is found by --ready, --dir DIR (DIR/ready.json) or the SANDBOX_READY variable.`;

function take(args, flag, dflt) {
  const i = args.indexOf(flag);
  if (i < 0) return dflt;
  if (i + 1 >= args.length) throw new Error(`${flag} needs a value`);
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
}

function jsonOrText(v) {
  try {
    return JSON.parse(v);
  } catch {
    return v;
  }
}

async function call(base, method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const value = text.trim() === '' ? null : JSON.parse(text);
  if (!res.ok) throw new Error(value && value.error ? value.error : `status ${res.status}`);
  return value;
}

async function main(argv) {
  const args = [...argv];
  if (args.length === 0 || args.includes('-h') || args.includes('--help')) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  const dir = take(args, '--dir');
  const readyFile = take(args, '--ready') || (dir ? path.join(dir, 'ready.json') : process.env.SANDBOX_READY);
  if (!readyFile) throw new Error('no ready file: give --ready, --dir or SANDBOX_READY');
  const ready = JSON.parse(fs.readFileSync(readyFile, 'utf8'));
  const base = ready.controlUrl;
  const cmd = args.shift();
  let out;
  switch (cmd) {
    case 'status': out = await call(base, 'GET', '/status'); break;
    case 'drivers': out = await call(base, 'GET', '/driver'); break;
    case 'send': {
      const wait = take(args, '--wait', '0');
      const timeout = take(args, '--timeout', '60000');
      const action = args.shift();
      if (!action) throw new Error('send needs an action');
      const data = args.length ? jsonOrText(args.join(' ')) : null;
      out = await call(base, 'POST', `/driver/${encodeURIComponent(action)}?wait=${Number(wait)}&timeoutMs=${Number(timeout)}`, data);
      break;
    }
    case 'run': {
      const [node, name, value] = args;
      if (!node || !name || value === undefined) throw new Error('run needs NODE NAME VALUE');
      const command = { name, params: { [name]: jsonOrText(value) }, ops: [{}], form: [{ name, type: 'text', ioway: 'w' }] };
      out = await call(base, 'POST', '/driver/run', { nodeId: node, serialNo: `ctl-${Date.now()}`, command });
      break;
    }
    case 'publish': {
      const body = {
        kind: take(args, '--kind'), model: take(args, '--model'), node: take(args, '--node'), topic: take(args, '--topic'),
        count: Number(take(args, '--count', '1')),
      };
      const values = take(args, '--values');
      if (values) body.values = JSON.parse(values);
      out = await call(base, 'POST', '/devices/publish', body);
      break;
    }
    case 'simulate':
      out = await call(base, 'POST', '/devices/run', {
        rate: Number(take(args, '--rate', '1')), seconds: Number(take(args, '--seconds', '0')), model: take(args, '--model'), node: take(args, '--node'),
      });
      break;
    case 'simulate-stop': out = await call(base, 'POST', '/devices/stop'); break;
    case 'devices': out = await call(base, 'GET', '/devices'); break;
    case 'aep': out = await call(base, 'GET', `/aep/commands?since=${Number(take(args, '--since', '0'))}`); break;
    case 'aep-answer': {
      const delayMs = Number(take(args, '--delay-ms', '0'));
      const status = args.shift();
      if (!status) throw new Error('aep-answer needs STATUS or reset');
      out = await call(base, 'POST', '/aep/answer', status === 'reset' ? {} : { status: Number(status), body: args.length ? jsonOrText(args.join(' ')) : {}, delayMs });
      break;
    }
    case 'records': out = await call(base, 'GET', `/platform/records${args[0] ? `?kind=${encodeURIComponent(args[0])}` : ''}`); break;
    case 'expire-tokens': out = await call(base, 'POST', '/platform/tokens/expire'); break;
    case 'nodes': out = await call(base, 'GET', '/platform/nodes'); break;
    case 'script-calls': out = await call(base, 'GET', '/script/calls'); break;
    default: throw new Error(`unknown command ${cmd}\n${USAGE}`);
  }
  process.stdout.write(`${JSON.stringify(out, null, 2)}\n`);
  return 0;
}

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (e) => {
      process.stderr.write(`ctl: ${e.message}\n`);
      process.exit(1);
    },
  );
}

module.exports = { main };
