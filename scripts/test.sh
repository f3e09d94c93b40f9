#!/usr/bin/env bash
# Sets up the machine, checks that the driver's includes follow its layers and that the code is
# formatted as scripts/format.sh leaves it, builds everything with ASan + UBSan, runs every test
# through ctest, builds everything again in release and then runs each device fuzzer for a
# bounded time (KORVEL_FUZZ_SECONDS, default 60). Every build treats warnings as errors. Each phase's wall and CPU seconds are printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

phase() {  # phase NAME COMMAND...
  local name=$1
  shift
  local TIMEFORMAT="phase $name: %0R s wall, %0U s user, %0S s system"
  time "$@"
}

phase setup bash scripts/setup.sh
python3 scripts/check-layers.py
bash scripts/format.sh --check
jobs="${KORVEL_JOBS:-$(nproc)}"
export KORVEL_WERROR=ON  # scripts/fuzz.sh reads it too
phase asan-build eval 'cmake --preset asan -DKORVEL_WERROR=ON && cmake --build --preset asan -j "$jobs"'
# One entry more than cores: the service's black-box tests spend most of their time waiting on
# the service, and their slot would otherwise stand idle.
phase ctest ctest --preset asan -j "$((jobs + 1))" "$@"
# clang builds the sanitizer tree (38 % less CPU than GCC there); the release build is GCC's,
# since GCC warns of some faults (-Wrestrict, -Wstringop-overflow, -Warray-bounds) only when it
# optimises, in test code as in the rest: so the test programs build here too. On two busy cores
# that took 993 s against 246 s without them (docs/test-phases.md), well within CI's 90 minutes.
phase release-build eval 'cmake --preset ci-release && cmake --build --preset ci-release -j "$jobs"'
# The device fuzzers (built with the ASan tree) for a bounded time, so a regression on hostile
# descriptors shows.
phase fuzzers bash scripts/fuzz.sh "${KORVEL_FUZZ_SECONDS:-60}"
