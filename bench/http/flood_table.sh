#!/usr/bin/env bash
# korvelServe (release build, a free loopback port, at the descriptor limit it raises itself to:
# the hard limit) under every kind of flood, on both reactors: io_uring, and epoll (the service run
# through bench/http/without_uring, so that its io_uring set-up is refused and it falls back).
# A row's parts run at once, each KIND:COUNT:USER, USER own (the service's user, root), other
# (nobody, through setpriv) or other2 (uid 65532):
#   h1-bodies h2-bodies h2-pings  bench/http/body_flood from COUNT connections
#   h1-unread h2-unread
#   h2-heads h1-heads idle        bench/http/head_flood holding COUNT connections
#   h1-arriving
#   queued                        h2load, COUNT connections x 100 streams of POST
#                                 /v1/headphone/info, each stream sent again as it ends
#   com                           the same of GET /com/auto-launch/check
#   uploads                       bench/http/upload_flood, COUNT connections x 50 uploads at once
#                                 of a form just under 1 MiB to POST /v1/rhythm/device_status;
#                                 every one must be answered 2xx within 60 s. One the service
#                                 refuses (REFUSED_STREAM, when its user's share of the handlers'
#                                 queue is full, as the user's own queued and com parts make it)
#                                 was not processed and is sent again, as browsers do; h2load
#                                 would count it failed and errored
# The request parts start half a second before the others, so that their connections are taken
# before the floods fill the shares. One none of whose connections the service took, while it
# refused its user one for a full share, says so: its requests were not within the limits, and
# such uploads are no miss.
# Each row and round starts a fresh service, greets it, takes its resident memory once idle,
# resets its peak (clear_refs), floods it for SECONDS while user 65533 sends 20 `GET /` spread over
# the flood (HTTP/1.1 and HTTP/2 in turn), reads the peak (VmHWM), and 5 s after the flood its
# resident memory again. Prints per row and round the growth (peak - idle), after - idle (kB), the
# slowest of the 20 (ms; 2000 for one not answered 200 in 2 s), the bytes the service logged (its
# stdout and stderr) a minute of flood and the load average, then the spread over the rounds;
# fails when a growth is above LIMIT_MIB (default 128) MiB, what stays after above SETTLE_MIB
# (default 16) MiB, a request took more than SLOWEST_MS (default 1000), the log grew more than
# LOG_KIB (default 1024) KiB a minute or an upload was not answered 200.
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
log_limit=$((${LOG_KIB:-1024} * 1024))
[[ $(id -u) -eq 0 ]] || { echo "running the clients as other users needs root" >&2; exit 1; }
for tool in h2load curl setpriv taskset; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done
cores=$(nproc --all)
mapfile -t cpus < <(cpu_list "${CPUS:-$((cores - 3))-$((cores - 1))}")
((${#cpus[@]} >= 2)) || { echo "CPUS needs two cpus at least" >&2; exit 1; }
export SERVICE_CPUS=${cpus[0]},${cpus[1]}
client_cpus=${cpus[2]:-${cpus[1]}}
build_release
cmake --build --preset release -j 3 --target body_flood head_flood upload_flood without_uring >/dev/null
# The service finds its schtasks stand-in, which the logon-task routes run, on PATH.
export PATH=$PWD/build/release/service/stage:$PATH
descriptors=$(ulimit -Hn)
ulimit -n "$descriptors"
# Room below the limit for the service's own files and the third user.
most=$((descriptors - 500))
part=$((most / 9))

flood_workspace build/release/bench/http/body_flood build/release/bench/http/head_flood \
  build/release/bench/http/upload_flood
printf '%s' "vid=4660&pid=4285" >"$work/form"
# Just under the 1 MiB a body may have; the padding is a field the form does not read.
{ printf 'vid=1ca6&pid=0103&pad='; head -c $((1024 * 1024 - 100)) /dev/zero | tr '\0' a; } >"$work/upload"
chmod 644 "$work/form" "$work/upload"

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
  "unread-h1-own h1-unread:600:own"
  "unread-h1-other h1-unread:600:other"
  "unread-h2-own h2-unread:300:own"
  "unread-h2-other h2-unread:300:other"
  "arriving-own h1-arriving:$most:own"
  "arriving-other h1-arriving:$most:other"
  "com-own com:20:own"
  "com-other com:20:other"
  "bodies-2-others h1-bodies:300:other h1-bodies:300:other2"
  "uploads-own uploads:40:own"
  "uploads-other uploads:40:other"
  "all-at-once $(for who in own other; do
    echo "h2-bodies:100:$who h1-bodies:100:$who h2-pings:100:$who h2-heads:$part:$who h1-heads:$part:$who"
    echo "idle:$part:$who h1-arriving:$part:$who queued:10:$who com:10:$who"
    echo "h1-unread:100:$who h2-unread:50:$who uploads:10:$who"
  done | tr '\n' ' ') h1-bodies:100:other2"
)
reactors=(io_uring epoll)

# A client's figures from its output: requests done, answered 2xx, and bytes received (none when
# no connection of it was taken; the service greets each one it takes with its SETTINGS), from
# h2load's or from upload_flood's, with a note.
h2load_said() {
  awk '/^requests:/ { done = $6 } /^status codes:/ { ok = $3 + 0 }
    /^traffic:/ { got = $3; gsub(/[()]/, "", got) } END { if (done != "") print done + 0, ok + 0, got + 0 }' "$1"
}
uploads_said() {
  awk '$1 == "uploads" { print $2 + 0, $4 + 0, $8 + 0, "(" $6 + 0 " refused and sent again)" }' "$1"
}

# Whether the service refused the user a connection while PID ran: one it takes waits for its
# head, one past the user's share of connections is closed at once, before a byte. Asked from the
# service's cpus, where the floods' hundreds of threads do not hold the asking up.
share_full_during() {
  local pid=$1
  shift
  while kill -0 "$pid" 2>/dev/null; do
    "$@" taskset -c "$SERVICE_CPUS" timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && cat <&3 >/dev/null' \
      _ "$port" 2>/dev/null && return 0
    sleep 0.25
  done
  return 1
}

# A request part: WHAT it sent and how many were answered, "ended by its deadline", or, when none
# of its connections was taken and its user's share was found full meanwhile, that it sent nothing
# within the limits (status 2). Status 1 too when fewer than ALL (unless empty) were answered 2xx.
# SAID reads the client's figures from its output.
#   request_part WHAT ALL SAID COMMAND...
request_part() {
  local what=$1 all=$2 said=$3 out=$work/client.$BASHPID full=0 figures
  shift 3
  "$@" >"$out" 2>&1 &
  local client=$!
  share_full_during "$client" "${as[@]}" && full=1
  wait "$client" || true
  figures=$("$said" "$out")
  rm -f "$out"
  if [[ -z $figures ]]; then echo "$what: the client ended by its deadline"; return 1; fi
  read -r done ok got note <<<"$figures"
  if ((got == 0 && full)); then echo "no connection taken: the user's share of connections was full"; return 2; fi
  if [[ -z $all ]]; then echo "$done $what, $ok answered 2xx"; else echo "$ok of $all $what answered 2xx${note:+ $note}"; fi
  [[ -z $all ]] || ((ok == all))
}

# One part's client, on the clients' cpu: KIND:COUNT:USER -> what it sent.
run_part() {
  local kind count who as=() n
  IFS=: read -r kind count who <<<"$1"
  [[ $who == other ]] && as=("${other_user[@]}")
  [[ $who == other2 ]] && as=(setpriv --reuid 65532 --regid 65532 --clear-groups)
  local client=(taskset -c "$client_cpus" "${as[@]}")
  case $kind in
    h1-bodies | h2-bodies | h2-pings | h1-unread | h2-unread)
      "${client[@]}" "$work/body_flood" "$kind" "$port" "$duration" "$count" ;;
    h2-heads | h1-heads | idle | h1-arriving) "${client[@]}" "$work/head_flood" "$kind" "$port" "$duration" "$count" ;;
    queued)
      # h2load's time starts once all its connections are made: the deadline ends it else.
      request_part "headset requests" "" h2load_said "${client[@]}" timeout -k 1 "$((duration + 10))" h2load -c "$count" -m 100 \
        -D "$duration" -d "$work/form" -H 'Content-Type: application/x-www-form-urlencoded' \
        "http://127.0.0.1:$port/v1/headphone/info" || true ;;
    com)
      request_part checks "" h2load_said "${client[@]}" timeout -k 1 "$((duration + 10))" h2load -c "$count" -m 100 -D "$duration" \
        "http://127.0.0.1:$port/com/auto-launch/check" || true ;;
    uploads)
      n=$((count * 50))
      # Uploads refused a connection for a full share were never within the limits: said, not missed.
      request_part uploads "$n" uploads_said "${client[@]}" timeout -k 1 61 "$work/upload_flood" "$port" "$count" 50 \
        /v1/rhythm/device_status "$work/upload" 60 || (($? == 2)) || touch "$work/uploads_missed" ;;
  esac
}

