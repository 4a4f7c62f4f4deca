'use strict';
// Runs one user script on one input in a fresh node:vm context.
//
// Convention: the script defines a function `handle(input)` (a function
// declaration, or a top-level const/let holding a function). It receives the
// call's input object and returns the result, which is JSON-encoded into the
// response. A throw becomes a failure with the thrown message as info.
//
// No object of this process is handed to the script: the input travels as a
// JSON text and is parsed inside the context, the result is encoded inside it,
// and the helpers below are defined in the context's own realm. node:vm is not
// a security boundary, so the service that uses this listens on loopback only;
// the time limit bounds the CPU a script can take.

const vm = require('node:vm');

// Helpers every script can call, written in plain JavaScript so they belong to
// the context's realm.
const PRELUDE = `
'use strict';
const __B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function base64ToBytes(s) {
  s = String(s).replace(/[\\s=]/g, '').replace(/-/g, '+').replace(/_/g, '/');
  const out = [];
  let buf = 0, bits = 0;
  for (const ch of s) {
    const v = __B64.indexOf(ch);
    if (v < 0) throw new Error('invalid Base64 character ' + JSON.stringify(ch));
    buf = (buf << 6) | v; bits += 6;
    if (bits >= 8) { bits -= 8; out.push((buf >> bits) & 0xff); }
  }
  return out;
}
function bytesToBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
    s += __B64[(n >> 18) & 63] + __B64[(n >> 12) & 63];
    s += i + 1 < bytes.length ? __B64[(n >> 6) & 63] : '=';
    s += i + 2 < bytes.length ? __B64[n & 63] : '=';
  }
  return s;
}
function utf8Decode(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i++];
    let cp;
    if (b < 0x80) cp = b;
    else if (b >= 0xc0 && b < 0xe0) cp = ((b & 0x1f) << 6) | (bytes[i++] & 0x3f);
    else if (b >= 0xe0 && b < 0xf0) { cp = ((b & 0x0f) << 12) | ((bytes[i] & 0x3f) << 6) | (bytes[i + 1] & 0x3f); i += 2; }
    else { cp = ((b & 0x07) << 18) | ((bytes[i] & 0x3f) << 12) | ((bytes[i + 1] & 0x3f) << 6) | (bytes[i + 2] & 0x3f); i += 3; }
    s += String.fromCodePoint(cp);
  }
  return s;
}
function utf8Encode(str) {
  const out = [];
  for (const ch of String(str)) {
    const cp = ch.codePointAt(0);
    if (cp < 0x80) out.push(cp);
    else if (cp < 0x800) out.push(0xc0 | (cp >> 6), 0x80 | (cp & 63));
    else if (cp < 0x10000) out.push(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
    else out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 63), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
  }
  return out;
}
function base64DecodeText(s) { return utf8Decode(base64ToBytes(s)); }
function base64EncodeText(s) { return bytesToBase64(utf8Encode(s)); }
function bytesToHex(bytes) { return Array.from(bytes, (b) => (b & 0xff).toString(16).padStart(2, '0')).join(''); }
function hexToBytes(hex) {
  hex = String(hex);
  if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) throw new Error('invalid hex text');
  const out = [];
  for (let i = 0; i < hex.length; i += 2) out.push(parseInt(hex.slice(i, i + 2), 16));
  return out;
}
`;

const CALL = `(function () {
  if (typeof handle !== 'function') throw new Error('the script defines no function handle(input)');
  const r = handle(JSON.parse(__input));
  if (r && typeof r.then === 'function') throw new Error('handle(input) returned a Promise; it must return its result directly');
  const text = JSON.stringify(r === undefined ? null : r);
  if (text === undefined) throw new Error('the result of handle(input) cannot be encoded as JSON');
  return text;
})()`;

// Compiled once: the same parse script runs for every report of a model.
const PRELUDE_SCRIPT = new vm.Script(PRELUDE, { filename: 'prelude.js' });
const CALL_SCRIPT = new vm.Script(CALL, { filename: 'call.js' });
const compiled = new Map();
const COMPILED_MAX = 64;

function compile(content) {
  let script = compiled.get(content);
  if (script) {
    // Most recently used last, so the oldest entry is the one dropped.
    compiled.delete(content);
  } else {
    script = new vm.Script(content, { filename: 'script.js' });
    if (compiled.size >= COMPILED_MAX) compiled.delete(compiled.keys().next().value);
  }
  compiled.set(content, script);
  return script;
}

const CODE_OK = 0;
const CODE_SCRIPT_ERROR = 1;
const CODE_TIMEOUT = 2;
const CODE_BAD_INPUT = 3;

function messageOf(e) {
  // Errors thrown inside the context come from another realm: instanceof fails.
  if (e !== null && typeof e === 'object' && 'message' in e) {
    try {
      return String(e.message);
    } catch {
      return 'script error';
    }
  }
  try {
    return String(e);
  } catch {
    return 'script error';
  }
}

/**
 * Runs `content` on the JSON text `inputText` within `timeoutMs` of CPU-bound
 * execution. Returns {status, code, info, result} with result a Buffer.
 */
function runScript(content, inputText, timeoutMs = 3000) {
  try {
    JSON.parse(inputText);
  } catch (e) {
    return { status: false, code: CODE_BAD_INPUT, info: `input is not JSON: ${e.message}`, result: Buffer.alloc(0) };
  }
  const context = vm.createContext(Object.create(null), {
    name: 'script',
    codeGeneration: { strings: true, wasm: false },
    // Promise jobs run inside the time limit as well.
    microtaskMode: 'afterEvaluate',
  });
  const deadline = Date.now() + timeoutMs;
  const budget = () => Math.max(1, deadline - Date.now());
  try {
    const script = compile(String(content));
    PRELUDE_SCRIPT.runInContext(context);
    context.__input = String(inputText);
    script.runInContext(context, { timeout: budget() });
    const text = CALL_SCRIPT.runInContext(context, { timeout: budget() });
    return { status: true, code: CODE_OK, info: '', result: Buffer.from(String(text), 'utf8') };
  } catch (e) {
    if (e && e.code === 'ERR_SCRIPT_EXECUTION_TIMEOUT') {
      return { status: false, code: CODE_TIMEOUT, info: `script timed out after ${timeoutMs} ms`, result: Buffer.alloc(0) };
    }
    return { status: false, code: CODE_SCRIPT_ERROR, info: messageOf(e), result: Buffer.alloc(0) };
  }
}

module.exports = { runScript, CODE_OK, CODE_SCRIPT_ERROR, CODE_TIMEOUT, CODE_BAD_INPUT };
