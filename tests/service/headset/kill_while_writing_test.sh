# SIGKILL at random moments while Brisel writes go on: the state file is always whole and no
# acknowledged write is lost (a write stored just before its answer was lost may be there too).
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

readonly ROUNDS=8 ROUND_SECONDS=60
yar="$WORK/yar.json"
printf '{}' >"$yar"

set_input_volume() { post /v2/brisel/property "device_type=2&pro_str=inVol&pro_val=$1"; }

# The microphone input volume of the stored record: four bytes at offset 8, little-endian.
stored_input_volume() {
  local hex
  hex=$(jq -r '.record[16:24]' "$yar")
  echo $((16#${hex:6:2}${hex:4:2}${hex:2:2}${hex:0:2}))
}

# The device is stored once before the kills begin.
start_service YAR_SDK_STATE="$yar"
check "first write" "$(code_of "$(set_input_volume 1)")" "200"
stop_service
echo 1 >"$WORK/acked"
echo 1 >"$WORK/sent"

last=1  # the highest value sent so far; every write sends a higher one
rounds=0
ends=$((SECONDS + ROUND_SECONDS))
while ((rounds < ROUNDS && SECONDS < ends)); do
  rounds=$((rounds + 1))
  start_service YAR_SDK_STATE="$yar"
  (
    value=$last
    while :; do
      value=$((value + 1))
      echo "$value" >>"$WORK/sent"
      [[ $(code_of "$(set_input_volume "$value")") == 200 ]] && echo "$value" >>"$WORK/acked"
    done
  ) &
  writer=$!
  sleep "$(awk -v ms=$((200 + RANDOM % 800)) 'BEGIN { printf "%.3f", ms / 1000 }')"
  kill -KILL "$SERVICE_PID"
  wait "$SERVICE_PID" 2>/dev/null
  kill "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  check "round $rounds: state file whole" "$(jq -e '.record | length == 1888' "$yar" >/dev/null && echo whole)" "whole"
  acked=$(tail -n 1 "$WORK/acked" 2>/dev/null)
  last=$(tail -n 1 "$WORK/sent")
  stored=$(stored_input_volume)
  ((stored >= ${acked:-0} && stored <= last)) && result=kept || result="stored $stored"
  check "round $rounds: last acknowledged write (${acked:-none}) kept" "$result" "kept"
done
# What the kills cut short is cleared by the next save.
start_service YAR_SDK_STATE="$yar"
check "write after the kills" "$(code_of "$(set_input_volume $((last + 1)))")" "200"
check "no temporary file left by the kills" "$(ls "$WORK" | grep -c '^yar\.json\.tmp-')" "0"
finish
