# Shared by the HTTP benchmarks, sourced from the repository root: korvelServe's release
# build on a free loopback port, so a running service on 5800 is left alone.
#   build_release               configures and builds the release stage and the program
#   start_release_service DIR   runs it from the stage with TMPDIR=DIR, its output in DIR,
#                               on the cpus of SERVICE_CPUS (a taskset list; unset: any),
#                               through SERVICE_WRAP when set (a program given the command);
#                               sets service_pid and port
#   start_idle_service          start_release_service in $work, greeted over both protocols and
#                               left a second: sets idle (its kB) and resets its peak (VmHWM)
#   flood_workspace PROGRAM...  a work directory other users may read (work; removed at exit,
#                               the service stopped) with copies of the PROGRAMs they may run
#                               (flood: the first's); other_user: the prefix that runs a command
#                               as nobody (setpriv), empty unless root
#   as_user UID COMMAND...      COMMAND as user and group UID, without other groups (root only)
#   sdk_states DIR              copies of the stand-in SDKs' example states in DIR, exported
#                               for the services started after
#   stop_service                stops what start_release_service started
#   slowest_request SPAN PROTOCOLS [PREFIX...]
#                               20 `GET /` spread over SPAN seconds, through PREFIX (as another
#                               user, say), cycling through the curl options of PROTOCOLS
#                               (comma-separated, say http1.1,http2-prior-knowledge): the
#                               slowest in ms, 2000 for one not answered 200 in 2 s
#   spread                      "min/median/max" of the numbers on its input, one a line
#   status_kb PID KEY           a figure of /proc/PID/status in kB (VmRSS, VmHWM)
#   h2load_figures OUT LOG      "requests/s mean_ms p99_ms" of an h2load run from its output
#                               and its --log-file (latencies from the per-request log)
#   start_nginx DIR CPUS N      nginx with N workers, one pinned to each cpu of CPUS, each with
#                               a listening socket of its own (reuseport), answering the same
#                               greeting, HTTP/1.1 on 127.0.0.1:5810 and HTTP/2 on 5811; sets nginx_pid
#   side_by_side TOOL...        both servers answering on the same cpus, for the load tools on
#                               the others: checks the tools and ports, builds, sets server_cpus
#                               and client_cpus (SERVER_CPUS / CLIENT_CPUS, default the first
#                               quarter of the machine's cores, at least one, and the rest: on
#                               halves wrk saturates its cores before either server does, and
#                               the rate is then wrk's), cores, server_cores,
#                               client_cores, work (removed at exit),
#                               pids, port, service_pid, nginx_pid
build_release() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j 3 --target korvelServe_stage korvelServe_on_port >/dev/null
}

start_release_service() {
  local dir=$1 program=$PWD/build/release/tests/service/korvelServe_on_port
  local pin=() wrap=()
  [[ -n ${SERVICE_CPUS:-} ]] && pin=(taskset -c "$SERVICE_CPUS")
  [[ -n ${SERVICE_WRAP:-} ]] && wrap=("$SERVICE_WRAP")
  (cd build/release/service/stage && exec env TMPDIR="$dir" "${pin[@]}" "${wrap[@]}" "$program" 0) >"$dir/service.out" 2>"$dir/service.err" &
  service_pid=$!
  for _ in $(seq 100); do grep -q '^listening ' "$dir/service.out" && break; sleep 0.1; done
  port=$(awk '/^listening /{print $2}' "$dir/service.out")
  [[ -n $port ]] || { echo "korvelServe did not start" >&2; exit 1; }
}

start_idle_service() {
  start_release_service "$work"
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break; sleep 0.1; done
  curl -s -o /dev/null --max-time 5 --http2-prior-knowledge "http://127.0.0.1:$port/"
  sleep 1
  idle=$(status_kb "$service_pid" VmRSS)
  echo 5 >"/proc/$service_pid/clear_refs"
}

