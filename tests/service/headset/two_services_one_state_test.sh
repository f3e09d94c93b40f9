# Two services on one stand-in state, both writing it while a reader parses it: every save
# replaces the file whole, so no read ever sees a torn one, and each call holds the file from its
# read to its save, so no save undoes another's: the count of writes left falls by one for each
# write acknowledged.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

readonly WRITES=150
ab="$WORK/ab.json"
readonly ACCEPTED=1000000
ab_state | jq -c ".accepts_writes = $ACCEPTED" >"$ab"
start_service ABVLOR_SDK_STATE="$ab"
first=$BASE
start_service ABVLOR_SDK_STATE="$ab"
second=$BASE

# writer BASE NAME: flips the speaker's mute, so that every write changes the state and is saved;
# counts the acknowledged writes in $WORK/NAME.
writer() {
  local base=$1 i acked=0
  for ((i = 0; i < WRITES; i++)); do
    [[ $(code_of "$(BASE=$base set_muting $((i % 2)))") == 200 ]] && acked=$((acked + 1))
  done
  echo "$acked" >"$WORK/$2"
}

writer "$first" first &
writers=($!)
writer "$second" second &
writers+=($!)

reads=0 torn=0
while kill -0 "${writers[@]}" 2>/dev/null; do
  jq -e '.endpoints[0].properties.MutingState' "$ab" >/dev/null 2>&1 || torn=$((torn + 1))
  reads=$((reads + 1))
done
wait "${writers[@]}"

check "reads made while both wrote" "$((reads > 20))" "1"
check "torn reads" "$torn" "0"
acked=$(($(cat "$WORK/first") + $(cat "$WORK/second")))
check "writes acknowledged" "$acked" "$((2 * WRITES))"
check "writes left: one fewer for each acknowledged" "$(jq '.accepts_writes' "$ab")" "$((ACCEPTED - acked))"
check "the state after both" "$(jq -c '.endpoints[0].properties | del(.MutingState)' "$ab")" \
  '{"InstanceID":"SWD\\MMDEVAPI\\{0.0.0.00000000}.{2}","USBProductID":4285,"USBVendorID":4660}'
check "no temporary file left" "$(ls "$WORK" | grep -c '^ab\.json\.')" "0"
finish
