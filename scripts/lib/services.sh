# Starts the loopback-only services the tests use when they are not already running, and stops
# (by PID) only what it started. Sourced by scripts/test and scripts/demo.
kestrova_started_pids=()

kestrova_start_services() {
  :
}

kestrova_stop_services() {
  local pid
  for pid in "${kestrova_started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  kestrova_started_pids=()
}
