# Shared part of the stand-in launch scripts. The real runtime's scripts start SteamVR with the
# driver, the encoder, the helper and the game; this stand-in starts the runtime program in
# SteamVR's place (it answers on SteamVR's web-server port) and in the game's place (it writes
# the game log), prints the launcher's marker lines, and lives as long as the game.
#
# Environment from the application: QZRT_VR_LOG_DIR (logs folder), QZRT_FLAT, QZRT_WSTEAM_LOG.
# Stand-in only: QZRT_STEAMVR_PORT (default 27062), QZRT_STANDIN_SECONDS (the game ends by
# itself after that many seconds; 0 or unset: it runs until stopped).
#
# QZRT_STANDIN_CHAIN=1 starts this build's own programs where the real scripts start theirs:
# the SteamVR host stand-in loading driver_kestrova (its output in vrserver.log), the helper
# rewriting SteamVR's settings to use the driver, the encoder (torvenc.log), and, for a game
# program that exists on disk, that program with glasstap put in place as its OpenVR client
# library and the stand-in real library beside it (the program is the build's test game).
# QZRT_STANDIN_EYE sets the test game's eye size (default 256x256). WINEPREFIX is the prefix.
# QZRT_STANDIN_STEAMVR_SCRIPT names a script of SteamVR events for the host stand-in (the
# game's haptic pulses). The encoder is started again when it exits with status 75, as the real
# scripts do (the headset brought other display settings, or a handshake hung).
set -u
qzrt_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qzrt_program="$qzrt_root/QZRuntime/build/qzrt"
# The stand-in is staged at <build>/share/kestrova/runtime.
qzrt_build=$(cd "$qzrt_root/../../.." && pwd)
qzrt_chain=${QZRT_STANDIN_CHAIN:-0}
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
  if [[ "$qzrt_chain" == 1 ]]; then qzrt_start_chain; fi
  "$qzrt_program" "C:/Program Files (x86)/Steam/steamapps/common/SteamVR/bin/win64/vrserver.exe" &
  qzrt_children+=($!)
}

qzrt_start_chain() {
  local drive_c="${WINEPREFIX:?WINEPREFIX is not set}/drive_c"
  local settings="$drive_c/Program Files (x86)/Steam/config/steamvr.vrsettings"
  mkdir -p "$(dirname "$settings")"
  "$qzrt_build/helper/qzrt-helper" vrsettings "$settings" "$settings" 1 1.0 '{}' &&
    echo "SteamVR settings use driver_kestrova: $settings"
  local host_script=()
  [[ -n "${QZRT_STANDIN_STEAMVR_SCRIPT:-}" ]] && host_script=(--script "$QZRT_STANDIN_STEAMVR_SCRIPT")
  "$qzrt_build/tools/steamvr_host/kestrova-steamvr-host" \
    --driver "$qzrt_build/windows/driver_kestrova/driver_kestrova.so" "${host_script[@]}" \
    >"$qzrt_logs/vrserver.log" 2>&1 &
  qzrt_children+=($!)
  # The driver creates the shared frame file; the encoder needs it to exist.
  local i
  for ((i = 0; i < 200; i++)); do
    [[ -s "$drive_c/vr_shared_frame.dat" ]] && break
    sleep 0.05
  done
  qzrt_keep_encoder &
  qzrt_children+=($!)
}

# Runs the encoder, again each time it asks for it with status 75. Ending this loop ends the
# encoder it is waiting for.
qzrt_keep_encoder() {
  local encoder=
  : >"$qzrt_logs/torvenc.log"
  trap '[[ -n "$encoder" ]] && kill -TERM "$encoder" 2>/dev/null; wait; exit 0' TERM INT
  while :; do
    echo "starting Torvenc"
    "$qzrt_build/encoder/Torvenc" >>"$qzrt_logs/torvenc.log" 2>&1 &
    encoder=$!
    wait "$encoder"
    local status=$?
    [[ $status == 75 ]] || break
    echo "Torvenc asked to be started again"
  done
}

# The game's folder gets glasstap as its client library, as the real scripts arrange.
qzrt_run_chain_game() {
  local exe=$1
  shift
  local folder name
  folder=$(dirname "$exe")
  name=$(basename "$exe")
  cp -f "$qzrt_build/windows/glasstap/glasstap.so" "$folder/openvr_api.so"
  cp -f "$qzrt_build/tools/fake_openvr_client/openvr_api_valve.so" "$folder/openvr_api_valve.so"
  echo "starting $name"
  KESTROVA_FAKE_HEAD=driver KESTROVA_FAKE_FRAME_MS=${KESTROVA_FAKE_FRAME_MS:-11} \
    "$exe" --compositor IVRCompositor_022 --frames 100000000 --format 87 \
    --eye "${QZRT_STANDIN_EYE:-256x256}" --timestamps "$@" \
    >"$qzrt_logs/qzrt-${name%.*}.log" 2>&1 &
  qzrt_wait_game $!
}

# qzrt_wait_game <pid>: waits for the game, ends the rest and exits with the game's status.
qzrt_wait_game() {
  qzrt_children+=("$1")
  wait "$1"
  local status=$?
  echo "game ended with status $status"
  qzrt_end_children
  exit "$status"
}

# qzrt_run_game <windows program> [args...]: runs the game and returns when it ended.
qzrt_run_game() {
  if [[ "$qzrt_chain" == 1 && -x "$1" ]]; then qzrt_run_chain_game "$@"; fi
  echo "starting $1"
  "$qzrt_program" "$@" &
  qzrt_wait_game $!
}
