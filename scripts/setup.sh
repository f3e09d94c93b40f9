#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and benchmarks with, and any more
# packages named as arguments (a benchmark's peer, say).
# Safe to run again; needs root, or sudo for a user that has it, when a package is missing.
set -euo pipefail

packages=(
  # toolchain, and python3 for the driver's layer check (scripts/check-layers.py)
  build-essential g++ cmake ninja-build pkg-config git python3
  # clang and its sanitizer runtimes build the sanitizer tree and the libFuzzer targets
  # (scripts/fuzz.sh); llvm puts llvm-symbolizer on PATH, where clang's runtime looks for it to
  # give a sanitizer report's stack its files and lines
  clang libclang-rt-14-dev llvm-14 llvm
  # scripts/format.sh
  clang-format
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # service
  libboost1.81-dev nlohmann-json3-dev libnghttp2-dev libhidapi-dev
  libfftw3-dev libpulse-dev libx11-dev libxrandr-dev liburing-dev
  # real clients and peers the tests and benchmarks run against
  curl jq nghttp2-client wrk nginx-light pulseaudio pulseaudio-utils sox xvfb x11-apps
  # setpriv: a black-box test runs a client as another user
  util-linux
  # perf for bench/http/per_request.sh, /usr/bin/time for docs/test-phases.md and
  # bench/host/stream_memory.sh
  linux-perf time
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup.sh: these packages are missing: ${missing[*]}" >&2
    echo "setup.sh: installing them needs root, and this user has no sudo; run scripts/setup.sh as root" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
