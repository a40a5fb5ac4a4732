#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build folder of their own (the module libraries with
# coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer). Exits 77 (skipped)
# when clang or its libFuzzer runtime is missing.
# Usage: build_fuzz.sh <source root> <build folder> [compiler launcher]
set -euo pipefail
root=$1 build=$2 launcher=${3:-}
cc=${KESTROVA_FUZZ_CC:-clang-16} cxx=${KESTROVA_FUZZ_CXX:-clang++-16}

if ! command -v "$cxx" >/dev/null; then
  echo "SKIP: $cxx not found (install clang-16 and libclang-rt-16-dev)"
  exit 77
fi
mkdir -p "$build"
probe="$build/probe.cpp"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe"
if ! "$cxx" -fsanitize=fuzzer "$probe" -o "$build/probe" 2>"$build/probe.log"; then
  echo "SKIP: $cxx cannot link -fsanitize=fuzzer (install libclang-rt-16-dev):"
  cat "$build/probe.log"
  exit 77
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  # -O1 keeps the search fast while assertions stay on (no NDEBUG).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DKESTROVA_FUZZ=ON \
    ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} \
    >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" --target kestrova_fuzz_targets
