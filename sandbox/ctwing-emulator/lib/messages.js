'use strict';
// CTWing message-push documents as the push service delivers them. Field
// types vary between CTWing versions (numbers, "" or strings for upPacketSN,
// upDataSN and serviceId), so the simulator cycles through the variants.

let lastTs = 0;
/** Unique, increasing millisecond time stamps, so every report can be told apart. */
function timestamp() {
  const now = Date.now();
  lastTs = now > lastTs ? now : lastTs + 1;
  return lastTs;
}

const SN_VARIANTS = [(n) => n, () => -1, () => '', (n) => String(n)];

/**
 * A dataReport. device: {ctwingDeviceID, imei, protocol ("lwm2m" | "mqtt")}; values: the device's reading.
 * LwM2M devices carry the reading as Base64 of its JSON text in payload.APPdata; MQTT devices an
 * already decoded payload object and a numeric serviceId.
 */
function dataReport({ tenantId, productId, device, values, seq = 0 }) {
  const sn = SN_VARIANTS[seq % SN_VARIANTS.length];
  const ts = timestamp();
  if (device.protocol === 'mqtt') {
    return {
      upPacketSN: sn(seq),
      upDataSN: sn(seq),
      topic: 'v1/up/data',
      timestamp: ts,
      tenantId,
      serviceId: seq % 2 === 0 ? 1 : '1',
      protocol: 'mqtt',
      productId,
      payload: values,
      messageType: 'dataReport',
      deviceType: '',
      deviceId: device.ctwingDeviceID,
      assocAssetId: '',
    };
  }
  return {
    upPacketSN: sn(seq),
    upDataSN: sn(seq),
    topic: 'v1/up/ad',
    timestamp: ts,
    tenantId,
    serviceId: '',
    protocol: 'lwm2m',
    productId,
    payload: { APPdata: Buffer.from(JSON.stringify(values), 'utf8').toString('base64') },
    messageType: 'dataReport',
    deviceType: '',
    deviceId: device.ctwingDeviceID,
    assocAssetId: '',
    IMSI: 'undefined',
    IMEI: device.imei || 'undefined',
  };
}

function eventReport({ tenantId, productId, device, eventType = 1, eventContent = { alarm: 1 } }) {
  return {
    timestamp: timestamp(),
    tenantId,
    protocol: device.protocol || 'lwm2m',
    productId,
    messageType: 'eventReport',
    eventType,
    eventContent,
    deviceSn: '',
    deviceId: device.ctwingDeviceID,
    IMSI: 'undefined',
    IMEI: device.imei || 'undefined',
  };
}

function onlineOfflineReport({ tenantId, productId, device, online = true }) {
  return {
    timestamp: timestamp(),
    tenantId,
    protocol: device.protocol || 'lwm2m',
    productId,
    messageType: 'deviceOnlineOfflineReport',
    iccid: 'undefined',
    eventType: online ? 1 : 0,
    deviceId: device.ctwingDeviceID,
    ipv4Address: '10.16.3.21',
    imei: device.imei || 'undefined',
    accessFlag: 0,
  };
}

function commandResponse({ tenantId, productId, device, taskId = 1, resultCode = 'DELIVERED' }) {
  return {
    timestamp: timestamp(),
    tenantId,
    taskId,
    result: { resultDetail: '', resultCode },
    protocol: device.protocol || 'lwm2m',
    productId,
    messageType: 'commandResponse',
    deviceId: device.ctwingDeviceID,
  };
}

module.exports = { dataReport, eventReport, onlineOfflineReport, commandResponse, timestamp };
