#!/usr/bin/env bash
# Peak resident memory of korvelServe (release build, a free loopback port) under floods of
# request bodies that never end (bench/http/body_flood.cpp), and what stays resident after them.
# Each row of `floods` runs its parts at once, a part being FLOOD:CONNECTIONS[:other], where
# `other` runs that client as another user (nobody, through setpriv; needs root, else the row is
# skipped). Each round starts a fresh service, greets it over both protocols, takes its resident
# memory once idle, resets its peak (clear_refs), floods it, reads the peak (VmHWM) and, 2 s after
# the flood, its resident memory again. Prints per row and round idle, peak, growth (peak - idle)
# and after - idle in kB, then the spread over the rounds; fails when a growth is above
# LIMIT_MIB (default 128) MiB or what stays after a flood above SETTLE_MIB (default 8) MiB.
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
limit_kb=$((${LIMIT_MIB:-128} * 1024))
settle_kb=$((${SETTLE_MIB:-8} * 1024))
build_release
cmake --build --preset release -j 3 --target body_flood parse_flood >/dev/null
command -v curl >/dev/null || { echo "missing curl (scripts/setup.sh)" >&2; exit 1; }
parse_flood=$PWD/build/release/bench/http/parse_flood

flood_workspace build/release/bench/http/body_flood

# Rows: a label, then the parts run together.
floods=(
  "chunk-line chunk-line:6"
  "h2-1 h2-bodies:1"
  "h2-5 h2-bodies:5"
  "h2-200 h2-bodies:200"
  "h2-500 h2-bodies:500"
  "h1-200 h1-bodies:200"
  "h2-300-other h2-bodies:300:other"
  "h1-300-other h1-bodies:300:other"
  "mix-500 h2-bodies:100 h1-bodies:100 h2-bodies:150:other h1-bodies:150:other"
  # Wide forms and header blocks are parse_floods below: they measure CPU and latency too.
)

# One part's client: FLOOD:CONNECTIONS[:other] -> what it sent.
run_part() {
  local kind connections who
  IFS=: read -r kind connections who <<<"$1"
  local as=()
  [[ $who == other ]] && as=("${other_user[@]}")
  "${as[@]}" "$flood" "$kind" "$port" "$duration" "$connections"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $rounds rounds of ${duration}s"
printf '%-14s %5s %9s %9s %10s %9s  %s\n' flood round idle_kB peak_kB growth_kB after_kB "sent"
failed=0
for round in $(seq "$rounds"); do
  for row in "${floods[@]}"; do
    read -r label parts <<<"$row"
    if [[ $parts == *:other* && ${#other_user[@]} -eq 0 ]]; then
      echo "$label: skipped (another user needs root and setpriv)"
      continue
    fi
    start_idle_service
    part_pids=()
    i=0
    for part in $parts; do
      run_part "$part" >"$work/said.$i" &
      part_pids+=($!)
      i=$((i + 1))
    done
    for pid in "${part_pids[@]}"; do wait "$pid"; done
    kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the $label flood" >&2; exit 1; }
    peak=$(status_kb "$service_pid" VmHWM)
    sleep 2
    after=$(status_kb "$service_pid" VmRSS)
    stop_service
    growth=$((peak - idle))
    stays=$((after - idle))
    said=$(awk '{ bytes += $1; conns += $4 } END { printf "%.0f MB over %d connections", bytes / 1e6, conns }' "$work"/said.*)
    rm -f "$work"/said.*
    printf '%-14s %5s %9s %9s %10s %9s  %s\n' "$label" "$round" "$idle" "$peak" "$growth" "$stays" "$said"
    echo "$growth $stays" >>"$work/figures_$label"
    ((growth <= limit_kb && stays <= settle_kb)) || failed=1
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %28s %28s\n' flood "growth kB min/median/max" "after - idle kB min/med/max"
for row in "${floods[@]}"; do
  read -r label _ <<<"$row"
  [[ -f $work/figures_$label ]] || continue
  printf '%-14s %28s %28s\n' "$label" "$(cut -d' ' -f1 "$work/figures_$label" | spread)" \
    "$(cut -d' ' -f2 "$work/figures_$label" | spread)"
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

((failed == 0)) || { echo "a flood grew the service by more than ${LIMIT_MIB:-128} MiB, or left more than ${SETTLE_MIB:-8} MiB" >&2; exit 1; }
