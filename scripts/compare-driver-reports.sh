#!/usr/bin/env bash
# driver-host reports of every build profile for every example device, without streaming.
#   scripts/compare-driver-reports.sh write DIR [BUILD_DIR]   writes DIR/BUILD-DEVICE.json
#   scripts/compare-driver-reports.sh compare DIR_A DIR_B     exits 1 unless both hold the same reports
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
builds=(Drovask_Q31_PRO Korvel_Tamsin)

write_reports() {
  local out="$1" bin="${2:-$root/build/asan}/bin/driver-host"
  mkdir -p "$out"
  for build in "${builds[@]}"; do
    for device in "$root"/testbed/devices/*.json; do
      local name
      name="$(basename "$device" .json)"
      # a device whose start fails still writes its report; the exit status is not the check
      "$bin" --build "$build" --device "$device" --report "$out/$build-$name.json" >/dev/null 2>&1 || true
      [[ -s "$out/$build-$name.json" ]] || { echo "no report: $build $name" >&2; exit 2; }
    done
  done
}

compare_reports() {
  local a="$1" b="$2" status=0
  for report in "$a"/*.json "$b"/*.json; do
    local name
    name="$(basename "$report")"
    if ! cmp -s "$a/$name" "$b/$name"; then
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
