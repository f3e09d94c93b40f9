#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (preset fuzz) and runs each driver build's device
# fuzzer for SECONDS (default 60) from the seed corpus of testbed/devices, the hostile files
# included. Fails on any sanitizer report, leak or balance left over; a crashing input is kept
# as build/fuzz/artifacts/<build>-crash-*. More libFuzzer flags may follow the seconds.
# KORVEL_WERROR=ON (as scripts/test.sh sets it) makes the build's warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake --preset fuzz -DKORVEL_WERROR="${KORVEL_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}"
bin=build/fuzz/bin
seeds=build/fuzz/seeds
rm -rf "$seeds"
mapfile -t devices < <(find testbed/devices -name '*.json' | sort)
"$bin/fuzz-seeds" "$seeds" "${devices[@]}"
mkdir -p build/fuzz/artifacts
# clang's runtime looks for a plain llvm-symbolizer on PATH; Debian's llvm-14 installs it under
# its own folder, and without it a crash's stack comes out as bare addresses.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" && -x "$symbolizer" ]]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
for fuzzer in "$bin"/device_fuzzer_*; do
  build=${fuzzer##*/device_fuzzer_}
  corpus=build/fuzz/corpus/$build
  mkdir -p "$corpus"
  echo "fuzz: $build for $seconds s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$build-" "$@" "$corpus" "$seeds"
done
