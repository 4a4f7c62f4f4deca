# Starts mosquitto and rabbitmq-server on free loopback ports with their config
# and data in a temp dir. Source it, call start_brokers DIR, and stop_brokers on exit.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
    node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

wait_port() { # port seconds
  local port=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Writes $2/mosquitto.conf with the listener lines $1 and what every test broker
# has, starts mosquitto and waits for the ports that follow.
run_mosquitto() { # listeners dir port...
  local listeners=$1 dir=$2 port
  shift 2
  cat >"$dir/mosquitto.conf" <<CONF
$listeners
allow_anonymous true
persistence false
log_dest file $dir/mosquitto.log
max_queued_messages 100000
CONF
  mosquitto -c "$dir/mosquitto.conf" >/dev/null 2>&1 &
  MOSQUITTO_PID=$!
  for port in "$@"; do
    wait_port "$port" 20 || { echo "mosquitto did not start"; cat "$dir/mosquitto.log"; return 1; }
  done
}

start_mosquitto() { # dir
  local dir=$1/mosquitto
  mkdir -p "$dir"
  MQTT_PORT=$(free_port)
  run_mosquitto "listener $MQTT_PORT 127.0.0.1" "$dir" "$MQTT_PORT" || return 1
  export TARVEX_TEST_MQTT_PORT=$MQTT_PORT
}

# mosquitto as start_mosquitto does, plus a TLS listener (TLS 1.2 at least) with a
# certificate for "localhost" from a CA made here with openssl. Exports MQTT_PORT,
# MQTT_TLS_PORT and MQTT_TLS_CA (the CA file to trust).
start_mosquitto_tls() { # dir
  local dir=$1/mosquitto-tls
  mkdir -p "$dir"
  chmod 755 "$1" "$dir"
  (
    cd "$dir"
    key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
    key ca.key && openssl req -x509 -new -key ca.key -out ca.crt -days 2 -subj "/CN=tarvex bench CA"
    key server.key && openssl req -new -key server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
      -extfile server.ext
    chmod 644 ./*.key ./*.crt
  ) >"$dir/pki.log" 2>&1 || { echo "openssl failed"; cat "$dir/pki.log"; return 1; }
  MQTT_PORT=$(free_port)
  MQTT_TLS_PORT=$(free_port)
  MQTT_TLS_CA=$dir/ca.crt
  run_mosquitto "listener $MQTT_PORT 127.0.0.1
listener $MQTT_TLS_PORT 127.0.0.1
cafile $dir/ca.crt
certfile $dir/server.crt
keyfile $dir/server.key
tls_version tlsv1.2" "$dir" "$MQTT_PORT" "$MQTT_TLS_PORT" || return 1
  export TARVEX_TEST_MQTT_PORT=$MQTT_PORT
}

start_rabbitmq() { # dir
  local dir=$1/rabbitmq
  mkdir -p "$dir/mnesia" "$dir/log"
  AMQP_PORT=$(free_port)
  local dist_port
  dist_port=$(free_port)
  AMQP_USER=tarvex
  AMQP_PASS=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  cat >"$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$AMQP_PORT
default_user = $AMQP_USER
default_pass = $AMQP_PASS
loopback_users = none
CONF
  echo "[]." >"$dir/enabled_plugins"
  chown -R rabbitmq:rabbitmq "$dir" 2>/dev/null || true
  chmod 755 "$1" 2>/dev/null || true
  RABBIT_NODE="tarvex$$@localhost"
  export RABBITMQ_NODENAME=$RABBIT_NODE RABBITMQ_NODE_PORT=$AMQP_PORT RABBITMQ_DIST_PORT=$dist_port \
    RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf \
    RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins RABBITMQ_FEATURE_FLAGS_FILE=$dir/feature_flags \
    RABBITMQ_PID_FILE=$dir/rabbit.pid RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  rabbitmq-server >"$dir/server.out" 2>&1 &
  RABBIT_PID=$!
  if ! wait_port "$AMQP_PORT" 90; then
    echo "rabbitmq-server did not start"; tail -30 "$dir/server.out" "$dir"/log/*.log 2>/dev/null
    return 1
  fi
  unset RABBITMQ_NODENAME RABBITMQ_NODE_PORT RABBITMQ_DIST_PORT RABBITMQ_MNESIA_BASE RABBITMQ_LOG_BASE \
    RABBITMQ_CONFIG_FILE RABBITMQ_ENABLED_PLUGINS_FILE RABBITMQ_FEATURE_FLAGS_FILE RABBITMQ_PID_FILE \
    RABBITMQ_NODE_IP_ADDRESS
  export TARVEX_TEST_AMQP_PORT=$AMQP_PORT TARVEX_TEST_AMQP_USER=$AMQP_USER TARVEX_TEST_AMQP_PASS=$AMQP_PASS
  export TARVEX_TEST_RABBIT_NODE=$RABBIT_NODE
}

stop_brokers() {
  if [[ -n "${RABBIT_NODE:-}" ]]; then
    rabbitmqctl -n "$RABBIT_NODE" stop >/dev/null 2>&1 || true
    RABBIT_NODE=
  fi
  if [[ -n "${RABBIT_PID:-}" ]]; then kill "$RABBIT_PID" 2>/dev/null || true; RABBIT_PID=; fi
  if [[ -n "${MOSQUITTO_PID:-}" ]]; then kill "$MOSQUITTO_PID" 2>/dev/null || true; MOSQUITTO_PID=; fi
}
