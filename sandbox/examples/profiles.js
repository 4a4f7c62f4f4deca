'use strict';
// What the sample devices report, by CTWing product id: raw device values
// that the tags then scale, round and range-check.

module.exports = {
  // Temperature/humidity sensors (LwM2M, Base64 JSON in APPdata).
  15114816: (seq, device) => {
    const phase = seq / 7 + device.imei.length;
    return {
      temp: Math.round((21 + 6 * Math.sin(phase)) * 100) / 100,
      hum_raw: 1500 + Math.round(800 * Math.cos(phase)),
      batt_mv: 3600 - (seq % 50),
      rssi: -80 - (seq % 15),
    };
  },
  // Valves (MQTT, decoded payload).
  17045165: (seq) => ({
    valve: seq % 20 < 10 ? 1 : 0,
    flow: Math.round((12 + 3 * Math.sin(seq / 5)) * 1000) / 1000,
    pressure_ma: Math.round((11 + 4 * Math.cos(seq / 9)) * 100) / 100,
  }),
};
