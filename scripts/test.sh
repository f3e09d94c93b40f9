#!/usr/bin/env bash
# Sets up the machine, checks that the driver's includes follow its layers, builds everything
# with ASan + UBSan, runs every test through ctest and then each device fuzzer for a bounded
# time (KORVEL_FUZZ_SECONDS, default 60). Both builds treat warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/check-layers.py
jobs=$(nproc)
export KORVEL_WERROR=ON  # scripts/fuzz.sh reads it too
cmake --preset asan -DKORVEL_WERROR=ON
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" "$@"
# The device fuzzers for a bounded time, so a regression on hostile descriptors shows.
bash scripts/fuzz.sh "${KORVEL_FUZZ_SECONDS:-60}"
