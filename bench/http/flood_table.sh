#!/usr/bin/env bash
# korvelServe (release build, a free loopback port, at the descriptor limit it raises itself to:
# the hard limit) under every kind of flood, on both reactors: io_uring, and epoll (the service run
# through bench/http/without_uring, so that its io_uring set-up is refused and it falls back).
# A row's parts run at once, each KIND:COUNT:USER, USER own (the service's user, root) or other
# (nobody, through setpriv):
#   h1-bodies h2-bodies h2-pings  bench/http/body_flood from COUNT connections
#   h2-heads h1-heads idle        bench/http/head_flood holding COUNT connections
#   queued                        h2load, COUNT connections x 100 streams of POST
#                                 /v1/headphone/info, each stream sent again as it ends
# Each row and round starts a fresh service, greets it, takes its resident memory once idle,
# resets its peak (clear_refs), floods it for SECONDS while user 65533 sends 20 `GET /` spread over
# the flood (HTTP/1.1 and HTTP/2 in turn), reads the peak (VmHWM), and 5 s after the flood its
# resident memory again. Prints per row and round the growth (peak - idle), after - idle (kB), the
# slowest of the 20 (ms; 2000 for one not answered 200 in 2 s) and the load average, then the
# spread over the rounds; fails when a growth is above LIMIT_MIB (default 128) MiB, what stays
# after above SETTLE_MIB (default 16) MiB or a request took more than SLOWEST_MS (default 1000).
# Needs root.
#   bench/http/flood_table.sh [SECONDS a flood, default 5]   (ROUNDS=n, default 3; CPUS: a taskset
#   list of three cpus, default the machine's last three: the service on the first two, the
#   floods on the third, and the third user's requests on the service's, where they wait for its
#   few threads rather than for the floods' hundreds; ONLY=regex: the rows whose "reactor row"
#   matches)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
duration=${1:-5}
rounds=${ROUNDS:-3}
limit_kb=$((${LIMIT_MIB:-128} * 1024))
settle_kb=$((${SETTLE_MIB:-16} * 1024))
slowest_limit=${SLOWEST_MS:-1000}
[[ $(id -u) -eq 0 ]] || { echo "running the clients as other users needs root" >&2; exit 1; }
for tool in h2load curl setpriv taskset; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done
cores=$(nproc --all)
mapfile -t cpus < <(cpu_list "${CPUS:-$((cores - 3))-$((cores - 1))}")
((${#cpus[@]} >= 2)) || { echo "CPUS needs two cpus at least" >&2; exit 1; }
export SERVICE_CPUS=${cpus[0]},${cpus[1]}
client_cpus=${cpus[2]:-${cpus[1]}}
build_release
cmake --build --preset release -j 3 --target body_flood head_flood without_uring >/dev/null
descriptors=$(ulimit -Hn)
ulimit -n "$descriptors"
# Room below the limit for the service's own files and the third user.
most=$((descriptors - 500))
part=$((most / 8))

flood_workspace build/release/bench/http/body_flood build/release/bench/http/head_flood
printf '%s' "vid=4660&pid=4285" >"$work/form"
chmod 644 "$work/form"

rows=(
  "bodies-own h2-bodies:300:own h1-bodies:300:own"
  "bodies-other h2-bodies:300:other h1-bodies:300:other"
  "h2-heads-own h2-heads:$most:own"
  "h2-heads-other h2-heads:$most:other"
  "h1-heads-own h1-heads:$most:own"
  "h1-heads-other h1-heads:$most:other"
  "idle-own idle:$most:own"
  "idle-other idle:$most:other"
  "queued-own queued:20:own"
  "queued-other queued:20:other"
  "pings-own h2-pings:600:own"
  "pings-other h2-pings:600:other"
  "all-at-once $(for who in own other; do
    echo "h2-bodies:100:$who h1-bodies:100:$who h2-pings:100:$who h2-heads:$part:$who h1-heads:$part:$who"
    echo "idle:$part:$who queued:10:$who"
  done | tr '\n' ' ')"
)
reactors=(io_uring epoll)

# One part's client, on the clients' cpu: KIND:COUNT:USER -> what it sent.
run_part() {
  local kind count who as=()
  IFS=: read -r kind count who <<<"$1"
  [[ $who == other ]] && as=("${other_user[@]}")
  local client=(taskset -c "$client_cpus" "${as[@]}")
  case $kind in
    h1-bodies | h2-bodies | h2-pings) "${client[@]}" "$work/body_flood" "$kind" "$port" "$duration" "$count" ;;
    h2-heads | h1-heads | idle) "${client[@]}" "$work/head_flood" "$kind" "$port" "$duration" "$count" ;;
    queued)
      # h2load's time starts once all its connections are made: the deadline ends it else.
      "${client[@]}" timeout -k 1 "$((duration + 2))" h2load -c "$count" -m 100 -D "$duration" -d "$work/form" \
        -H 'Content-Type: application/x-www-form-urlencoded' "http://127.0.0.1:$port/v1/headphone/info" |
        awk '/^requests:/ { print $2, "requests" }' ;;
  esac
}

