#!/usr/bin/env bash
# GET /v1/rhythm/status on korvelServe (release build, a free loopback port) with h2load at 1,
# 100 and 500 concurrent HTTP/2 streams (1 client x 1, 1 x 100, 5 x 100). Prints requests/s,
# mean and p99 latency per level, and each level's rate as a share of the one-stream rate.
#   bench/http/rhythm_status.sh [seconds per run, default 5]   (ROUNDS=n rounds, default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-5}
build_release
for tool in h2load curl; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done

work=$(mktemp -d)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_release_service "$work"
url="http://127.0.0.1:$port/v1/rhythm/status"
for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "$url" && break; sleep 0.1; done

# clients streams_per_client -> "requests/s mean_ms p99_ms"
run_h2load() {
  rm -f "$work/h2.log"
  h2load -c "$1" -m "$2" -t "$1" -D "$duration" --warm-up-time=1 --log-file="$work/h2.log" "$url" >"$work/h2.out"
  h2load_figures "$work/h2.out" "$work/h2.log"
}

levels=("1 1" "1 100" "5 100")
rounds=${ROUNDS:-3}
for _ in $(seq "$rounds"); do
  for level in "${levels[@]}"; do
    read -r clients streams <<<"$level"
    run_h2load "$clients" "$streams" >>"$work/level_$((clients * streams))"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $rounds rounds of ${duration}s"
printf '%-8s %12s %10s %10s %10s\n' streams req_per_s mean_ms p99_ms share
base=
for level in "${levels[@]}"; do
  read -r clients streams <<<"$level"
  n=$((clients * streams))
  read -r rps mean p99 < <(sort -k1,1 -g -r "$work/level_$n" | head -1)
  base=${base:-$rps}
  printf '%-8s %12.0f %10s %10s %9.0f%%\n' "$n" "$rps" "$mean" "$p99" "$(awk -v a="$rps" -v b="$base" 'BEGIN { print 100 * a / b }')"
done
kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the run" >&2; exit 1; }
