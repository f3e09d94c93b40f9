#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and runs korvelServe on 127.0.0.1:5800.
# KORVEL_JOBS sets the build's parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "${KORVEL_JOBS:-$(nproc)}" --target korvelServe_stage
stage=build/release/service/stage
cd "$stage"
PATH="$PWD:$PATH" exec ./korvelServe "$@"
