#!/usr/bin/env bash
# Stand-in: Half-Life: Alyx, which this script finds and starts itself; its log is qzrt-alyx.log.
source "$(dirname "$0")/qzrt_common.sh"
echo "launch_qzrt_alyx"
qzrt_start_steamvr
export QZRT_GAME_LOG="qzrt-alyx.log"
qzrt_run_game "C:/Program Files (x86)/Steam/steamapps/common/Half-Life Alyx/game/bin/win64/hlvr.exe"
