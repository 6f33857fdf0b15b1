# Helpers for the scripts that run the whole road on loopback (sourced by scripts/demo and
# scripts/bench-pipeline). They expect WORK (a scratch folder) and PIDS (processes to stop) to exist.

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( 20000 + RANDOM % 30000 ))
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

# start_mosquitto [EXTRA-CONFIG-LINE]: a private broker on a free port; sets MQTT_PORT.
start_mosquitto() {
  MQTT_PORT=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n%s\n' "$MQTT_PORT" "${1:-}" \
    > "$WORK/mosquitto.conf"
  /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" > "$WORK/mosquitto.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 50); do port_free "$MQTT_PORT" || break; sleep 0.1; done
}
