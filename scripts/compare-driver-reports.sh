#!/usr/bin/env bash
# driver-host reports of every build profile for every example device, once without streaming
# and once streaming for a short while.
#   scripts/compare-driver-reports.sh write DIR [BUILD_DIR]   writes DIR/BUILD-DEVICE.json
#   scripts/compare-driver-reports.sh compare DIR_A DIR_B     exits 1 unless both hold the same reports
# Needs jq.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
builds=(Drovask_Q31_PRO Korvel_Tamsin)

write_report() {
  local bin="$1" build="$2" device="$3" report="$4"
  shift 4
  # a device whose start fails still writes its report; the exit status is not the check
  "$bin" --build "$build" --device "$device" --report "$report" "$@" >/dev/null 2>&1 || true
  [[ -s "$report" ]] || { echo "no report: $report" >&2; exit 2; }
}

write_reports() {
  local out="$1" bin="${2:-$root/build/asan}/bin/driver-host"
  mkdir -p "$out"
  local devices
  mapfile -t devices < <(cd "$root/testbed/devices" && find . -name '*.json' | sort)
  for build in "${builds[@]}"; do
    for device in "${devices[@]}"; do
      local name
      name="${device#./}"
      name="${name%.json}"
      name="${name//\//-}"
      write_report "$bin" "$build" "$root/testbed/devices/$device" "$out/$build-$name.json"
      write_report "$bin" "$build" "$root/testbed/devices/$device" "$out/$build-$name-stream.json" --stream 0.3
    done
  done
}

# What a real-time stream moves in its window, and the window itself, vary from run to run;
# the rest of a report does not. Every such member, wherever it is, compares as 0.
run_varying='["frames_delivered", "frames_at_device", "frames_due", "packets", "stream_seconds"]'

without_run_varying() {
  jq --argjson varying "$run_varying" \
    'walk(if type == "object" then with_entries(if .key | IN($varying[]) then .value = 0 else . end) else . end)' "$1"
}

same_report() { cmp -s <(without_run_varying "$1") <(without_run_varying "$2"); }

compare_reports() {
  local a="$1" b="$2" status=0
  for report in "$a"/*.json "$b"/*.json; do
    local name
    name="$(basename "$report")"
    if [[ ! -f "$a/$name" || ! -f "$b/$name" ]] || ! same_report "$a/$name" "$b/$name"; then
      echo "differs: $name" >&2
      status=1
    fi
  done
  [[ $status -eq 0 ]] && echo "identical: $(ls "$a"/*.json | wc -l) reports"
  return $status
}

case "${1:-}" in
  write) write_reports "${2:?DIR}" "${3:-}" ;;
  compare) compare_reports "${2:?DIR_A}" "${3:?DIR_B}" ;;
  *) echo "usage: $0 write DIR [BUILD_DIR] | compare DIR_A DIR_B" >&2; exit 64 ;;
esac
