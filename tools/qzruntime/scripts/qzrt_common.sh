# Shared part of the stand-in launch scripts. The real runtime's scripts start SteamVR with the
# driver, the encoder, the helper and the game; this stand-in starts the runtime program in
# SteamVR's place (it answers on SteamVR's web-server port) and in the game's place (it writes
# the game log), prints the launcher's marker lines, and lives as long as the game.
#
# Environment from the application: QZRT_VR_LOG_DIR (logs folder), QZRT_FLAT, QZRT_WSTEAM_LOG.
# Stand-in only: QZRT_STEAMVR_PORT (default 27062), QZRT_STANDIN_SECONDS (the game ends by
# itself after that many seconds; 0 or unset: it runs until stopped).
set -u
qzrt_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qzrt_program="$qzrt_root/QZRuntime/build/qzrt"
qzrt_logs=${QZRT_VR_LOG_DIR:?QZRT_VR_LOG_DIR is not set}
mkdir -p "$qzrt_logs"

qzrt_children=()

qzrt_end_children() {
  if ((${#qzrt_children[@]})); then
    kill -TERM "${qzrt_children[@]}" 2>/dev/null
    wait "${qzrt_children[@]}" 2>/dev/null
  fi
}

qzrt_stopped() {
  trap - TERM INT
  echo "stopping"
  qzrt_end_children
  exit 0
}
trap qzrt_stopped TERM INT

qzrt_start_steamvr() {
  [[ "${QZRT_FLAT:-0}" == 1 ]] && return 0
  echo "starting SteamVR"
  "$qzrt_program" "C:/Program Files (x86)/Steam/steamapps/common/SteamVR/bin/win64/vrserver.exe" &
  qzrt_children+=($!)
}

# qzrt_run_game <windows program> [args...]: runs the game and returns when it ended.
qzrt_run_game() {
  echo "starting $1"
  "$qzrt_program" "$@" &
  local game=$!
  qzrt_children+=("$game")
  wait "$game"
  local status=$?
  echo "game ended with status $status"
  qzrt_end_children
  exit "$status"
}
