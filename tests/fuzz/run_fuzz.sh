#!/usr/bin/env bash
# Builds the packet fuzz target with clang's libFuzzer (plus address and undefined-behaviour
# sanitizers) and runs it for a bounded time from a fixed seed. Exits 77 (skipped) when clang or
# its fuzzer runtime is missing.
# Usage: run_fuzz.sh <source root> <work dir> <seconds>
set -euo pipefail
root=$1 work=$2 seconds=$3
cxx=${KESTROVA_FUZZ_CXX:-clang++}

mkdir -p "$work"
if ! command -v "$cxx" >/dev/null; then
  echo "SKIP: $cxx not found (install clang and libclang-rt-14-dev)"
  exit 77
fi
probe="$work/probe.cpp"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe"
if ! "$cxx" -fsanitize=fuzzer "$probe" -o "$work/probe" 2>"$work/probe.log"; then
  echo "SKIP: $cxx cannot link -fsanitize=fuzzer (install libclang-rt-14-dev):"
  cat "$work/probe.log"
  exit 77
fi

sources=(
  "$root/tests/fuzz/packet_fuzz.cpp"
  "$root"/quor/common/*.cpp
  "$root"/quor/events/*.cpp
)
binary="$work/packet_fuzz"
# Rebuild only when a source changed since the last build.
if [[ ! -x "$binary" ]] || [[ -n $(find "${sources[@]}" "$root"/quor/common/*.h "$root"/quor/events/*.h -newer "$binary" 2>/dev/null) ]]; then
  echo "building $binary"
  flags=(-std=c++20 -O1 -gline-tables-only -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
         -fno-sanitize-recover=undefined)
  objects=() pids=()
  for src in "${sources[@]}"; do
    obj="$work/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
    mkdir -p "$work/obj"
    "$cxx" "${flags[@]}" -I"$root" -c "$src" -o "$obj" &
    pids+=($!) objects+=("$obj")
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  "$cxx" "${flags[@]}" "${objects[@]}" -o "$binary.tmp"
  mv "$binary.tmp" "$binary"
fi

# A fresh corpus each run, started from the checked-in seeds, so every run is the same search.
corpus="$work/corpus"
rm -rf "$corpus" && mkdir -p "$corpus"
cp "$root"/tests/fuzz/seeds/* "$corpus"/
cd "$work"
UBSAN_OPTIONS=print_stacktrace=1 "$binary" "$corpus" \
  -seed=1 -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
  -dict="$root/tests/fuzz/events.dict" -print_final_stats=1 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
if ((status != 0)); then
  echo "fuzzer found a failure (exit $status); crash input in $work"
fi
exit "$status"