# The service's io_uring rings: none when it runs on epoll.
rings() { find "/proc/$1/fd" -lname 'anon_inode:\[io_uring\]' 2>/dev/null | wc -l; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores; descriptor limit $descriptors;" \
  "$rounds rounds of ${duration}s; service on cpus $SERVICE_CPUS, clients on $client_cpus"
format='%-8s %-15s %5s %5s %8s %10s %9s %10s %11s  %-15s %s\n'
printf "$format" reactor row round rings idle_kB growth_kB after_kB slowest_ms log_B_min "load average" "clients"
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
      logged_before=$(cat "$work/service.out" "$work/service.err" | wc -c)
      started=$(date +%s.%N)
      i=0
      # The request parts first, so that their connections are taken before the floods fill the
      # shares: their requests are then within the limits, and each must be answered.
      for first in 1 0; do
        for p in $parts; do
          [[ ${p%%:*} =~ ^(queued|com|uploads)$ ]] && is_request=1 || is_request=0
          ((is_request == first)) || continue
          run_part "$p" >"$work/said.$i" 2>&1 &
          part_pids+=($!)
          i=$((i + 1))
        done
        ((first == 0 || i == 0)) || sleep 0.5
      done
      slowest=$(slowest_request "$duration" http1.1,http2-prior-knowledge as_user 65533 taskset -c "$SERVICE_CPUS")
      for pid in "${part_pids[@]}"; do wait "$pid" || true; done
      kill -0 "$service_pid" 2>/dev/null || { echo "korvelServe ended during the $label flood on $reactor" >&2; exit 1; }
      peak=$(status_kb "$service_pid" VmHWM)
      logged=$(($(cat "$work/service.out" "$work/service.err" | wc -c) - logged_before))
      log_rate=$(awk -v b="$logged" -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", b * 60 / (e - s) }')
      load=$(cut -d' ' -f1-3 /proc/loadavg)
      sleep 5
      after=$(status_kb "$service_pid" VmRSS)
      stop_service
      growth=$((peak - idle))
      stays=$((after - idle))
      said=$(cat "$work"/said.* | awk '{ $1 = $1; printf "%s%s", (NR > 1 ? "; " : ""), $0 }')
      rm -f "$work"/said.*
      printf "$format" "$reactor" "$label" "$round" "$ring_count" "$idle" "$growth" "$stays" "$slowest" "$log_rate" "$load" "$said"
      echo "$growth $stays $slowest $log_rate" >>"$work/figures_${reactor}_$label"
      ((growth <= limit_kb && stays <= settle_kb && slowest <= slowest_limit && log_rate <= log_limit)) || failed=1
      [[ -e $work/uploads_missed ]] && failed=1
      rm -f "$work/uploads_missed"
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-15s %26s %26s %22s %26s\n' reactor row "growth kB min/med/max" "after kB min/med/max" \
  "slowest ms min/med/max" "log B/min min/med/max"
for reactor in "${reactors[@]}"; do
  for row in "${rows[@]}"; do
    read -r label _ <<<"$row"
    f=$work/figures_${reactor}_$label
    [[ -f $f ]] || continue
    printf '%-8s %-15s %26s %26s %22s %26s\n' "$reactor" "$label" "$(cut -d' ' -f1 "$f" | spread)" \
      "$(cut -d' ' -f2 "$f" | spread)" "$(cut -d' ' -f3 "$f" | spread)" "$(cut -d' ' -f4 "$f" | spread)"
  done
done
((failed == 0)) || {
  echo "a flood grew the service by more than ${LIMIT_MIB:-128} MiB, left more than ${SETTLE_MIB:-16} MiB, kept" \
    "a third user's request past ${slowest_limit} ms, logged more than ${LOG_KIB:-1024} KiB a minute" \
    "or left an upload unanswered" >&2
  exit 1
}
