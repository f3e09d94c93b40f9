# Another local user keeping 2,000 headset info requests waiting (20 HTTP/2 connections of 100
# streams, each sent again as it ends) leaves the own user's headset and Brisel routes answered:
# that user's requests wait in a lane of their own, and while they wait for the headset's turn
# they hold no thread. Needs root, to run that client as nobody.
source "$KORVEL_BLACKBOX_LIB"
source "$(dirname "$0")/sdk_states.sh"

require_other_users h2load

examples="$(dirname "$0")/../../../platform/sdk/examples"
cp "$examples/abvlor-headset.json" "$WORK/ab.json"
cp "$examples/yar-headset.json" "$WORK/yar.json"
start_service ABVLOR_SDK_STATE="$WORK/ab.json" YAR_SDK_STATE="$WORK/yar.json"
chmod 755 "$WORK"
printf '%s' "$HEADSET_IDS" >"$WORK/form"
chmod 644 "$WORK/form"

as_user 65534 h2load -c 20 -m 100 -D 30 -d "$WORK/form" \
  -H 'Content-Type: application/x-www-form-urlencoded' "$BASE/v1/headphone/info" >"$WORK/flood" 2>&1 &
flood=$!
PIDS+=($flood)
sleep 2  # its streams are open and waiting

routes=("/v1/headphone/info $HEADSET_IDS" "/v2/brisel/info device_type=1")
for proto in --http1.1 --http2-prior-knowledge --http1.1; do
  for route in "${routes[@]}"; do
    read -r path form <<<"$route"
    check "$proto $path answered within 5 s" "$(code_of "$(post "$path" "$form" "$proto" --max-time 5)")" "200"
  done
done
check "the other user's requests went on meanwhile" "$(kill -0 "$flood" 2>/dev/null && echo yes)" "yes"
check "service alive" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo yes)" "yes"
finish
