#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer tree (preset asan) and runs each driver build's device
# fuzzer for SECONDS (default 60) from its seeds (every device file of testbed/devices, the
# hostile ones included, and one per HAL class of the build's factory tables) with the
# dictionary of the tables' chip codes and device ids. Fails on any sanitizer report, leak or
# balance left over; a crashing input is kept as build/fuzz/artifacts/<build>-crash-*. More
# libFuzzer flags may follow the seconds.
#   scripts/fuzz.sh reach   runs every seed and corpus input once instead and prints, per build,
#                           the HAL classes they reach and those the tables name that the
#                           build's factory gives no device; fails when a class it gives some
#                           device is not reached.
# KORVEL_WERROR=ON (as scripts/test.sh sets it) makes the build's warnings errors; unset, the
# tree keeps what it was configured with.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=fuzz
if [ "${1:-}" = reach ]; then
  mode=reach
  shift
fi
seconds=${1:-60}
shift || true
cmake --preset asan ${KORVEL_WERROR:+-DKORVEL_WERROR="$KORVEL_WERROR"} >/dev/null
cmake --build --preset asan --target fuzzers -j "${FUZZ_BUILD_JOBS:-$(nproc)}"
bin=build/asan/bin
mapfile -t devices < <(find testbed/devices -name '*.json' | sort)
mkdir -p build/fuzz/artifacts
# clang's runtime looks for a plain llvm-symbolizer on PATH; Debian's llvm-14 installs it under
# its own folder, and without it a crash's stack comes out as bare addresses.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" && -x "$symbolizer" ]]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for fuzzer in "$bin"/device_fuzzer_*; do
  build=${fuzzer##*/device_fuzzer_}
  tables=build/fuzz/tables/$build
  corpus=build/fuzz/corpus/$build
  rm -rf "$tables"
  "$bin/fuzz-seeds-$build" "$tables" "${devices[@]}"
  mkdir -p "$corpus"
  if [ "$mode" = reach ]; then
    reached=$(KORVEL_FUZZ_HAL_CLASSES=1 "$fuzzer" -runs=0 -timeout=30 -rss_limit_mb=4096 "$corpus" "$tables/seeds" 2>&1 |
      sed -n 's/^hal class: //p' | sort -u)
    missing=$(comm -23 <(sort -u "$tables/chosen-classes.txt") <(echo "$reached"))
    never=$(comm -23 <(sort -u "$tables/named-classes.txt") <(sort -u "$tables/chosen-classes.txt"))
    echo "reach: $build: $(echo "$reached" | wc -l) classes: $(echo $reached)"
    [ -z "$never" ] || echo "reach: $build: named by the tables, given to no device by its factory: $(echo $never)"
    if [ -n "$missing" ]; then
      echo "reach: $build: given to some device, not reached: $(echo $missing)"
      status=1
    fi
    continue
  fi
  echo "fuzz: $build for $seconds s"
  "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -dict="$tables/chips.dict" -artifact_prefix="build/fuzz/artifacts/$build-" "$@" "$corpus" "$tables/seeds"
done
exit $status
