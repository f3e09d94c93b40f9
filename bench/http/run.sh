#!/usr/bin/env bash
# GET / on korvelServe (its release build on a free loopback port, so a running service on 5800
# is left alone) and on nginx answering the same greeting (127.0.0.1:5810 and 5811), both
# running side by side on the same cores, the load tools on the others:
# wrk over HTTP/1.1 with 64 connections, h2load over HTTP/2 with 16 clients x 100 streams.
# Each round measures both servers one after the other (the order alternates) and gives the
# ratio korvelServe / nginx; prints the median of the rounds and the spread of the ratio.
#   bench/http/run.sh [seconds per run, default 5]
#   ROUNDS=n (default 3), SERVER_CPUS / CLIENT_CPUS (taskset lists, default a quarter of the
#   cores for the servers, the rest for the load tools)
# Only loopback addresses are used.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-5}
rounds=${ROUNDS:-3}
side_by_side wrk h2load nginx curl taskset

load() { taskset -c "$client_cpus" "$@"; }

# wrk URL -> "requests/s p99_ms"
run_wrk() {
  load wrk -t "$client_cores" -c 64 -d "${duration}s" --latency "$1" >"$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.3f", v }' "$work/wrk.out")
  echo "$rps $p99"
}

# h2load URL -> "requests/s p99_ms" (p99 from the per-request log)
run_h2load() {
  rm -f "$work/h2.log"
  load h2load -c 16 -m 100 -t "$client_cores" -D "$duration" --warm-up-time=1 --log-file="$work/h2.log" "$1" >"$work/h2.out"
  local rps p99
  read -r rps _ p99 < <(h2load_figures "$work/h2.out" "$work/h2.log")
  echo "$rps $p99"
}

# One round of a protocol: both servers, the order alternating between rounds so that a load
# rising during the run favours neither; appends "k_rps k_p99 n_rps n_p99 ratio".
round() {  # round RUNNER KORVEL_URL NGINX_URL ROUND_NUMBER
  local runner=$1 k n
  if (($4 % 2)); then n=$($runner "$3"); k=$($runner "$2"); else k=$($runner "$2"); n=$($runner "$3"); fi
  read -r kr kp <<<"$k"
  read -r nr np <<<"$n"
  echo "$kr $kp $nr $np $(awk -v a="$kr" -v b="$nr" 'BEGIN { printf "%.3f", a / b }')"
}

loads=()
for r in $(seq "$rounds"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  round run_wrk "http://127.0.0.1:$port/" http://127.0.0.1:5810/ "$r" >>"$work/h1"
  round run_h2load "http://127.0.0.1:$port/" http://127.0.0.1:5811/ "$r" >>"$work/h2"
done
kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the run" >&2; exit 1; }

median() {  # median of column $1 of stdin
  sort -g -k"$1","$1" | awk -v c="$1" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
spread() {  # min-max of column $1 of stdin
  sort -g -k"$1","$1" | awk -v c="$1" 'NR == 1 { lo = $c } { hi = $c } END { printf "%.2f-%.2f", lo, hi }'
}
echo "servers on cpus $server_cpus, load tools on cpus $client_cpus; $rounds rounds of ${duration}s;" \
  "1-min load average at each round: ${loads[*]} ($cores cores)"
printf '%-22s %12s %8s %12s %8s %7s %11s\n' protocol korvel_rps p99_ms nginx_rps p99_ms ratio spread
for protocol in "h1 HTTP/1.1 wrk c=64" "h2 HTTP/2 h2load 16x100"; do
  read -r file name <<<"$protocol"
  printf '%-22s %12.0f %8s %12.0f %8s %7.2f %11s\n' "$name" "$(median 1 <"$work/$file")" "$(median 2 <"$work/$file")" \
    "$(median 3 <"$work/$file")" "$(median 4 <"$work/$file")" "$(median 5 <"$work/$file")" "$(spread 5 <"$work/$file")"
done
if [[ -n ${VERBOSE:-} ]]; then
  echo "rounds (korvelServe rps, p99 ms, nginx rps, p99 ms, ratio):"
  sed 's/^/  HTTP\/1.1 /' "$work/h1"
  sed 's/^/  HTTP\/2   /' "$work/h2"
fi
