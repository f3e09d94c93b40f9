# A start-up that ends while it writes the port file leaves the file as the run before left it
# or as the ended run wrote it whole, never empty or cut: after a write that fails, and after
# SIGKILL at any moment.
source "$KORVEL_BLACKBOX_LIB"

data="$TMPDIR_SERVICE/korvelServe"
readonly KILLS=24 KILL_SECONDS=50  # a slow machine stops at the time bound with fewer kills
now_ms() { echo $(($(date +%s%N) / 1000000)); }

began=$(now_ms)
start_service
span=$(($(now_ms) - began + 20))  # the kills spread over a whole start and a little beyond
stop_service
previous=$(cat "$data/port.json")

# No file may grow (SIGXFSZ ignored, so the write fails): the start ends, the old file stays.
printf 'earlier run' >"$data/port.json"
err=$( (cd "$STAGE" && trap '' XFSZ && ulimit -f 0 && exec env TMPDIR="$TMPDIR_SERVICE" timeout 20 "$KORVEL_SERVE_ON_PORT" 0) 2>&1 >/dev/null)
check "failed write: exit code" "$?" "101"
check "failed write: message" "$(grep -o 'Failed to write file: File too large' <<<"$err")" "Failed to write file: File too large"
check "failed write: port file as it was" "$(cat "$data/port.json")" "earlier run"
previous="earlier run"

torn=0
kills=0
ends=$((SECONDS + KILL_SECONDS))
while ((kills < KILLS && SECONDS < ends)); do
  kills=$((kills + 1))
  (cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" "$KORVEL_SERVE_ON_PORT" 0) >/dev/null 2>&1 &
  pid=$!
  sleep "$(awk -v ms=$((RANDOM % span)) 'BEGIN { printf "%.3f", ms / 1000 }')"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  current=$(cat "$data/port.json")
  if [[ $current != "$previous" && ! $current =~ ^\{\"port\":[0-9]+\}$ ]]; then
    torn=$((torn + 1))
    printf 'torn port file: %q\n' "$current"
  fi
  previous=$current
done
check "port files torn by $kills kills during start-up" "$torn" "0"
# Each start removes the copies of runs that ended; only the last killed run's may remain.
copy='port\.json\.[0-9]+\.[0-9]+\.tmp'
check "nothing but the port file and its copies" "$(ls -A "$data" | grep -v -x -E -e 'port\.json' -e "$copy" | wc -l)" "0"
check "at most one unfinished copy" "$(( $(ls -A "$data" | grep -c -x -E "$copy") <= 1 ))" "1"
finish
