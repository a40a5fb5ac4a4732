#!/usr/bin/env bash
# Stand-in: launch_qzrt_game.sh <game program> [args...]
source "$(dirname "$0")/qzrt_common.sh"
exe=${1:?usage: launch_qzrt_game.sh <game program> [args...]}
shift
echo "launch_qzrt_game: $exe"
qzrt_start_steamvr
qzrt_run_game "$exe" "$@"
