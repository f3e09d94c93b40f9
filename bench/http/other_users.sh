#!/usr/bin/env bash
# What one other local user's load leaves a third user: korvelServe's release build (a free
# loopback port) with the stand-in SDKs on copies of their example states. Each row's load runs as
# user nobody (65534, through setpriv; needs root):
#   queued-info   h2load, 20 connections x 100 streams of POST /v1/headphone/info, each stream
#                 sent again as it ends
#   idle-conns    600 connections opened and left idle, nothing sent
# 2 s into it, user 65533 sends 20 requests one after the other: the headset's info, the Brisel
# device's info and GET / in turn, over HTTP/1.1 and HTTP/2 in turn. Prints per row and round the
# slowest of the 20 (ms, curl's total time) and how many were not answered 200 within 10 s, with
# the load average; then the slowest over the rounds.
#   bench/http/other_users.sh   (ROUNDS=n, default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
rounds=${ROUNDS:-3}
[[ $(id -u) -eq 0 ]] || { echo "running the clients as other users needs root" >&2; exit 1; }
for tool in h2load curl setpriv; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done
build_release

work=$(mktemp -d)
chmod 755 "$work"
service_pid=
load_pid=
stop() {
  for pid in $load_pid $service_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  load_pid= service_pid=
}
trap 'stop; rm -rf "$work"' EXIT

readonly ids="vid=4660&pid=4285"
printf '%s' "$ids" >"$work/form"
cp tests/service/support/hold_connections.py "$work/hold.py"
chmod 644 "$work/form" "$work/hold.py"

# The row's load as nobody, in the background.
start_load() {
  case $1 in
    queued-info)
      as_user 65534 h2load -c 20 -m 100 -D 30 -d "$work/form" -H 'Content-Type: application/x-www-form-urlencoded' \
        "http://127.0.0.1:$port/v1/headphone/info" >"$work/load.out" 2>&1 & ;;
    idle-conns) as_user 65534 /usr/bin/python3 "$work/hold.py" "$port" 600 60 >"$work/load.out" 2>&1 & ;;
  esac
  load_pid=$!
}

# The third user's 20 requests -> "slowest_ms failed"
third_user() {
  local requests=(
    "-H Content-Type:application/x-www-form-urlencoded --data-binary $ids /v1/headphone/info"
    "-H Content-Type:application/x-www-form-urlencoded --data-binary device_type=1 /v2/brisel/info"
    "/"
  )
  local protos=(--http1.1 --http2-prior-knowledge) slowest=0 failed=0
  for i in $(seq 0 19); do
    local args=(${requests[$((i % 3))]}) path
    path=${args[-1]}
    unset 'args[-1]'
    read -r code seconds < <(as_user 65533 curl -s -o /dev/null --max-time 10 "${protos[$((i % 2))]}" "${args[@]}" \
      -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port$path" || true)
    [[ $code == 200 ]] || failed=$((failed + 1))
    slowest=$(awk -v a="$slowest" -v b="${seconds:-10}" 'BEGIN { b *= 1000; print (b > a ? b : a) }')
  done
  printf '%.0f %d\n' "$slowest" "$failed"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $rounds rounds"
printf '%-12s %6s %12s %7s  %s\n' row round slowest_ms failed "load average"
for row in queued-info idle-conns; do
  for round in $(seq "$rounds"); do
    sdk_states "$work"
    start_release_service "$work"
    start_load "$row"
    sleep 2
    read -r slowest failed < <(third_user)
    printf '%-12s %6s %12s %7s  %s\n' "$row" "$round" "$slowest" "$failed" "$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "$slowest" >>"$work/$row.slowest"
    stop
  done
  echo "$row: slowest over the rounds $(sort -n "$work/$row.slowest" | tail -1) ms"
done
