# The stand-in SDKs' example state files (platform/sdk/examples, shown in docs/sdk-stand-ins.md)
# make a headset that answers: its routes read the example's values, and a write lands in the file.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

examples="$(dirname "$0")/../../../platform/sdk/examples"
cp "$examples/abvlor-headset.json" "$WORK/ab.json"
cp "$examples/yar-headset.json" "$WORK/yar.json"
start_service ABVLOR_SDK_STATE="$WORK/ab.json" YAR_SDK_STATE="$WORK/yar.json"

info=$(post /v1/headphone/info "$HEADSET_IDS")
check "headphone info" "$(jq -c '[.code, .data.product_name, .data.speaker_volume, .data.speaker_mute, .data.mic_mute, .data.eq]' <<<"$info")" \
  '[200,"Korvel Tamsin",40,0,1,[3,2,0,0,0,0,0,1,2,3]]'
check "headphone write" "$(code_of "$(set_muting 1)")" "200"
check "headphone write stored" "$(ab_muting "$WORK/ab.json")" "1"

check "brisel info" "$(jq -c '[.code, .data.product_name]' <<<"$(post /v2/brisel/info "device_type=1")")" \
  '[200,"Korvel Brisel V2"]'
check "brisel write" "$(code_of "$(set_brisel_volume 30)")" "200"
check "brisel write read back" "$(brisel_volume)" "30"

finish
