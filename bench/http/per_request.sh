#!/usr/bin/env bash
# What one HTTP/1.1 GET / costs korvelServe and nginx, side by side as in run.sh (servers on
# SERVER_CPUS, wrk with 64 connections on CLIENT_CPUS): system calls, epoll_wait and
# io_uring_enter calls and CPU time of the server's threads a request, counted by perf over each
# run, ROUNDS rounds (default 3) in alternating order. Needs perf with access to the syscall
# tracepoints (root, or kernel.perf_event_paranoid <= -1).
#   bench/http/per_request.sh [seconds per run, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-3}
rounds=${ROUNDS:-3}
side_by_side wrk nginx curl taskset perf

# measure NAME URL PIDS(comma-separated) -> "NAME requests/s syscalls epoll_waits uring_enters cpu_us" a request
measure() {
  perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_io_uring_enter,task-clock -p "$3" -o "$work/perf.csv" &
  local perf_pid=$!
  sleep 0.2
  taskset -c "$client_cpus" wrk -t "$client_cores" -c 64 -d "${duration}s" "$2" >"$work/wrk.out"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  awk -F, -v name="$1" '
    FNR == NR { if ($0 ~ /requests in/) n = $1; if ($0 ~ /^Requests\/sec:/) { split($0, f, " "); rps = f[2] } next }
    $3 == "raw_syscalls:sys_enter" { calls = $1 } $3 == "syscalls:sys_enter_epoll_wait" { waits = $1 }
    $3 == "syscalls:sys_enter_io_uring_enter" { enters = $1 }
    $3 == "task-clock" { ms = $1 }
    END { printf "%-12s %10.0f %9.2f %11.2f %12.2f %9.2f\n", name, rps, calls / n, waits / n, enters / n, ms * 1000 / n }
  ' "$work/wrk.out" "$work/perf.csv"
}

nginx_pids=$(pgrep -P "$nginx_pid" | paste -sd,)
printf '%-12s %10s %9s %11s %12s %9s\n' server req/s syscalls epoll_waits uring_enters cpu_us
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    measure korvelServe "http://127.0.0.1:$port/" "$service_pid"
    measure nginx http://127.0.0.1:5810/ "$nginx_pids"
  else
    measure nginx http://127.0.0.1:5810/ "$nginx_pids"
    measure korvelServe "http://127.0.0.1:$port/" "$service_pid"
  fi
done
