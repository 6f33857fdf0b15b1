# Helpers for the scripts that run the whole road on loopback (sourced by scripts/demo and
# scripts/bench-pipeline). They expect WORK (a scratch folder) and PIDS (processes to stop) to exist.

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port below the kernel's ephemeral range: one in that range may be the local end of someone's
# connection (a run of 1,000 tables holds 1,000), which nobody listens on but which a listener cannot
# bind.
free_port() {
  local p low
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 100); do
    p=$(( 10000 + RANDOM % (low - 10000) ))
    if port_free "$p"; then echo "$p"; return; fi
  done
  echo "no free port found" >&2
  exit 1
}

# wait_line FILE REGEX SECONDS: waits until a line of FILE matches REGEX.
wait_line() {
  for _ in $(seq 1 $(( $3 * 10 ))); do
    if grep -qE "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  tail -20 "$1" >&2
  exit 1
}

# start_mosquitto [EXTRA-CONFIG-LINE]: a private broker on a free port; sets MQTT_PORT. A port taken
# between the choice and the broker's bind is chosen again.
start_mosquitto() {
  local pid
  for _ in 1 2 3 4 5; do
    MQTT_PORT=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n%s\n' "$MQTT_PORT" "${1:-}" \
      > "$WORK/mosquitto.conf"
    /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" > "$WORK/mosquitto.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 50); do
      port_free "$MQTT_PORT" || { PIDS+=("$pid"); return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  done
  echo "mosquitto did not start" >&2
  tail -5 "$WORK/mosquitto.log" >&2
  exit 1
}
