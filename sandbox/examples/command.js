// Command script of the sample models: builds the AEP command "content".
// input = {"cmd": {"name", "value"}, "node": {"deviceCustomID", "ctwingDeviceID", "deviceProtoID"}}.

const COMMANDS = {
  setInterval: (v) => ({ report_interval: Number(v) }),
  setThreshold: (v) => ({ temp_high: Number(v) }),
  setValve: (v) => ({ valve: v ? 1 : 0 }),
  setFlowLimit: (v) => ({ flow_limit: Number(v) }),
};

function handle(input) {
  const cmd = input.cmd;
  const make = COMMANDS[cmd.name];
  if (!make) throw new Error('unknown command ' + cmd.name);
  const params = make(cmd.value);
  for (const k of Object.keys(params)) {
    if (typeof params[k] === 'number' && !Number.isFinite(params[k])) throw new Error('command ' + cmd.name + ' needs a number');
  }
  // MQTT devices take the object itself; LwM2M/TCP passthrough takes the bytes as hex (dataType 2).
  if (input.node.deviceProtoID === 'mqtt') return { payload: params };
  return { dataType: 2, payload: bytesToHex(utf8Encode(JSON.stringify(params))) };
}
