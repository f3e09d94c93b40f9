#!/usr/bin/env bash
# What a request body costs korvelServe a KiB: URL-encoded forms of 1 KiB to 1 MiB (a 17-byte
# form and one field of padding) posted to /v1/headphone/info one after another on one
# connection by h2load, over HTTP/2 and HTTP/1.1, against the bare 17-byte form. For each
# protocol and size it prints the service's CPU time a request (its threads' user and system
# time over the run, from /proc) and the wall time a request as h2load saw it, medians over
# ROUNDS rounds (default 3), and what each KiB added to the CPU time. The service runs on
# SERVICE_CPUS (default 2), h2load on CLIENT_CPUS (default 3). PROGRAMS="A B ..." compares builds
# of korvelServe_on_port (run from this tree's release stage), taking turns within each round.
#   bench/http/body_cost.sh [seconds per run, default 2]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-2}
rounds=${ROUNDS:-3}
command -v h2load >/dev/null || { echo "needs h2load" >&2; exit 1; }
build_release
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
service_cpus=${SERVICE_CPUS:-2}
client_cpus=${CLIENT_CPUS:-3}
read -ra programs <<<"${PROGRAMS:-$PWD/build/release/tests/service/korvelServe_on_port}"
ports=()
for i in "${!programs[@]}"; do
  mkdir -p "$work/$i"
  (cd build/release/service/stage && exec env TMPDIR="$work/$i" taskset -c "$service_cpus" "${programs[$i]}" 0) \
    >"$work/$i/service.out" 2>"$work/$i/service.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening ' "$work/$i/service.out" && break; sleep 0.1; done
  ports+=("$(awk '/^listening /{print $2}' "$work/$i/service.out")")
  [[ -n ${ports[$i]} ]] || { echo "${programs[$i]} did not start" >&2; exit 1; }
done
form='vid=4660&pid=4285'
sizes=(0 1 4 16 64 256 1024)
for kib in "${sizes[@]}"; do
  if ((kib == 0)); then printf '%s' "$form" >"$work/form.$kib"; continue; fi
  { printf '%s&pad=' "$form"; head -c $((kib * 1024 - ${#form} - 5)) /dev/zero | tr '\0' x; } >"$work/form.$kib"
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# run PROGRAM_INDEX PROTOCOL_FLAG FILE -> "cpu_us wall_us" a request of one run
run() {
  local before after
  before=$(cpu_ticks "${pids[$1]}")
  taskset -c "$client_cpus" h2load $2 -D "$duration" -c 1 -m 1 -d "$3" "http://127.0.0.1:${ports[$1]}/v1/headphone/info" >"$work/h2load.out"
  after=$(cpu_ticks "${pids[$1]}")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /^requests:/ { n = $8 }
    /^time for request:/ { v = $6; f = v ~ /us$/ ? 1 : v ~ /ms$/ ? 1000 : 1e6; gsub(/[a-z]+$/, "", v); wall = v * f }
    END { printf "%.1f %.1f\n", ticks * 1e6 / hz / n, wall }' "$work/h2load.out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A cpu=() wall=()
for r in $(seq "$rounds"); do
  for proto in h2 h1; do
    flag=; [[ $proto == h1 ]] && flag=--h1
    for kib in "${sizes[@]}"; do
      for i in "${!programs[@]}"; do
        read -r c w < <(run "$i" "$flag" "$work/form.$kib")
        cpu[$i.$proto.$kib]+="$c "
        wall[$i.$proto.$kib]+="$w "
      done
    done
  done
done
printf '%-40s %-5s %6s %10s %10s %10s\n' program proto KiB cpu_us wall_us cpu_us_KiB
for i in "${!programs[@]}"; do
  for proto in h2 h1; do
    base=$(tr ' ' '\n' <<<"${cpu[$i.$proto.0]}" | grep . | median)
    for kib in "${sizes[@]}"; do
      c=$(tr ' ' '\n' <<<"${cpu[$i.$proto.$kib]}" | grep . | median)
      w=$(tr ' ' '\n' <<<"${wall[$i.$proto.$kib]}" | grep . | median)
      per=$(awk -v c="$c" -v b="$base" -v k="$kib" 'BEGIN { if (k == 0) print "-"; else printf "%.2f", (c - b) / k }')
      printf '%-40s %-5s %6s %10s %10s %10s\n' "$(basename "${programs[$i]}")" "$proto" "$kib" "$c" "$w" "$per"
    done
  done
done
