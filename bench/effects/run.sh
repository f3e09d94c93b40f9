#!/usr/bin/env bash
# Runs the effects benchmark against ffmpeg: installs Debian's ffmpeg when it is missing
# (large, so only here), builds the release preset and runs bench_effects in a scratch folder,
# pinned to one core (BENCH_CPU, default 0) with ffmpeg's runs beside it on the same core.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bash "$root/scripts/setup.sh" ffmpeg
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target bench_effects -j3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
taskset -c "${BENCH_CPU:-0}" "$root/build/release/bench/effects/bench_effects" "$work" "$@"
