'use strict';
// What the CTWing side knows of the sandbox's configuration document: per model
// the tenant, topics, product, AEP application and devices. Read from the same
// file the platform serves, so an edit reaches both sides.

const fs = require('node:fs');

function trim(v) {
  return typeof v === 'string' ? v.trim() : '';
}

/** Parses a configuration document (text or value) into CTWing-side models. */
function modelsOf(doc) {
  const list = typeof doc === 'string' ? JSON.parse(doc) : doc;
  if (!Array.isArray(list)) return [];
  return list.map((m) => {
    const s = (m && m.device && m.device.settings) || {};
    const topics = trim(s.topic)
      .split(';')
      .filter((t) => t !== '');
    return {
      id: m.id,
      name: m.name,
      tenantId: trim(s.tenantId),
      token: trim(s.token),
      topics,
      productId: trim(s.productId),
      appKey: typeof s.ak === 'string' ? s.ak : '',
      appSecret: typeof s.sk === 'string' ? s.sk : '',
      masterKey: trim(s.masterKey),
      devices: (m.devices || []).map((d) => {
        const ds = (d && d.device && d.device.settings) || {};
        return {
          nodeId: d.id,
          name: d.name,
          deviceCustomID: trim(ds.deviceCustomID),
          ctwingDeviceID: trim(ds.ctwingDeviceID),
          protocol: trim(ds.deviceProtoID) || 'lwm2m',
          imei: trim(ds.deviceCustomID),
        };
      }),
    };
  });
}

function readModels(file) {
  try {
    return modelsOf(fs.readFileSync(file, 'utf8'));
  } catch {
    return [];
  }
}

module.exports = { modelsOf, readModels };