# The service's io_uring rings: none when it runs on epoll.
rings() { find "/proc/$1/fd" -lname 'anon_inode:\[io_uring\]' 2>/dev/null | wc -l; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores; descriptor limit $descriptors;" \
  "$rounds rounds of ${duration}s; service on cpus $SERVICE_CPUS, clients on $client_cpus"
format='%-8s %-15s %5s %5s %8s %10s %9s %10s  %-15s %s\n'
printf "$format" reactor row round rings idle_kB growth_kB after_kB slowest_ms "load average" "clients"
failed=0
for round in $(seq "$rounds"); do
  for reactor in "${reactors[@]}"; do
    wrap=
    [[ $reactor == epoll ]] && wrap=$PWD/build/release/bench/http/without_uring
    for row in "${rows[@]}"; do
      read -r label parts <<<"$row"
      [[ "$reactor $label" =~ ${ONLY:-.} ]] || continue
      sdk_states "$work"
      SERVICE_WRAP=$wrap start_idle_service
      ring_count=$(rings "$service_pid")
      part_pids=()
      i=0
      for p in $parts; do
        run_part "$p" >"$work/said.$i" 2>&1 &
        part_pids+=($!)
        i=$((i + 1))
      done
      slowest=$(slowest_request "$duration" http1.1,http2-prior-knowledge as_user 65533 taskset -c "$SERVICE_CPUS")
      for pid in "${part_pids[@]}"; do wait "$pid" || true; done
      kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the $label flood on $reactor" >&2; exit 1; }
      peak=$(status_kb "$service_pid" VmHWM)
      load=$(cut -d' ' -f1-3 /proc/loadavg)
      sleep 5
      after=$(status_kb "$service_pid" VmRSS)
      stop_service
      growth=$((peak - idle))
      stays=$((after - idle))
      said=$(cat "$work"/said.* | awk '{ $1 = $1; printf "%s%s", (NR > 1 ? "; " : ""), $0 }')
      rm -f "$work"/said.*
      printf "$format" "$reactor" "$label" "$round" "$ring_count" "$idle" "$growth" "$stays" "$slowest" "$load" "$said"
      echo "$growth $stays $slowest" >>"$work/figures_${reactor}_$label"
      ((growth <= limit_kb && stays <= settle_kb && slowest <= slowest_limit)) || failed=1
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-15s %26s %26s %22s\n' reactor row "growth kB min/med/max" "after kB min/med/max" "slowest ms min/med/max"
for reactor in "${reactors[@]}"; do
  for row in "${rows[@]}"; do
    read -r label _ <<<"$row"
    f=$work/figures_${reactor}_$label
    [[ -f $f ]] || continue
    printf '%-8s %-15s %26s %26s %22s\n' "$reactor" "$label" "$(cut -d' ' -f1 "$f" | spread)" \
      "$(cut -d' ' -f2 "$f" | spread)" "$(cut -d' ' -f3 "$f" | spread)"
  done
done
((failed == 0)) || {
  echo "a flood grew the service by more than ${LIMIT_MIB:-128} MiB, left more than ${SETTLE_MIB:-16} MiB or kept" \
    "a third user's request past ${slowest_limit} ms" >&2
  exit 1
}