flood_workspace() {
  work=$(mktemp -d)
  chmod 755 "$work"
  flood=$work/$(basename "$1")
  local program
  for program in "$@"; do
    cp "$program" "$work/"
    chmod 755 "$work/$(basename "$program")"
  done
  other_user=()
  if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
    other_user=(setpriv --reuid 65534 --regid 65534 --clear-groups)
  fi
  service_pid=
  trap 'stop_service; rm -rf "$work"' EXIT
}

stop_service() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  service_pid=
}

as_user() { setpriv --reuid "$1" --regid "$1" --clear-groups "${@:2}"; }

sdk_states() {
  cp platform/sdk/examples/abvlor-headset.json "$1/ab.json"
  cp platform/sdk/examples/yar-headset.json "$1/yar.json"
  export ABVLOR_SDK_STATE=$1/ab.json YAR_SDK_STATE=$1/yar.json
}

slowest_request() {
  local gap protocols i=0
  gap=$(awk -v d="$1" 'BEGIN { printf "%.2f", d / 20 }')
  IFS=, read -r -a protocols <<<"$2"
  for _ in $(seq 20); do
    sleep "$gap"
    "${@:3}" curl -s -o /dev/null --max-time 2 "--${protocols[$((i++ % ${#protocols[@]}))]}" \
      -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port/" || echo 0 2
  done | awk '{ ms = $1 == 200 ? $2 * 1000 : 2000; if (ms > most) most = ms } END { printf "%.0f", most }'
}

spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

h2load_figures() {
  local rps
  rps=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) { v = $(i - 1); gsub(/,/, "", v); print v } }' "$1")
  echo "$rps $(awk -F'\t' '{ print $3 }' "$2" | sort -n |
    awk '{ v[NR] = $1; s += $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f %.3f", s / NR / 1000, v[i] / 1000 }')"
}

# The cpus of a taskset list, one a line ("0-2,5" -> 0 1 2 5).
cpu_list() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# nginx's worker_cpu_affinity masks: one worker on each cpu of the list, as korvelServe runs one
# reactor a cpu of its set.
nginx_affinity() {
  local cpu masks=()
  for cpu in $(cpu_list "$1"); do masks+=("1$(printf '%*s' "$cpu" '' | tr ' ' 0)"); done
  echo "${masks[*]}"
}

start_nginx() {
  local dir=$1 cpus=$2 workers=$3
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
worker_cpu_affinity $(nginx_affinity "$cpus");
daemon off;
pid $dir/nginx.pid;
error_log stderr error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  server { listen 127.0.0.1:5810 reuseport; location / { default_type "text/plain; charset=utf-8"; return 200 "Korvel Serve"; } }
  server { listen 127.0.0.1:5811 http2 reuseport; location / { default_type "text/plain; charset=utf-8"; return 200 "Korvel Serve"; } }
}
CONF
  taskset -c "$cpus" nginx -c "$dir/nginx.conf" -e stderr &
  nginx_pid=$!
}

side_by_side() {
  cores=$(nproc --all)
  local quarter=$(((cores + 3) / 4))
  ((quarter < cores)) || quarter=$((cores - 1))
  ((quarter > 0)) || quarter=1
  server_cpus=${SERVER_CPUS:-0-$((quarter - 1))}
  client_cpus=${CLIENT_CPUS:-$((quarter % cores))-$((cores - 1))}
  server_cores=$(taskset -c "$server_cpus" nproc)
  client_cores=$(taskset -c "$client_cpus" nproc)
  build_release
  for tool in "$@"; do command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done
  for taken in 5810 5811; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$taken") 2>/dev/null; then echo "port $taken is taken" >&2; exit 1; fi
  done
  work=$(mktemp -d)
  pids=()
  trap stop_side_by_side EXIT
  start_nginx "$work" "$server_cpus" "$server_cores"
  pids+=("$nginx_pid")
  SERVICE_CPUS=$server_cpus start_release_service "$work"
  pids+=("$service_pid")
  for url in "http://127.0.0.1:$port/" http://127.0.0.1:5810/; do
    for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "$url" && break; sleep 0.1; done
  done
}

stop_side_by_side() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
