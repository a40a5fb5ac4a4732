#!/usr/bin/env bash
# Stand-in: No Man's Sky through Windows Steam; its lines join the shared Windows Steam log.
source "$(dirname "$0")/qzrt_common.sh"
echo "launch_qzrt_nms_vr"
qzrt_start_steamvr
export QZRT_GAME_LOG="${QZRT_WSTEAM_LOG:-$qzrt_logs/qzrt-windows-steam.log}"
qzrt_run_game "C:/Program Files (x86)/Steam/steamapps/common/No Man's Sky/Binaries/NMS.exe"
