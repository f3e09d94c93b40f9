# Another local user holding more idle connections than the service has descriptors for
# keeps the service's own user waiting for nothing. Needs root, to run that client as nobody.
source "$KORVEL_BLACKBOX_LIB"

# The system's own python: one under root's home is out of that user's reach.
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null || ! command -v prlimit >/dev/null || [[ ! -x /usr/bin/python3 ]]; then
  echo "SKIPPED: running a client as another user needs root, setpriv, prlimit and /usr/bin/python3"
  exit 77
fi

# A soft and hard limit of 256, so that raising the soft one gains nothing.
start_service prlimit --nofile=256:256
chmod 755 "$WORK"
cp "$(dirname "$0")/../support/hold_connections.py" "$WORK/hold.py"
setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 "$WORK/hold.py" "$PORT" 300 90 >"$WORK/held" 2>&1 &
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
