# Two services on one stand-in state: the second ends at its start, with the reason and its exit
# status, whether it names the state by its path or through a symlink, and whatever temp and
# runtime folders it has, so none of its requests can undo a write of the first; the first's saves replace the file whole, so a reader never sees a
# torn one, and every write it acknowledges is kept. Once the first has ended, a service on the
# state starts again.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

readonly WRITES=60 HELD_EXIT=75
ab="$WORK/ab.json"
yar="$WORK/yar.json"
readonly ACCEPTED=1000000
ab_state | jq -c ".accepts_writes = $ACCEPTED" >"$ab"
printf '{}' >"$yar"
ln -s "$ab" "$WORK/ab-link.json"
start_service ABVLOR_SDK_STATE="$ab" YAR_SDK_STATE="$yar"
first=$BASE
first_pid=$SERVICE_PID

# second_service VAR=value...: starts one more service on the states given; prints its exit status
# and what it said on the standard error stream.
second_service() {
  (cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" "$@" timeout 20 "$KORVEL_SERVE_ON_PORT" 0) \
    >"$WORK/second.out" 2>"$WORK/second.err"
  echo "exit $?"
  grep -o 'the state file .* one ends' "$WORK/second.err"
}
held_by_first() {
  echo "exit $HELD_EXIT"
  echo "the state file $1 is held by another live process (pid $first_pid); a second process on one state would undo its writes, so this one ends"
}
check "second service, the effects SDK's state" "$(second_service ABVLOR_SDK_STATE="$ab")" "$(held_by_first "$ab")"
check "second service, that state through a symlink" "$(second_service ABVLOR_SDK_STATE="$WORK/ab-link.json")" \
  "$(held_by_first "$WORK/ab-link.json")"
check "second service, the Brisel state" "$(second_service YAR_SDK_STATE="$yar")" "$(held_by_first "$yar")"
mkdir -p "$WORK/elsewhere" "$WORK/run"
check "second service, another temp folder" "$(TMPDIR_SERVICE="$WORK/elsewhere" second_service ABVLOR_SDK_STATE="$ab")" \
  "$(held_by_first "$ab")"
check "second service, a runtime folder" "$(second_service XDG_RUNTIME_DIR="$WORK/run" YAR_SDK_STATE="$yar")" \
  "$(held_by_first "$yar")"
check "second service never listened" "$(grep -c '^listening' "$WORK/second.out")" "0"

# The first service flips the speaker's mute, so that every write changes the state and is saved.
acked=0
(
  for ((i = 0; i < WRITES; i++)); do
    [[ $(code_of "$(BASE=$first set_muting $((i % 2)))") == 200 ]] && acked=$((acked + 1))
  done
  echo "$acked" >"$WORK/acked"
) &
writer=$!
reads=0 torn=0
while kill -0 "$writer" 2>/dev/null; do
  jq -e '.endpoints[0].properties.MutingState' "$ab" >/dev/null 2>&1 || torn=$((torn + 1))
  reads=$((reads + 1))
done
wait "$writer"

check "reads made while it wrote" "$((reads > 20))" "1"
check "torn reads" "$torn" "0"
check "writes acknowledged" "$(cat "$WORK/acked")" "$WRITES"
check "writes left: one fewer for each acknowledged" "$(jq '.accepts_writes' "$ab")" "$((ACCEPTED - WRITES))"
check "the locks beside the states are the service user's and private" \
  "$(stat -c '%n %u %a' "$ab.lock" "$yar.lock")" "$ab.lock $(id -u) 600"$'\n'"$yar.lock $(id -u) 600"
check "no temporary file left" "$(ls "$WORK" | grep -c '\.json\.tmp-')" "0"

# The first service's end lets the states go: a new service has them.
stop_service
start_service ABVLOR_SDK_STATE="$WORK/ab-link.json" YAR_SDK_STATE="$yar"
check "a service after the first ended writes" "$(set_muting 1)" '{"code":200,"msg":"","data":null}'
check "Brisel too" "$(set_brisel_volume 30)" '{"code":200,"data":null,"msg":"Success"}'
check "one lock beside each state, however many services ran" "$(ls "$WORK" | grep -c '\.lock$')" "2"
finish
