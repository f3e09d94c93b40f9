# Hundreds of lighting starts, stops and stop-alls at once against the real service and the
# real HID library, with no keyboard attached: every run fails to open its keyboard, and the
# run of every stopped keyboard that takes clearing frames opens it again, from many threads
# at once. The service must answer them all and live on.
source "$KORVEL_BLACKBOX_LIB"
command -v h2load >/dev/null || { echo "h2load is missing"; exit 77; }

start_service
form=(-H 'content-type: application/x-www-form-urlencoded')
printf 'vid=1ca6&pid=0103&kb_name=k' >"$WORK/start"
printf 'vid=1ca6&pid=0103&kb_name=k' >"$WORK/stop"
printf 'vid=391d&pid=2001' >"$WORK/other"

# h2load NAME ARGS... -> "done succeeded" of its requests. (h2load never sends a request whose
# body file is empty, so stop-all gets a body it ignores.)
load() {
  local name=$1
  shift
  timeout 60 h2load "${form[@]}" "$@" >"$WORK/$name.out" 2>&1
  awk '/^requests:/ { print $6, $8 }' "$WORK/$name.out"
}

for round in 1 2 3; do
  loads=()
  load "start$round" -n 300 -c 3 -m 100 -d "$WORK/start" "$BASE/v1/rhythm/music" >"$WORK/start$round.tally" &
  loads+=($!)
  load "other$round" -n 100 -c 1 -m 100 -d "$WORK/other" "$BASE/v1/rhythm/music" >"$WORK/other$round.tally" &
  loads+=($!)
  load "stop$round" -n 300 -c 3 -m 100 -d "$WORK/stop" "$BASE/v1/rhythm/stop" >"$WORK/stop$round.tally" &
  loads+=($!)
  load "stop_all$round" -n 50 -c 1 -m 50 -d "$WORK/other" "$BASE/v1/rhythm/stop_all" >"$WORK/stop_all$round.tally" &
  loads+=($!)
  wait "${loads[@]}"
  check "round $round starts answered" "$(cat "$WORK/start$round.tally")" "300 300"
  check "round $round other starts answered" "$(cat "$WORK/other$round.tally")" "100 100"
  check "round $round stops answered" "$(cat "$WORK/stop$round.tally")" "300 300"
  check "round $round stop-alls answered" "$(cat "$WORK/stop_all$round.tally")" "50 50"
  kill -0 "$SERVICE_PID" 2>/dev/null || break
done

check "service alive" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo yes)" "yes"
check "status answers" "$(kcurl "$BASE/v1/rhythm/status" | head -c 21)" '{"code":200,"msg":"Su'
if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
  grep -m 20 -E 'ERROR|double free|corruption|#[0-9] ' "$WORK"/service.*.err
fi
finish
