#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time, starting from a fresh copy of its committed
# seeds, so every run begins the same search. A crash, a leak, undefined behaviour, a broken
# property, a slow input or one that takes too much memory fails the test; the input that did it
# is printed (base64) and kept in the work folder. Exits 77 (skipped) when the target was not
# built because clang's libFuzzer is missing.
# Usage: run_fuzz.sh <binary> <seeds folder> <dictionary or ""> <work folder> <seconds> <max_len>
set -euo pipefail
binary=$(realpath -m "$1") seeds=$(realpath -m "$2") dict=${3:+$(realpath -m "$3")}
work=$(realpath -m "$4") seconds=$5 max_len=$6

if [[ ! -x "$binary" ]]; then
  echo "SKIP: $binary was not built (clang with libFuzzer is needed: clang-16, libclang-rt-16-dev)"
  exit 77
fi
corpus="$work/corpus"
rm -rf "$work" && mkdir -p "$corpus" "$work/found"
cp "$seeds"/* "$corpus"/
# libFuzzer's own failure status, 77, is CTest's skip code here: failures exit 1 instead.
options=(-seed=1 -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=1536
         -error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 -artifact_prefix="$work/found/")
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n "$symbolizer" ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
[[ -n "$dict" ]] && options+=(-dict="$dict")

# The seeds first on their own: a seed that fails is a regression, whatever the search finds.
cd "$work"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$binary" "${options[@]}" -runs=0 "$corpus" >"$work/seeds.log" 2>&1 || status=$?
if ((status == 0)); then
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" "${options[@]}" "$corpus" >"$work/fuzz.log" 2>&1 || status=$?
  tail -n 40 "$work/fuzz.log"
else
  tail -n 60 "$work/seeds.log"
fi
if ((status != 0)); then
  for input in "$work"/found/*; do
    [[ -f "$input" ]] || continue
    echo "failing input $input ($(stat -c %s "$input") bytes), base64:"
    base64 -w 0 "$input" | head -c 65536
    echo
  done
fi
exit "$status"
