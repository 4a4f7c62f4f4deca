// Parse script of the sample models: one CTWing message in, the devices'
// values out, as [{"id": deviceCustomID, "values": {tagId: value}, "time": ms}].
// input = {"topic": full topic name, "payload": the CTWing message as text}.

// Device field names -> tag ids; fields not listed keep their own name.
const FIELD_TO_TAG = {
  temp: 'temperature',
  hum_raw: 'humidity',
  batt_mv: 'battery',
  rssi: 'rssi',
  valve: 'valveState',
  flow: 'flowRate',
  pressure_ma: 'pressure',
};

function handle(input) {
  const msg = JSON.parse(input.payload);
  if (msg.messageType !== 'dataReport') return [];
  let data = msg.payload;
  // LwM2M/TCP devices: the device's bytes, here a JSON text, in Base64.
  if (data && typeof data.APPdata === 'string') data = JSON.parse(base64DecodeText(data.APPdata));
  if (data === null || typeof data !== 'object' || Array.isArray(data)) {
    throw new Error('dataReport of device ' + msg.deviceId + ' carries no readable payload');
  }
  // LwM2M devices are known by their IMEI, the others by their CTWing device id.
  const id = msg.IMEI && msg.IMEI !== 'undefined' ? msg.IMEI : msg.deviceId;
  const values = {};
  for (const key of Object.keys(data)) values[FIELD_TO_TAG[key] || key] = data[key];
  const time = Number(msg.timestamp);
  return [{ id: String(id), values: values, time: Number.isSafeInteger(time) ? time : 0 }];
}
