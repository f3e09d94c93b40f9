# Sixteen clients write the Brisel device at once, each its own field, over HTTP/1.1 and
# HTTP/2: every acknowledged write is still on the device at the end.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

yar="$WORK/yar.json"
printf '{}' >"$yar"
start_service YAR_SDK_STATE="$yar"

# device_type field: eight of the speaker group, eight of the microphone group.
fields=(1:mute 1:mainVol 1:leftVol 1:rightVol 1:roomTyp 1:eqOn_Off 1:virtual_7_1 1:fieldOn_Off
        2:inVol 2:outVol 2:enc_coef 2:magicOn_Off 2:magicType 2:encOn_Off 2:muteOn_Off 2:moniOn_Off)
readonly ROUNDS=6

# writer N: writes 1..ROUNDS into its field and records the last value acknowledged.
writer() {
  local n=$1 type=${fields[$1]%%:*} field=${fields[$1]#*:} version=()
  ((n % 2)) && version=(--http2-prior-knowledge)
  for value in $(seq "$ROUNDS"); do
    local answer
    answer=$(post /v2/brisel/property "device_type=$type&pro_str=$field&pro_val=$value" "${version[@]}")
    [[ $(code_of "$answer") == 200 ]] && echo "$value" >"$WORK/acked.$n"
  done
}

writers=()
for n in "${!fields[@]}"; do
  writer "$n" &
  writers+=($!)
done
wait "${writers[@]}"

for n in "${!fields[@]}"; do
  type=${fields[$n]%%:*} field=${fields[$n]#*:}
  stored=$(jq -r '.data' <<<"$(post /v2/brisel/get_property "device_type=$type&pro_str=$field&pro_val=0")")
  check "$field: writes acknowledged" "$(cat "$WORK/acked.$n" 2>/dev/null)" "$ROUNDS"
  check "$field: last acknowledged write stored" "$stored" "$(cat "$WORK/acked.$n" 2>/dev/null)"
done
stop_service
finish
