# Damaged stand-in SDK state files: each request answers its route's error envelope, the file is
# left exactly as it was and the service stays up to serve the next good state.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

ab="$WORK/ab.json"
yar="$WORK/yar.json"
ab_state >"$ab"
printf '{}' >"$yar"
start_service ABVLOR_SDK_STATE="$ab" YAR_SDK_STATE="$yar"
check "good Brisel state" "$(set_brisel_volume 30)" '{"code":200,"data":null,"msg":"Success"}'
good_yar=$(jq -c . "$yar")
good_ab=$(cat "$ab")

unknown_error='{"code":0,"msg":"VlorSDK 初始化失败: Unknown error","data":null}'
general='{"code":500,"data":null,"msg":"Failed to initialize device: General (the headset SDK could not start)"}'
deep="{\"x\":$(printf '[%.0s' {1..10000})$(printf ']%.0s' {1..10000})}"

# The effects SDK: name, the damaged file's bytes, the headphone write's answer. A file that
# cannot be read is no empty state: it fails the call.
ab_cases=(
  "empty||$unknown_error"
  "garbage|#!\x01 not json at all|$unknown_error"
  "truncated|${good_ab:0:60}|$unknown_error"
  "bad UTF-8|{\"endpoints\":[{\"properties\":{\"InstanceID\":\"\xff\xfe\"}}]}|$unknown_error"
  "nested 10,000 deep|$deep|$unknown_error"
  "endpoints a text|{\"endpoints\":\"x\"}|$unknown_error"
  "injected result a text|{\"results\":{\"AbVlorInit\":\"x\"}}|$unknown_error"
  "property count a text|{\"endpoints\":[{\"properties\":{\"InstanceID\":{\"count\":\"x\"}}}]}|$unknown_error"
  "property count beyond its values|{\"endpoints\":[{\"properties\":{\"InstanceID\":{\"tag\":2,\"values\":[1],\"count\":100000}}}]}|$unknown_error"
)
# The second SDK: name, the damaged file's bytes, the Brisel write's answer. A file that cannot
# be read is no missing device: it fails the call.
yar_cases=(
  "empty||$general"
  "garbage|#!\x01 not json at all|$general"
  "truncated|${good_yar:0:900}|$general"
  "bad UTF-8|{\"record\":\"\xff\xfe\"}|$general"
  "nested 10,000 deep|$deep|$general"
  "device count a text|{\"device_count\":\"x\"}|$general"
  "record a number|{\"record\":5}|$general"
)

# expect_each_refused SDK FILE WRITE CASES...: the damage of each case in FILE, then WRITE.
expect_each_refused() {
  local sdk=$1 file=$2 write=$3 row name bytes answer
  shift 3
  for row in "$@"; do
    IFS='|' read -r name bytes answer <<<"$row"
    printf '%b' "$bytes" >"$file"
    cp "$file" "$WORK/before"
    check "$sdk, $name: answer" "$($write)" "$answer"
    check "$sdk, $name: file kept" "$(cmp "$file" "$WORK/before" && echo same)" "same"
  done
}
expect_each_refused headphone "$ab" "set_muting 1" "${ab_cases[@]}"
expect_each_refused Brisel "$yar" "set_brisel_volume 60" "${yar_cases[@]}"

# A mistyped second-SDK state met after headphone requests once took the service down.
printf '{"device_count":"x"}' >"$yar"
set_muting 1 >/dev/null
set_muting 0 >/dev/null
check "mistyped state after headphone requests" "$(set_brisel_volume 60)" "$general"

printf '%s' "$good_ab" >"$ab"
printf '%s' "$good_yar" >"$yar"
check "service up: headphone write" "$(set_muting 1)" '{"code":200,"msg":"","data":null}'
check "service up: Brisel write" "$(set_brisel_volume 50)" '{"code":200,"data":null,"msg":"Success"}'
check "service up: Brisel write stored" "$(brisel_volume)" "50"
stop_service
finish
