#!/usr/bin/env node
'use strict';
// Reads bench/scale's JSON lines (stdin or files) and prints a Markdown table
// per binary: the median of each point's runs, then the growth between
// neighbouring points (per model for the model points, per device for the
// device points).
//
//   node bench/scale_table.js results.jsonl...

const fs = require('node:fs');

const text = process.argv.length > 2 ? process.argv.slice(2).map((f) => fs.readFileSync(f, 'utf8')).join('\n')
  : fs.readFileSync(0, 'utf8');
const rows = text.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));

const median = (xs) => {
  const s = xs.filter((x) => typeof x === 'number').sort((a, b) => a - b);
  if (!s.length) return null;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const range = (xs, f = (x) => x) => {
  const s = xs.filter((x) => typeof x === 'number');
  if (!s.length) return '-';
  const lo = Math.min(...s);
  const hi = Math.max(...s);
  return lo === hi ? f(lo) : `${f(lo)}-${f(hi)}`;
};
const mb = (kb) => (kb / 1024).toFixed(1);
const s2 = (x) => x.toFixed(2);

const binaries = [...new Set(rows.map((r) => r.binary))];
for (const bin of binaries) {
  const mine = rows.filter((r) => r.binary === bin);
  const points = new Map();
  for (const r of mine) {
    const key = `${r.models}x${r.devicesPerModel}`;
    if (!points.has(key)) points.set(key, []);
    points.get(key).push(r);
  }
  console.log(`\n### ${bin}\n`);
  console.log('| models x devices | runs | threads | RSS MB | peak MB | fds | start s | start CPU s | idle CPU s |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  const med = [];
  for (const [key, rs] of points) {
    const ok = rs.filter((r) => r.subscribed);
    if (!ok.length) {
      const err = (rs[0].errors || [])[0] || 'not subscribed';
      console.log(`| ${key} | ${rs.length} | - | - | - | - | not subscribed: ${err.replace(/\|/g, '/').slice(0, 120)} | - | - |`);
      continue;
    }
    const pick = (f) => ok.map(f);
    console.log(`| ${key} | ${ok.length} | ${range(pick((r) => r.threads))} | ${range(pick((r) => r.rssKb), mb)} | ` +
      `${range(pick((r) => r.hwmKb), mb)} | ${range(pick((r) => r.fds))} | ${range(pick((r) => r.startSeconds), s2)} | ` +
      `${range(pick((r) => r.startCpuSeconds), s2)} | ${range(pick((r) => r.idleCpuSeconds), s2)} |`);
    med.push({ models: ok[0].models, perModel: ok[0].devicesPerModel, devices: ok[0].devices,
      rss: median(pick((r) => r.rssKb)), hwm: median(pick((r) => r.hwmKb)), cpu: median(pick((r) => r.startCpuSeconds)),
      start: median(pick((r) => r.startSeconds)), threads: median(pick((r) => r.threads)) });
  }
  const slopes = [];
  // Model points have a few devices each; device points are one model of a thousand or more.
  const modelPoints = med.filter((m) => m.perModel < 1000).sort((a, b) => a.models - b.models);
  for (let i = 1; i < modelPoints.length; i++) {
    const a = modelPoints[i - 1];
    const b = modelPoints[i];
    const n = b.models - a.models;
    slopes.push(`| ${a.models} -> ${b.models} models | ${((b.rss - a.rss) / n).toFixed(0)} KB | ` +
      `${(((b.cpu - a.cpu) / n) * 1000).toFixed(2)} ms | ${(((b.start - a.start) / n) * 1000).toFixed(2)} ms | ${((b.threads - a.threads) / n).toFixed(2)} |`);
  }
  const devicePoints = med.filter((m) => m.models === 1 && m.perModel >= 1000).sort((a, b) => a.devices - b.devices);
  for (let i = 1; i < devicePoints.length; i++) {
    const a = devicePoints[i - 1];
    const b = devicePoints[i];
    const n = b.devices - a.devices;
    slopes.push(`| ${a.devices} -> ${b.devices} devices | ${(((b.rss - a.rss) * 1024) / n).toFixed(0)} B (peak ${(((b.hwm - a.hwm) * 1024) / n).toFixed(0)} B) | ` +
      `${(((b.cpu - a.cpu) / n) * 1e6).toFixed(1)} us | ${(((b.start - a.start) / n) * 1e6).toFixed(1)} us | - |`);
  }
  if (slopes.length) {
    console.log('\n| growth (medians) | RSS per model or device | start CPU each | start time each | threads each |');
    console.log('|---|---|---|---|---|');
    for (const l of slopes) console.log(l);
  }
}
