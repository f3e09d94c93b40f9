#!/usr/bin/env bash
# The headset routes on korvelServe's release build (a free loopback port) against the stand-in
# SDKs, one headset in each state file: h2load over HTTP/2, 4 clients x 10 streams, the headset's
# info and reads and writes of one property per SDK. Prints requests/s and p99 latency per route,
# best of the rounds. The headphone state counts its writes down ("accepts_writes"), so every
# headphone write changes it and is saved, synced to the disk as a write of a new value is; the
# Brisel write stores the value the record has, which saves nothing.
#   bench/http/sdk_routes.sh [seconds per run, default 3]   (ROUNDS=n rounds, default 3)
#   STATE_PAD_BYTES=n: each state file also holds a text member of n bytes, a large state
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-3}
rounds=${ROUNDS:-3}
build_release
for tool in h2load curl; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done

work=$(mktemp -d "${STATE_DIR:-${TMPDIR:-/tmp}}/sdk_routes.XXXXXX")
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

pad=$(head -c "${STATE_PAD_BYTES:-0}" /dev/zero | tr '\0' x)
printf '%s' '{"endpoints":[{"id":"02000000000000000000000000000000","properties":{'\
'"InstanceID":"SWD\\MMDEVAPI\\{0.0.0.00000000}.{2}","USBVendorID":4660,"USBProductID":4285,"MutingState":0,'\
'"Enable_EQ_GFX":1}}],"accepts_writes":1000000000,"padding":"'"$pad"'"}' >"$work/ab.json"
printf '{"padding":"%s"}' "$pad" >"$work/yar.json"
export ABVLOR_SDK_STATE=$work/ab.json YAR_SDK_STATE=$work/yar.json
start_release_service "$work"
base="http://127.0.0.1:$port"
# The Brisel device is stored by its first write; reads before it have nothing to read.
curl -s -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' \
  --data-binary 'device_type=1&pro_str=mainVol&pro_val=30' "$base/v2/brisel/property"

routes=(
  "/v1/headphone/info vid=4660&pid=4285"
  "/v1/headphone/get_property vid=4660&pid=4285&device_type=1&pro_str=MutingState&pro_val=0"
  "/v1/headphone/property vid=4660&pid=4285&device_type=1&pro_str=MutingState&pro_val=1"
  "/v2/brisel/get_property device_type=1&pro_str=mainVol&pro_val=0"
  "/v2/brisel/property device_type=1&pro_str=mainVol&pro_val=31"
)

# "PATH FORM" -> "requests/s p99_ms"; every answer must be a 2xx
run_route() {
  local path form rps p99
  read -r path form <<<"$1"
  printf '%s' "$form" >"$work/form"
  rm -f "$work/h2.log"
  h2load -c 4 -m 10 -t 2 -D "$duration" --warm-up-time=1 -d "$work/form" \
    -H 'Content-Type: application/x-www-form-urlencoded' --log-file="$work/h2.log" "$base$path" >"$work/h2.out"
  grep -q '^status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' "$work/h2.out" || { echo "$path answered errors" >&2; cat "$work/h2.out" >&2; exit 1; }
  read -r rps _ p99 < <(h2load_figures "$work/h2.out" "$work/h2.log")
  echo "$rps $p99"
}

# A route measured must be served, not refused: its envelope says code 200.
for route in "${routes[@]}"; do
  read -r path form <<<"$route"
  answer=$(curl -s -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$form" "$base$path")
  [[ $answer == '{"code":200,'* ]] || { echo "$path answered $answer" >&2; exit 1; }
done

for _ in $(seq "$rounds"); do
  for i in "${!routes[@]}"; do run_route "${routes[$i]}" >>"$work/route_$i"; done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $rounds rounds of ${duration}s"
printf '%-30s %12s %10s\n' route req_per_s p99_ms
for i in "${!routes[@]}"; do
  read -r path _ <<<"${routes[$i]}"
  read -r rps p99 < <(sort -k1,1 -g -r "$work/route_$i" | head -1)
  printf '%-30s %12.0f %10s\n' "$path" "$rps" "$p99"
done
kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the run" >&2; exit 1; }
