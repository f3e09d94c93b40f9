#!/usr/bin/env bash
# Peak resident memory of korvelServe (release build, a free loopback port) under request bodies
# that never end (bench/http/body_flood.cpp): an HTTP/1.1 chunk-size line without its line end
# from 6 connections, and 100 HTTP/2 streams of 1 MiB - 1000 bytes without END_STREAM from 1 and
# from 5 connections. Each round starts a fresh service, greets it over both protocols, takes its
# resident memory once idle, resets its peak (clear_refs), floods it and reads the peak (VmHWM).
# Prints each flood's idle and peak kB per round and the growth (peak - idle) over the rounds;
# fails when a growth is above LIMIT_MIB (default 6) MiB a connection.
# Then the parse floods (bench/http/parse_flood.cpp): 1 MiB forms of 150,000 names from 64
# HTTP/1.1 connections, and 127 KB HTTP/2 header blocks naming one table entry again and again
# from 6 connections; beside the growth each prints the service's CPU seconds and what
# `GET /` over HTTP/2 took meanwhile (a request every 0.2 s: median and most, in ms).
#   bench/http/body_memory.sh [seconds a flood, default 10]   (ROUNDS=n, default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-10}
rounds=${ROUNDS:-3}
limit_kb=$(( ${LIMIT_MIB:-6} * 1024 ))
build_release
cmake --build --preset release -j 3 --target body_flood parse_flood >/dev/null
command -v curl >/dev/null || { echo "missing curl (scripts/setup.sh)" >&2; exit 1; }
flood=$PWD/build/release/bench/http/body_flood
parse_flood=$PWD/build/release/bench/http/parse_flood

work=$(mktemp -d)
service_pid=
stop_service() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  service_pid=
}
trap 'stop_service; rm -rf "$work"' EXIT

status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# A fresh service, greeted over both protocols and left a second: its idle kB, its peak reset.
start_idle_service() {
  start_release_service "$work"
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break; sleep 0.1; done
  curl -s -o /dev/null --max-time 5 --http2-prior-knowledge "http://127.0.0.1:$port/"
  sleep 1
  idle=$(status_kb "$service_pid" VmRSS)
  echo 5 >"/proc/$service_pid/clear_refs"
}

floods=("chunk-line 6" "h2-bodies 1" "h2-bodies 5")
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $rounds rounds of ${duration}s"
printf '%-10s %5s %5s %10s %10s %10s  %s\n' flood conns round idle_kB peak_kB growth_kB "flood client"
failed=0
for round in $(seq "$rounds"); do
  for f in "${floods[@]}"; do
    read -r kind connections <<<"$f"
    start_idle_service
    said=$("$flood" "$kind" "$port" "$duration" "$connections")
    kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the $kind flood" >&2; exit 1; }
    peak=$(status_kb "$service_pid" VmHWM)
    stop_service
    growth=$((peak - idle))
    printf '%-10s %5s %5s %10s %10s %10s  %s\n' "$kind" "$connections" "$round" "$idle" "$peak" "$growth" "$said"
    echo "$growth" >>"$work/growth_${kind}_$connections"
    ((growth <= limit_kb * connections)) || failed=1
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %5s %28s\n' flood conns "growth kB min / median / max"
for f in "${floods[@]}"; do
  read -r kind connections <<<"$f"
  sort -n "$work/growth_${kind}_$connections" |
    awk -v k="$kind" -v c="$connections" '{ v[NR] = $1 } END { printf "%-10s %5s %10s / %s / %s\n", k, c, v[1], v[int((NR + 1) / 2)], v[NR] }'
done

# The parse floods: memory, the service's CPU time (user + system ticks of /proc/PID/stat) and
# the time of `GET /` over HTTP/2 while the flood runs.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$1/stat"; }
greeting_ms() {
  local until=$((SECONDS + duration))
  while ((SECONDS < until)); do
    curl -s -o /dev/null --max-time 10 --http2-prior-knowledge -w '%{time_total}\n' "http://127.0.0.1:$port/" || true
    sleep 0.2
  done | awk '{ printf "%.0f\n", $1 * 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%s / %s", v[int((NR + 1) / 2)], v[NR] }'
}
parse_floods() {
  local kinds=("wide-form 64" "header-block 6") kind connections round said before greeting peak growth
  printf '%-12s %5s %5s %10s %10s %10s %8s %12s  %s\n' flood conns round idle_kB peak_kB growth_kB cpu_s \
    "GET/ med/max" "flood client"
  for round in $(seq "$rounds"); do
    for f in "${kinds[@]}"; do
      read -r kind connections <<<"$f"
      start_idle_service
      before=$(cpu_seconds "$service_pid")
      "$parse_flood" "$kind" "$port" "$duration" "$connections" >"$work/said" &
      local client=$!
      greeting=$(greeting_ms)
      wait "$client"
      said=$(cat "$work/said")
      kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the $kind flood" >&2; exit 1; }
      peak=$(status_kb "$service_pid" VmHWM)
      local cpu
      cpu=$(awk -v a="$before" -v b="$(cpu_seconds "$service_pid")" 'BEGIN { printf "%.1f", b - a }')
      stop_service
      growth=$((peak - idle))
      printf '%-12s %5s %5s %10s %10s %10s %8s %12s  %s\n' "$kind" "$connections" "$round" "$idle" "$peak" "$growth" \
        "$cpu" "$greeting" "$said"
      echo "$growth" >>"$work/growth_${kind}_$connections"
    done
  done
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  for f in "${kinds[@]}"; do
    read -r kind connections <<<"$f"
    sort -n "$work/growth_${kind}_$connections" |
      awk -v k="$kind" -v c="$connections" '{ v[NR] = $1 } END { printf "%-12s %5s %10s / %s / %s\n", k, c, v[1], v[int((NR + 1) / 2)], v[NR] }'
  done
}
parse_floods

((failed == 0)) || { echo "a flood grew the service by more than ${LIMIT_MIB:-6} MiB a connection" >&2; exit 1; }
