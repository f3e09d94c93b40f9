# States of the stand-in SDKs and requests of the headset routes, for black-box tests; source
# it after the black-box library.
#   ab_state                        one headset speaker whose MutingState is 0
#   post PATH FORM [curl args]      POSTs the URL-encoded form and prints the body
#   code_of BODY                    the answer's "code"
#   ab_muting FILE                  the speaker's MutingState as stored in the state file
#   set_muting VALUE                the headphone write of that speaker's MutingState
#   set_brisel_volume VALUE         the Brisel write of the speaker volume
#   brisel_volume                   the Brisel speaker volume, read through the route

readonly HEADSET_IDS="vid=4660&pid=4285"

ab_state() {
  printf '%s' '{"endpoints":[{"id":"02000000000000000000000000000000","properties":{'\
'"InstanceID":"SWD\\MMDEVAPI\\{0.0.0.00000000}.{2}","USBVendorID":4660,"USBProductID":4285,"MutingState":0}}]}'
}

post() {
  local path=$1 form=$2
  shift 2
  kcurl "$@" -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$form" "$BASE$path"
}

code_of() { jq -r '.code' <<<"$1" 2>/dev/null; }

ab_muting() { jq -r '.endpoints[0].properties.MutingState' "$1"; }

set_muting() { post /v1/headphone/property "$HEADSET_IDS&device_type=1&pro_str=MutingState&pro_val=$1"; }

set_brisel_volume() { post /v2/brisel/property "device_type=1&pro_str=mainVol&pro_val=$1"; }

brisel_volume() { jq -r '.data' <<<"$(post /v2/brisel/get_property "device_type=1&pro_str=mainVol&pro_val=0")"; }
