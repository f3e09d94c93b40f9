# Another local user holding more idle connections than the service has descriptors for
# keeps the service's own user waiting for nothing. Needs root, to run that client as nobody.
source "$KORVEL_BLACKBOX_LIB"

require_other_users prlimit /usr/bin/python3

# A soft and hard limit of 256, so that raising the soft one gains nothing.
start_service prlimit --nofile=256:256
chmod 755 "$WORK"
hold_idle_connections 65534 300
check "the other user opened its connections" "$(cat "$WORK/held")" "300"
sleep 0.5

for proto in --http1.1 --http2-prior-knowledge; do
  check "$proto own user answered within 1 s" \
    "$(curl -sS --max-time 1 $proto "$BASE/" 2>&1)" "Korvel Serve"
done
check "service alive" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo yes)" "yes"
finish
