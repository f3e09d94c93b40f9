# Another user who may read the state files (the examples' copies are 0644, in a shared sticky
# folder as /tmp is) locks them, as `flock -s` does with a read descriptor alone, and leaves
# things named <state>.lock beside them first (a file, a symlink): no request waits for or fails
# on that. Twelve headphone info requests and twelve Brisel writes at once are all answered, each
# well within the bound a wait of one call for the state used to take, and the lock files, which
# keep a second service out, lie (as the other user's names stand beside the states) in a folder
# of the service user's own that no one else may open. Needs root, to run the other user as nobody.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

require_other_users flock
readonly REQUESTS=12 BOUND_SECONDS=3
chmod 755 "$WORK"
shared="$WORK/shared"
mkdir -m 1777 "$shared"
ab="$shared/ab.json"
yar="$shared/yar.json"
ab_state | jq -c '.endpoints[0].properties.Enable_EQ_GFX = 1' >"$ab"
printf '{}' >"$yar"
chmod 644 "$ab" "$yar"
as_user 65534 touch "$ab.lock"
as_user 65534 ln -s /dev/null "$yar.lock"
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
locks="$TMPDIR_SERVICE/korvel-standin-locks-$(id -u)"
check "the lock folder is the service user's and private" "$(stat -c '%u %a' "$locks")" "$(id -u) 700"
check "it holds the two locks" "$(ls "$locks" | grep -c '\.lock$')" "2"
check "another user cannot open a lock file" \
  "$(as_user 65534 flock -n -s "$locks/$(ls "$locks" | head -1)" true 2>/dev/null && echo opened || echo refused)" "refused"
check "what the other user left beside the states is still there" \
  "$(stat -c '%u %F' "$ab.lock" "$yar.lock" | sort -u | tr '\n' ' ')" "65534 regular empty file 65534 symbolic link "
finish
