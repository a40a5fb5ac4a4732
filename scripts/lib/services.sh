# Starts the loopback-only services the tests use when they are not already running, and stops
# (by PID) only what it started. Sourced by scripts/test and scripts/demo.
kestrova_started_pids=()
kestrova_started_dirs=()

kestrova_start_services() {
  kestrova_start_avahi
  kestrova_start_pulseaudio
}

# mDNS for the encoder's Bonjour advertisement: a system D-Bus when none runs, then
# avahi-daemon with a configuration that keeps it on the loopback interface, so tests never
# send multicast off the machine.
kestrova_start_avahi() {
  command -v avahi-daemon >/dev/null || return 0
  avahi-daemon --check 2>/dev/null && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "services: not root, avahi-daemon not started; mDNS tests will skip" >&2
    return 0
  fi
  # A bus that is gone leaves its pid file and socket behind; both would stop a new one.
  if [[ -f /run/dbus/pid ]] && ! kill -0 "$(cat /run/dbus/pid)" 2>/dev/null; then
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
  fi
  if [[ ! -S /run/dbus/system_bus_socket ]]; then
    mkdir -p /run/dbus
    local bus_pid
    if bus_pid=$(dbus-daemon --system --fork --print-pid); then
      kestrova_started_pids+=("$bus_pid")
    fi
  fi
  local config
  config=$(mktemp /tmp/kestrova-avahi-XXXXXX.conf)
  printf '%s\n' '[server]' 'use-ipv4=yes' 'use-ipv6=no' 'allow-interfaces=lo' \
    '[publish]' 'publish-hinfo=no' 'publish-workstation=no' >"$config"
  rm -f /run/avahi-daemon/pid
  if avahi-daemon -D -f "$config"; then
    local i
    for i in $(seq 50); do
      [[ -s /run/avahi-daemon/pid ]] && break
      sleep 0.1
    done
    if [[ -s /run/avahi-daemon/pid ]]; then
      kestrova_started_pids+=("$(cat /run/avahi-daemon/pid)")
    fi
  fi
  rm -f "$config"
}

# Game audio: when no PulseAudio server answers, one in a private runtime folder with a null sink,
# "kestrova_null", as the default sink; capture reads its monitor, "kestrova_null.monitor".
# PULSE_SERVER points the tests and the demo at it.
kestrova_start_pulseaudio() {
  command -v pulseaudio >/dev/null || return 0
  pactl info >/dev/null 2>&1 && return 0
  local dir i
  dir=$(mktemp -d /tmp/kestrova-pulse-XXXXXX) # mode 0700, as a runtime folder must be
  kestrova_started_dirs+=("$dir")
  if XDG_RUNTIME_DIR=$dir pulseaudio -D -n --exit-idle-time=-1 \
    --load="module-null-sink sink_name=kestrova_null" --load=module-native-protocol-unix \
    2>/dev/null; then
    for i in $(seq 50); do
      [[ -s $dir/pulse/pid ]] && break
      sleep 0.1
    done
    if [[ -s $dir/pulse/pid ]]; then
      kestrova_started_pids+=("$(cat "$dir/pulse/pid")")
      export PULSE_SERVER="unix:$dir/pulse/native"
    fi
  fi
}

kestrova_stop_services() {
  local pid i
  # Newest first: the mDNS daemon goes before the bus it uses.
  for ((i = ${#kestrova_started_pids[@]} - 1; i >= 0; i--)); do
    pid=${kestrova_started_pids[i]}
    kill "$pid" 2>/dev/null || true
  done
  kestrova_started_pids=()
  if ((${#kestrova_started_dirs[@]})); then
    rm -rf "${kestrova_started_dirs[@]}"
  fi
  kestrova_started_dirs=()
}
