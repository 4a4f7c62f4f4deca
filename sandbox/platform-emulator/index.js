'use strict';
// The platform emulator: one HTTP server on loopback for the REST API and the
// driver manager's websocket (the driver reaches both at host:port), plus the
// script service on its own gRPC port.

const http = require('node:http');
const { DriverManager, decodeConnInfo, ACTIONS } = require('./lib/driver-manager');
const { RestApi } = require('./lib/rest');
const { startScriptService } = require('./lib/script-service');
const { runScript } = require('./lib/script-runner');

const MAX_BODY = 16 * 1024 * 1024;

/**
 * opts: { port, ak, sk, project, driverId, configFile, tokenTtlSeconds, requireToken, log }.
 * Returns { port, url, driverManager, rest, close() }.
 */
async function startPlatform(opts) {
  const log = opts.log || (() => {});
  const driverManager = new DriverManager({ log });
  const rest = new RestApi({ ...opts, log });
  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        res.writeHead(413).end();
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      if (res.writableEnded) return;
      const url = new URL(req.url, 'http://localhost');
      try {
        rest.handle(req, url, Buffer.concat(chunks), res);
      } catch (e) {
        if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(String(e.message));
      }
    });
  });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://localhost');
    if (!driverManager.handleUpgrade(req, socket, head, url)) {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
    }
  });
  const port = await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port || 0, '127.0.0.1', () => resolve(server.address().port));
  });
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    driverManager,
    rest,
    close: () =>
      new Promise((resolve) => {
        driverManager.close();
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

module.exports = { startPlatform, startScriptService, runScript, DriverManager, decodeConnInfo, RestApi, ACTIONS };
