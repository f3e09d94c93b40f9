# At the service's own descriptor limit, one other local user holding as many idle connections
# as it can open leaves a second other user, and the service's own user, connections to be
# answered on. Needs root, to run those clients as other users.
source "$KORVEL_BLACKBOX_LIB"

require_other_users /usr/bin/python3

start_service
chmod 755 "$WORK"
hold_idle_connections 65534 600
check "the other user opened its connections" "$(cat "$WORK/held")" "600"
sleep 0.5

for proto in --http1.1 --http2-prior-knowledge; do
  check "$proto a second other user answered" \
    "$(as_user 65533 curl -sS --max-time 2 $proto "$BASE/" 2>&1)" "Korvel Serve"
  check "$proto own user answered" "$(curl -sS --max-time 2 $proto "$BASE/" 2>&1)" "Korvel Serve"
done
check "service alive" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo yes)" "yes"
finish
