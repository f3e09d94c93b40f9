# Another user who may read the state files (the examples' copies are 0644) locks them, as
# `flock -s` does with a read descriptor alone: no request waits for that. Twelve headphone info
# requests and twelve Brisel writes at once are all answered, each well within the bound a wait
# of one call for the state used to take, and the lock files, which keep a second service out,
# are the service user's own and private. Needs root, to run the lock as nobody.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

require_other_users flock
readonly REQUESTS=12 BOUND_SECONDS=3
chmod 755 "$WORK"
ab="$WORK/ab.json"
yar="$WORK/yar.json"
ab_state | jq -c '.endpoints[0].properties.Enable_EQ_GFX = 1' >"$ab"
printf '{}' >"$yar"
chmod 644 "$ab" "$yar"
start_service ABVLOR_SDK_STATE="$ab" YAR_SDK_STATE="$yar"
check "first Brisel write" "$(set_brisel_volume 20)" '{"code":200,"data":null,"msg":"Success"}'

for state in "$ab" "$yar"; do
  as_user 65534 flock -s "$state" sleep 60 &
  PIDS+=($!)
done
# held FILE: whether another's lock keeps an exclusive one out.
held() { flock -n -x "$1" true && echo free || echo held; }
for _ in $(seq 50); do
  [[ $(held "$ab")$(held "$yar") == heldheld ]] && break
  sleep 0.1
done
check "another user locks both states" "$(held "$ab") $(held "$yar")" "held held"

# timed NAME PATH FORM: the answer's code and whether it came within the bound, to $WORK/NAME.
timed() {
  local answer
  answer=$(post "$2" "$3" -w ' %{time_total}')
  awk -v code="$(code_of "${answer% *}")" -v took="${answer##* }" -v bound=$BOUND_SECONDS \
    'BEGIN { print code, (took < bound ? "in time" : "took " took " s") }' >"$WORK/$1"
}
requests=()
for i in $(seq "$REQUESTS"); do
  timed "info.$i" /v1/headphone/info "$HEADSET_IDS" &
  requests+=($!)
  timed "brisel.$i" /v2/brisel/property "device_type=1&pro_str=mainVol&pro_val=$((30 + i))" &
  requests+=($!)
done
wait "${requests[@]}"
check "headphone info answers" "$(cat "$WORK"/info.* | sort | uniq -c | awk '{$1=$1; print}')" "$REQUESTS 200 in time"
check "Brisel write answers" "$(cat "$WORK"/brisel.* | sort | uniq -c | awk '{$1=$1; print}')" "$REQUESTS 200 in time"
check "the lock files are the service user's and private" "$(stat -c '%u %a' "$ab.lock" "$yar.lock" | sort -u)" "$(id -u) 600"
check "another user cannot open a lock file" \
  "$(as_user 65534 flock -n -s "$ab.lock" true 2>/dev/null && echo opened || echo refused)" "refused"
finish
