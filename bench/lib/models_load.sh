# Pieces of the load runs with several models (bench/isolation, bench/soak/run):
# the push-service emulator with one load generator per model and a relay in
# front (bench/load_emulator.js), the fast script service with its control file,
# a configuration of N models and tarvex started against them. Source it from
# the repository root after scripts/lib/brokers.sh; the caller owns $work, the
# pids array and the cleanup.

ml_wait_file() { # file seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do [[ -s $1 ]] && return 0; sleep 0.1; done
  return 1
}

# One field of the JSON on standard input (a dotted path); objects come back as JSON.
ml_json() {
  node -e 'const o=JSON.parse(require("fs").readFileSync(0,"utf8"));let v=o;for(const k of process.argv[1].split("."))v=v[k];console.log(typeof v==="object"?JSON.stringify(v):v)' "$1"
}

# Starts the emulator; sets ML_CONTROL (its control interface), ML_LOAD (generators, relay),
# ML_PULSAR_URL (through the relay) and ML_CA.
ml_start_emulator() { # dir token...
  local dir=$1
  shift
  mkdir -p "$dir"
  local tokens=()
  for t in "$@"; do tokens+=(--token "$t"); done
  node bench/load_emulator.js --dir "$dir" "${tokens[@]}" --ready-file "$dir/ready.json" >"$dir/out.log" 2>"$dir/err.log" &
  ML_EMULATOR_PID=$!
  pids+=("$ML_EMULATOR_PID")
  ml_wait_file "$dir/ready.json" 30 || { echo "push-service emulator did not start" >&2; cat "$dir/err.log" >&2; return 1; }
  ML_CONTROL=$(ml_json controlUrl <"$dir/ready.json")
  ML_LOAD=$(ml_json loadUrl <"$dir/ready.json")
  ML_PULSAR_URL=$(ml_json serviceUrlTls <"$dir/ready.json")
  ML_CA=$(ml_json caFile <"$dir/ready.json")
}

# Starts bench/fast_script_server with a control file; sets ML_SCRIPT_PID, ML_SCRIPT_PORT, ML_SCRIPT_CONTROL.
# A port given reuses it (a restart).
ml_start_script() { # build dir hang-seconds [port]
  local build=$1 dir=$2 hang=$3 port=${4:-0}
  mkdir -p "$dir"
  ML_SCRIPT_CONTROL=$dir/control
  : >"$dir/script.out.new"
  "$build/bench/fast_script_server" --port "$port" --hang-seconds "$hang" --control "$ML_SCRIPT_CONTROL" \
    >"$dir/script.out.new" 2>>"$dir/script.err" &
  ML_SCRIPT_PID=$!
  ml_wait_file "$dir/script.out.new" 20 || { echo "script service did not start" >&2; return 1; }
  ML_SCRIPT_PORT=$(head -1 "$dir/script.out.new")
}

# Stops the script service; its last line (calls, hung, failed) is appended to $dir/script.out.
ml_stop_script() { # dir
  kill -TERM "$ML_SCRIPT_PID" 2>/dev/null || true
  wait "$ML_SCRIPT_PID" 2>/dev/null || true
  cat "$1/script.out.new" >>"$1/script.out"
}

# The script service fails ("fail") or holds ("hang") every call of the model's parse script, or,
# with "ok", answers every call again.
ml_script_fault() { # mode model
  if [[ $1 == ok ]]; then
    rm -f "$ML_SCRIPT_CONTROL"
  else
    echo "$1 $(ml_marker "$2")" >"$ML_SCRIPT_CONTROL.tmp"
    mv "$ML_SCRIPT_CONTROL.tmp" "$ML_SCRIPT_CONTROL"
  fi
}

# What only the model's parse script holds.
ml_marker() { echo "// parse script of model-$1"; }

