#!/usr/bin/env bash
# Peak resident memory of korvelServe (release build, a free loopback port) under floods of
# request heads held past their decode (bench/http/head_flood.cpp), what stays resident 5 s after,
# and the slowest of 20 `GET /` requests a third client sends over HTTP/1.1 during the flood.
# Each row is FLOOD CONNECTIONS [other]: `other` runs the flood as another user (nobody, through
# setpriv; needs root, else the row is skipped). The service runs at the descriptor limit it
# raises itself to (the hard limit); the own user's rows open nearly that many connections.
# Each round starts a fresh service, greets it, takes its resident memory once idle, resets its
# peak (clear_refs), floods it and reads the peak (VmHWM). Prints per row and round idle, peak,
# growth (peak - idle), after - idle in kB and the slowest request in ms, then the spread over
# the rounds; fails when a growth is above LIMIT_MIB (default 128) MiB or a request took more
# than SLOWEST_MS (default 1000).
#   bench/http/head_memory.sh [seconds a flood, default 10]   (ROUNDS=n, default 3; ONLY=regex:
#   the rows whose "FLOOD CONNECTIONS user" matches)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-10}
rounds=${ROUNDS:-3}
limit_kb=$((${LIMIT_MIB:-128} * 1024))
slowest_limit=${SLOWEST_MS:-1000}
build_release
cmake --build --preset release -j 3 --target head_flood >/dev/null
command -v curl >/dev/null || { echo "missing curl (scripts/setup.sh)" >&2; exit 1; }
descriptors=$(ulimit -Hn)
ulimit -n "$descriptors"
# Room below the limit for the service's own files and the third client.
most=$((descriptors - 500))

flood_workspace build/release/bench/http/head_flood

rows=(
  "h2-heads 1000"
  "h2-heads $most"
  "h2-fields 1000"
  "h1-heads $most"
  "h1-fields 2000"
  "h2-heads 256 other"
  "h2-fields 256 other"
  "h1-heads 256 other"
  "h1-fields 256 other"
)

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; descriptor limit $descriptors;" \
  "$rounds rounds of ${duration}s"
printf '%-10s %6s %-5s %5s %9s %9s %10s %9s %8s  %s\n' flood conns user round idle_kB peak_kB growth_kB after_kB \
  slowest_ms "flood client"
failed=0
for round in $(seq "$rounds"); do
  for row in "${rows[@]}"; do
    read -r kind connections who <<<"$row"
    [[ "$kind $connections ${who:-own}" =~ ${ONLY:-.} ]] || continue
    as=()
    if [[ $who == other ]]; then
      if [[ ${#other_user[@]} -eq 0 ]]; then echo "$kind $connections other: skipped (needs root and setpriv)"; continue; fi
      as=("${other_user[@]}")
    fi
    start_idle_service
    "${as[@]}" "$flood" "$kind" "$port" "$duration" "$connections" >"$work/said" &
    client=$!
    slowest=$(slowest_request "$(awk -v d="$duration" 'BEGIN { print d / 2 }')" http1.1)
    wait "$client"
    kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the $kind flood" >&2; exit 1; }
    peak=$(status_kb "$service_pid" VmHWM)
    sleep 5
    after=$(status_kb "$service_pid" VmRSS)
    stop_service
    growth=$((peak - idle))
    printf '%-10s %6s %-5s %5s %9s %9s %10s %9s %8s  %s\n' "$kind" "$connections" "${who:-own}" "$round" "$idle" \
      "$peak" "$growth" "$((after - idle))" "$slowest" "$(cat "$work/said")"
    echo "$growth $((after - idle)) $slowest" >>"$work/figures_${kind}_${connections}_${who:-own}"
    ((growth <= limit_kb && slowest <= slowest_limit)) || failed=1
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %6s %-5s %26s %26s %22s\n' flood conns user "growth kB min/med/max" "after kB min/med/max" \
  "slowest ms min/med/max"
for row in "${rows[@]}"; do
  read -r kind connections who <<<"$row"
  f=$work/figures_${kind}_${connections}_${who:-own}
  [[ -f $f ]] || continue
  printf '%-10s %6s %-5s %26s %26s %22s\n' "$kind" "$connections" "${who:-own}" "$(cut -d' ' -f1 "$f" | spread)" \
    "$(cut -d' ' -f2 "$f" | spread)" "$(cut -d' ' -f3 "$f" | spread)"
done
((failed == 0)) || { echo "a flood grew the service by more than ${LIMIT_MIB:-128} MiB or kept a request past ${slowest_limit} ms" >&2; exit 1; }
