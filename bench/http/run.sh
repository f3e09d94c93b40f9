#!/usr/bin/env bash
# GET / on korvelServe (the service's code on a free loopback port, so a running service on 5800
# is left alone) and on nginx answering a fixed 200 (127.0.0.1:5810 and 5811):
# wrk over HTTP/1.1 with 64 connections, h2load over HTTP/2 with 100 streams. Prints requests/s,
# p99 latency and the ratio korvelServe / nginx for each protocol.
#   bench/http/run.sh [seconds per run, default 5]   (ROUNDS=n rounds, default 3)
# Builds the release stage when it is missing. Only loopback addresses are used.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-5}
build_release
for tool in wrk h2load nginx curl; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done
for port in 5810 5811; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "port $port is taken" >&2; exit 1; fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $work/nginx.pid;
error_log stderr error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:5810; location / { default_type "text/plain; charset=utf-8"; return 200 "Korvel Serve"; } }
  server { listen 127.0.0.1:5811 http2; location / { default_type "text/plain; charset=utf-8"; return 200 "Korvel Serve"; } }
}
CONF
nginx -c "$work/nginx.conf" -e stderr &
pids+=($!)
start_release_service "$work"
pids+=("$service_pid")
for url in "http://127.0.0.1:$port/" http://127.0.0.1:5810/; do
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "$url" && break; sleep 0.1; done
done

# wrk URL -> "requests/s p99_ms"
run_wrk() {
  wrk -t 4 -c 64 -d "${duration}s" --latency "$1" >"$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.3f", v }' "$work/wrk.out")
  echo "$rps $p99"
}

# h2load URL -> "requests/s p99_ms" (p99 from the per-request log)
run_h2load() {
  rm -f "$work/h2.log"
  h2load -c 4 -m 100 -t 4 -D "$duration" --warm-up-time=1 --log-file="$work/h2.log" "$1" >"$work/h2.out"
  local rps p99
  rps=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) { v = $(i - 1); gsub(/,/, "", v); print v } }' "$work/h2.out")
  p99=$(awk -F'\t' '{ print $3 }' "$work/h2.log" | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] / 1000 }')
  echo "$rps $p99"
}

# Rounds alternate between the two servers; the best round of each counts, which evens out a
# busy machine.
best() {  # best "rps p99" of the given lines (highest rps)
  sort -k1,1 -g -r | head -1
}
rounds=${ROUNDS:-3}
for _ in $(seq "$rounds"); do
  run_wrk "http://127.0.0.1:$port/" >>"$work/k1"
  run_wrk http://127.0.0.1:5810/ >>"$work/n1"
  run_h2load "http://127.0.0.1:$port/" >>"$work/k2"
  run_h2load http://127.0.0.1:5811/ >>"$work/n2"
done
read -r k1 k1p99 < <(best <"$work/k1")
read -r n1 n1p99 < <(best <"$work/n1")
read -r k2 k2p99 < <(best <"$work/k2")
read -r n2 n2p99 < <(best <"$work/n2")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $rounds rounds of ${duration}s"

printf '%-22s %14s %10s %14s %10s %8s\n' protocol korvelServe_rps p99_ms nginx_rps p99_ms ratio
printf '%-22s %14.0f %10s %14.0f %10s %8.2f\n' "HTTP/1.1 wrk c=64" "$k1" "$k1p99" "$n1" "$n1p99" "$(awk -v a="$k1" -v b="$n1" 'BEGIN { print a / b }')"
printf '%-22s %14.0f %10s %14.0f %10s %8.2f\n' "HTTP/2 h2load m=100" "$k2" "$k2p99" "$n2" "$n2p99" "$(awk -v a="$k2" -v b="$n2" 'BEGIN { print a / b }')"
