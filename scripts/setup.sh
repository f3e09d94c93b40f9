#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and benchmarks with.
# Safe to run again; needs root (or sudo) the first time.
set -euo pipefail

packages=(
  # toolchain, and python3 for the driver's layer check (scripts/check-layers.py)
  build-essential g++ cmake ninja-build pkg-config git python3
  # the libFuzzer targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # service
  libboost1.81-dev nlohmann-json3-dev libnghttp2-dev libhidapi-dev
  libfftw3-dev libpulse-dev libx11-dev libxrandr-dev liburing-dev
  # real clients and peers the tests and benchmarks run against
  curl jq nghttp2-client wrk nginx-light pulseaudio pulseaudio-utils sox xvfb x11-apps
  # setpriv: a black-box test runs a client as another user
  util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
