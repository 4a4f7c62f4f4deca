'use strict';
// A throw-away CA and a server certificate for localhost, made with the openssl
// tool at start-up. The CA key is deleted once the server certificate is
// signed, so nothing else can ever be issued under this CA.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

/**
 * Writes ca.pem, server.pem and server-key.pem into dir (created if missing).
 * hosts: extra DNS names or IP addresses for the server certificate.
 */
function generateCerts(dir, hosts = []) {
  fs.mkdirSync(dir, { recursive: true });
  const names = ['localhost', '127.0.0.1', '::1', ...hosts];
  const san = [...new Set(names)].map((h) => (/^[\d.]+$/.test(h) || h.includes(':') ? `IP:${h}` : `DNS:${h}`)).join(',');
  const serial = `0x${crypto.randomBytes(12).toString('hex')}`;
  const ext = path.join(dir, 'server-ext.cnf');
  fs.writeFileSync(
    ext,
    [
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature,keyEncipherment',
      'extendedKeyUsage=serverAuth',
      `subjectAltName=${san}`,
      'subjectKeyIdentifier=hash',
      'authorityKeyIdentifier=keyid',
    ].join('\n') + '\n',
  );
  const caKey = path.join(dir, 'ca-key.pem');
  try {
    openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', caKey], dir);
    fs.chmodSync(caKey, 0o600);
    openssl(
      ['req', '-x509', '-new', '-key', caKey, '-sha256', '-days', '30', '-subj', '/CN=tarvex sandbox push-service CA',
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-out', 'ca.pem'],
      dir,
    );
    openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'server-key.pem'], dir);
    fs.chmodSync(path.join(dir, 'server-key.pem'), 0o600);
    openssl(['req', '-new', '-key', 'server-key.pem', '-subj', '/CN=localhost', '-out', 'server.csr'], dir);
    openssl(
      ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', caKey, '-set_serial', serial, '-days', '30',
        '-sha256', '-extfile', ext, '-out', 'server.pem'],
      dir,
    );
  } finally {
    for (const f of [caKey, ext, path.join(dir, 'server.csr')]) fs.rmSync(f, { force: true });
  }
  return {
    caFile: path.join(dir, 'ca.pem'),
    certFile: path.join(dir, 'server.pem'),
    keyFile: path.join(dir, 'server-key.pem'),
  };
}

module.exports = { generateCerts };