# A configuration document of the models named, each its own tenant, token, topic and devices
# (device ids <model>-dev-<i>), four tags as bench/uplink's ("seq" and "sentUs" carry the report's
# number and publish time). The per-model parts are read back by ml_model_*.
ml_config() { # file devices model...
  local file=$1 devices=$2
  shift 2
  node -e '
const [devices, ...models] = [Number(process.argv[1]), ...process.argv.slice(2)];
console.log(JSON.stringify(models.map((m, k) => {
  const list = [];
  for (let i = 0; i < devices; i++) list.push({ id: `${m}-node-${i}`, name: `${m} ${i}`,
    device: { driver: "tarvex", settings: { deviceCustomID: `${m}-dev-${i}`, ctwingDeviceID: `15000001${m}-dev-${i}`, deviceProtoID: "lwm2m" } } });
  return { id: `model-${m}`, name: m, device: { driver: "tarvex",
    settings: { tenantId: String(2000090000 + k), token: `push-token-${m}`, topic: `reports-${m}`,
      parseHandle: `function handle(input) { return []; } // parse script of model-${m}`,
      commandHandle: "function handle(input) { return {}; }", ak: `ak-${m}`, sk: `sk-${m}`, productId: "15000001",
      masterKey: `masterKey-${m}`, operator: "bench" },
    tags: [
      { id: "temperature", name: "temperature", fixed: 1, range: { minValue: -40, maxValue: 85, active: "boundary" } },
      { id: "humidity", name: "humidity", tagValue: { minRaw: 0, maxRaw: 4095, minValue: 0, maxValue: 100 }, fixed: 1 },
      { id: "seq", name: "seq" },
      { id: "sentUs", name: "sentUs" } ] },
    devices: list };
})));' "$devices" "$@" >"$file"
}

# The model's token, tenant (its subscription name) and full topic, by its place k (0, 1, ...) in ml_config.
ml_token() { echo "push-token-$1"; }
ml_subscription() { echo $((2000090000 + $1)); }
ml_topic() { echo "aep-msgpush/$((2000090000 + $2))/reports-$1"; } # model k

# Starts generated load for a model from the generator of its name: rate/s, count reports numbered
# from first, at most backlog waiting (0: open loop).
ml_generate() { # model k rate count first backlog batch devices
  ml_generate_as "$1" "$@"
}
# The same from a generator of another name, beside the model's own.
ml_generate_as() { # generator model k rate count first backlog batch devices
  curl -s -XPOST "$ML_LOAD/gen/$1" -d "{\"topic\":\"$(ml_topic "$2" "$3")\",\"rate\":$4,\"count\":$5,\"firstSeq\":$6,\"maxBacklog\":$7,\"batchSize\":$8,\"devices\":$9,\"devicePrefix\":\"$2-dev-\"}" >/dev/null
}
ml_generating() { # model: "true" while its generator runs
  curl -s "$ML_LOAD/gen/$1" | ml_json running
}

# The push service's acknowledgement view of a model's subscription.
ml_acks() { # model k
  curl -s "$ML_CONTROL/acks?topic=$(ml_topic "$1" "$2")&subscription=$(ml_subscription "$2")&ids=false"
}

# Starts tarvex in $dir with the sandbox's configuration, against the emulator and the script service;
# extra environment settings follow. Sets ML_TARVEX_PID.
ml_start_tarvex() { # build dir sandbox-dir setting...
  local build=$1 dir=$2 sb=$3
  shift 3
  mkdir -p "$dir/etc"
  cp "$sb/etc/config.yaml" "$dir/etc/config.yaml"
  (cd "$dir" && exec env 'LOG.LEVEL=info' "SCRIPT.PORT=$ML_SCRIPT_PORT" "CTWING.MQSERVER=$ML_PULSAR_URL" \
    "TLS.CAFILE=$ML_CA" "$@" "$build/src/tarvex") >"$dir/out.log" 2>&1 &
  ML_TARVEX_PID=$!
  pids+=("$ML_TARVEX_PID")
}

# Waits until the push service has this many consumers.
ml_wait_consumers() { # count seconds
  local i n=0
  for ((i = 0; i < $2 * 10; i++)); do
    n=$(curl -s "$ML_CONTROL/consumers" | ml_json consumers.length 2>/dev/null || echo 0)
    ((n >= $1)) && return 0
    sleep 0.1
  done
  return 1
}
