# The table of docs/api.md that names the SDK property behind each key of /v1/headphone/info:
# each property written through /v1/headphone/property with a value of its own reads back
# under its key, for the pids its row names, and stays null for the other headset's pid.
source "$KORVEL_BLACKBOX_LIB"

reference="$(dirname "$0")/../../../docs/api.md"

# A speaker and a microphone of each Tamsin (pid 4283 and 4285).
endpoint() {  # endpoint ID KIND PID
  printf '{"id":"%s","properties":{"InstanceID":"SWD\\\\MMDEVAPI\\\\{0.0.%s.00000000}.{1}","USBVendorID":4660,"USBProductID":%s}}' "$1" "$2" "$3"
}
printf '{"endpoints":[%s,%s,%s,%s]}\n' \
  "$(endpoint 01000000000000000000000000000000 0 4283)" "$(endpoint 02000000000000000000000000000000 1 4283)" \
  "$(endpoint 03000000000000000000000000000000 0 4285)" "$(endpoint 04000000000000000000000000000000 1 4285)" \
  >"$WORK/state.json"
start_service ABVLOR_SDK_STATE="$WORK/state.json"

rows=$(sed -n '/^<!-- info-keys:begin -->$/,/^<!-- info-keys:end -->$/p' "$reference" |
  sed -n 's/^| `\([a-z_]*\)` | `\([A-Za-z_0-9]*\)` | \(speaker\|microphone\) | \(any\|[0-9]*\) |$/\1 \2 \3 \4/p')
check "the table has rows" "$([[ -n $rows ]] && echo yes)" "yes"

value=10
declare -A expected
while read -r key property endpoint pids; do
  value=$((value + 1))
  kind=1
  [[ $endpoint == microphone ]] && kind=2
  for pid in 4283 4285; do
    answer=$(kcurl -d "vid=4660&pid=$pid&device_type=$kind&pro_str=$property&pro_val=$value" "$BASE/v1/headphone/property")
    check "write $property on $pid" "$answer" '{"code":200,"msg":"","data":null}'
    if [[ $pids == any || $pids == "$pid" ]]; then
      expected["$pid $key"]=$value
    else
      expected["$pid $key"]=null
    fi
  done
done <<<"$rows"

for pid in 4283 4285; do
  info=$(kcurl -d "vid=4660&pid=$pid" "$BASE/v1/headphone/info")
  while read -r key _; do
    check "info $key of $pid" "$(jq -c ".data.$key" <<<"$info")" "${expected["$pid $key"]}"
  done <<<"$rows"
done
finish
