# Starts the loopback-only services the tests use when they are not already running, and stops
# (by PID) only what it started. Sourced by scripts/test and scripts/demo.
kestrova_started_pids=()

kestrova_start_services() {
  kestrova_start_avahi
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

kestrova_stop_services() {
  local pid i
  # Newest first: the mDNS daemon goes before the bus it uses.
  for ((i = ${#kestrova_started_pids[@]} - 1; i >= 0; i--)); do
    pid=${kestrova_started_pids[i]}
    kill "$pid" 2>/dev/null || true
  done
  kestrova_started_pids=()
}
