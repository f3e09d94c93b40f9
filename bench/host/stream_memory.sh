#!/usr/bin/env bash
# Peak memory of driver-host streaming every engine of an example for SHORT and LONG seconds of
# the virtual clock, per build and example file: the device model measures what passes and
# keeps none of it, so a longer stream costs no more memory. SESSION=record records from the
# first capture filter instead (--record, --record-seconds): the recording is compared and
# written as it arrives, so it costs no more either.
#   [SESSION=record] bench/host/stream_memory.sh [BUILD_DIR] [SHORT] [LONG] [DEVICE_FILE...]
# Prints build, file, peak RSS in kB for each length and their ratio; fails when a ratio is
# above 1.2.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${1:-build/asan}
short=${2:-10}
long=${3:-100}
shift $(( $# < 3 ? $# : 3 ))
files=("$@")
if [ ${#files[@]} -eq 0 ]; then mapfile -t files < <(ls testbed/devices/*.json); fi
host="$build_dir/bin/driver-host"
recording=$(mktemp --suffix=.wav)
trap 'rm -f "$recording"' EXIT
session_args() {
  if [ "${SESSION:-stream}" = record ]; then echo "--record $recording --record-seconds $1"; else echo "--stream $1"; fi
}
# driver-host exits 1 for a device whose start it refused, which still counts; worse fails.
peak_kb() {
  local out status=0
  # shellcheck disable=SC2046
  out=$(/usr/bin/time -f %M "$host" --build "$1" --device "$2" $(session_args "$3") --virtual-clock 2>&1 >/dev/null) ||
    status=$?
  if [ "$status" -gt 1 ]; then
    echo "stream_memory.sh: driver-host exited with $status on $1 $2" >&2
    exit 1
  fi
  echo "$out" | tail -1
}
worst=0
for build in Drovask_Q31_PRO Korvel_Tamsin; do
  for file in "${files[@]}"; do
    a=$(peak_kb "$build" "$file" "$short")
    b=$(peak_kb "$build" "$file" "$long")
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')
    printf '%s %s %s kB %s kB %s\n' "$build" "$(basename "$file")" "$a" "$b" "$ratio"
    worst=$(awk -v w="$worst" -v r="$ratio" 'BEGIN { print (r > w) ? r : w }')
  done
done
echo "worst ratio $worst"
awk -v w="$worst" 'BEGIN { exit !(w <= 1.2) }'
