#!/usr/bin/env node
'use strict';
// One point of bench/scale: starts tarvex in its work dir, waits until every
// model is subscribed (its /readyz answers 200 and the push-service emulator
// counts the expected consumers), reads what the process holds at that moment
// from /proc, lets it idle, reads again, stops it and prints one JSON line.
//
//   node bench/scale_point.js --tarvex BIN --dir WORKDIR --metrics-port N --emulator URL --expect N
//        [--sandbox URL] [--env KEY=VALUE]... [--idle-seconds 30] [--timeout-seconds 120] [--clk 100]
//
// With --sandbox (the sandbox's control URL) the platform asks the driver to
// start as soon as its link is up, as an operator's start does; without it the
// driver starts by itself once its polling task finds the configuration.

const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { spawn } = require('node:child_process');

function parseArgs(argv) {
  const o = { env: {}, idleSeconds: 30, timeoutSeconds: 120, clk: 100, expect: 1 };
  for (let i = 0; i < argv.length; i++) {
    const v = argv[i + 1];
    switch (argv[i]) {
      case '--tarvex': o.tarvex = v; break;
      case '--dir': o.dir = v; break;
      case '--metrics-port': o.metricsPort = Number(v); break;
      case '--emulator': o.emulator = v; break;
      case '--sandbox': o.sandbox = v; break;
      case '--expect': o.expect = Number(v); break;
      case '--idle-seconds': o.idleSeconds = Number(v); break;
      case '--timeout-seconds': o.timeoutSeconds = Number(v); break;
      case '--clk': o.clk = Number(v); break;
      case '--env': {
        const at = v.indexOf('=');
        o.env[v.slice(0, at)] = v.slice(at + 1);
        break;
      }
      default: throw new Error(`unknown flag ${argv[i]}`);
    }
    i++;
  }
  for (const k of ['tarvex', 'dir', 'metricsPort', 'emulator']) if (!o[k]) throw new Error(`--${k} is required`);
  return o;
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
function get(url, timeoutMs = 2000) {
  return new Promise((resolve) => {
    const req = http.get(url, { agent, timeout: timeoutMs }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', () => resolve({ status: 0, body: '' }));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve({ status: 0, body: '' }));
  });
}
function post(url) {
  return new Promise((resolve) => {
    const req = http.request(url, { method: 'POST' }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
      res.on('error', () => resolve(0));
    });
    req.on('error', () => resolve(0));
    req.end();
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// utime + stime of every thread of the process, in clock ticks.
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}
function status(pid) {
  const out = {};
  for (const line of fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = /^(VmRSS|VmHWM|Threads):\s+(\d+)/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}
function snapshot(pid, clk) {
  const s = status(pid);
  return {
    threads: s.Threads,
    rssKb: s.VmRSS,
    hwmKb: s.VmHWM,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    cpuSeconds: cpuTicks(pid) / clk,
  };
}

// The last error lines of the log, for a point that never got ready.
function lastErrors(logFile) {
  try {
    const lines = fs.readFileSync(logFile, 'utf8').split('\n');
    return lines.filter((l) => /error|refus|larger|fail/i.test(l)).slice(-3).map((l) => l.slice(0, 300));
  } catch {
    return [];
  }
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const logFile = path.join(o.dir, 'tarvex.log');
  const log = fs.openSync(logFile, 'w');
  const t0 = process.hrtime.bigint();
  const child = spawn(o.tarvex, [], { cwd: o.dir, env: { ...process.env, ...o.env }, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  const pid = child.pid;
  const since = () => Number(process.hrtime.bigint() - t0) / 1e9;
  let startAnswered = null;
  if (o.sandbox) {
    const ms = o.timeoutSeconds * 1000;
    post(`${o.sandbox}/driver/start?wait=${ms}&timeoutMs=${ms}`).then((status) => {
      startAnswered = { status, seconds: Math.round(since() * 1000) / 1000 };
    });
  }

  let readySeconds = null;
  let subscribedSeconds = null;
  let at = null;  // the snapshot when both held
  let lastConsumersPoll = -1;
  let consumers = 0;
  const deadline = o.timeoutSeconds;
  while (!exited && since() < deadline) {
    if (readySeconds === null) {
      const r = await get(`http://127.0.0.1:${o.metricsPort}/readyz`, 500);
      if (r.status === 200) readySeconds = since();
    }
    if (subscribedSeconds === null && since() - lastConsumersPoll >= 0.1) {
      lastConsumersPoll = since();
      const c = await get(`${o.emulator}/consumers`);
      try {
        consumers = JSON.parse(c.body).consumers.filter((x) => x.permits > 0 || x.delivered > 0).length;
      } catch {
        consumers = 0;
      }
      if (consumers >= o.expect) subscribedSeconds = since();
    }
    if (readySeconds !== null && subscribedSeconds !== null) {
      at = snapshot(pid, o.clk);
      break;
    }
    await sleep(20);
  }

  const out = { expect: o.expect };
  if (!at) {
    out.subscribed = false;
    out.consumers = consumers;
    out.afterSeconds = Math.round(since() * 100) / 100;
    if (exited) out.exit = exited;
    else Object.assign(out, { stillRunning: snapshot(pid, o.clk) });
    out.errors = lastErrors(logFile);
  } else {
    out.subscribed = true;
    out.startSeconds = Math.round(Math.max(readySeconds, subscribedSeconds) * 1000) / 1000;
    out.readySeconds = Math.round(readySeconds * 1000) / 1000;
    out.subscribedSeconds = Math.round(subscribedSeconds * 1000) / 1000;
    if (startAnswered) out.startAnswered = startAnswered;
    out.startCpuSeconds = at.cpuSeconds;
    Object.assign(out, { threads: at.threads, rssKb: at.rssKb, hwmKb: at.hwmKb, fds: at.fds });
    await sleep(o.idleSeconds * 1000);
    if (!exited) {
      const idle = snapshot(pid, o.clk);
      out.idleSeconds = o.idleSeconds;
      out.idleCpuSeconds = Math.round((idle.cpuSeconds - at.cpuSeconds) * 100) / 100;
      out.idle = { threads: idle.threads, rssKb: idle.rssKb, hwmKb: idle.hwmKb, fds: idle.fds };
    } else {
      out.exit = exited;
    }
  }

  if (!exited) {
    child.kill('SIGTERM');
    for (let i = 0; i < 300 && !exited; i++) await sleep(100);
    if (!exited) child.kill('SIGKILL');
  }
  out.load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number);
  agent.destroy();
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

main().catch((e) => {
  process.stderr.write(`scale_point: ${e.stack || e.message}\n`);
  process.exit(1);
});
