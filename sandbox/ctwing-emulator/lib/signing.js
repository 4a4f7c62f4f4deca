'use strict';
// The AEP gateway's request signature: HMAC-SHA1 with the application secret
// over "application:<key>\n" "timestamp:<ms>\n", then one "name:value\n" line
// per signed parameter in ascending byte order of the names, then the body and
// "\n" when the body is not empty; standard Base64 of the MAC.

const crypto = require('node:crypto');

function signedText({ application, timestamp, params = {}, body = '' }) {
  let text = `application:${application}\ntimestamp:${timestamp}\n`;
  const keys = Object.keys(params).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  for (const k of keys) text += `${k}:${params[k]}\n`;
  if (body !== undefined && body !== null && String(body).length > 0) text += `${body}\n`;
  return text;
}

function sign(secret, fields) {
  return crypto.createHmac('sha1', Buffer.from(String(secret), 'utf8')).update(Buffer.from(signedText(fields), 'utf8')).digest('base64');
}

function verify(secret, fields, signature) {
  const want = Buffer.from(sign(secret, fields));
  const got = Buffer.from(String(signature || ''));
  return want.length === got.length && crypto.timingSafeEqual(want, got);
}

module.exports = { signedText, sign, verify };
