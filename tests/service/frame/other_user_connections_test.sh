# Another local user holding more idle connections than the service has descriptors for
# keeps the service's own user waiting for nothing. Needs root, to run that client as nobody.
source "$KORVEL_BLACKBOX_LIB"

require_other_users prlimit /usr/bin/python3

# A soft and hard limit of 256, so that raising the soft one gains nothing.
start_service prlimit --nofile=256:256
chmod 755 "$WORK"
cp "$(dirname "$0")/../support/hold_connections.py" "$WORK/hold.py"
as_user 65534 /usr/bin/python3 "$WORK/hold.py" "$PORT" 300 90 >"$WORK/held" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -s "$WORK/held" ]] && break; sleep 0.1; done
check "the other user opened its connections" "$(cat "$WORK/held")" "300"
sleep 0.5

for proto in --http1.1 --http2-prior-knowledge; do
  check "$proto own user answered within 1 s" \
    "$(curl -sS --max-time 1 $proto "$BASE/" 2>&1)" "Korvel Serve"
done
check "service alive" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo yes)" "yes"
finish
