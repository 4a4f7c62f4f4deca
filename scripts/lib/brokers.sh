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

start_mosquitto() { # dir
  local dir=$1/mosquitto
  mkdir -p "$dir"
  MQTT_PORT=$(free_port)
  cat >"$dir/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest file $dir/mosquitto.log
max_queued_messages 100000
CONF
  mosquitto -c "$dir/mosquitto.conf" >/dev/null 2>&1 &
  MOSQUITTO_PID=$!
  wait_port "$MQTT_PORT" 20 || { echo "mosquitto did not start"; cat "$dir/mosquitto.log"; return 1; }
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
