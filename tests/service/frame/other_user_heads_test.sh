# Another local user opening every connection and stream it may, each stream with a held head just
# under the limit (a few bytes naming one large table entry again and again), gets refused past
# its share of the budget, and the service's own user is answered meanwhile. Needs root, to run
# that client as nobody.
source "$KORVEL_BLACKBOX_LIB"

require_other_users /usr/bin/python3

start_service
chmod 755 "$WORK"
cat >"$WORK/heads.py" <<'PY'
import selectors, socket, struct, sys, time

def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

post = b"\x83\x84\x86\x01\x09127.0.0.1"
entry = b"\x40\x05x-big\x7f\x97\x1e" + b"a" * 3990  # 3,990 bytes: 127 + 23 + 30 * 128
flood = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
for i in range(100):
    flood += frame(1, 4, 2 * i + 1, post + (entry if i == 0 else b"\xbe") + b"\xbe" * 3)

selector = selectors.DefaultSelector()
for _ in range(int(sys.argv[2])):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
        s.sendall(flood)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, bytearray())
    except OSError:
        pass
print(len(selector.get_map()), "connections", flush=True)
refused = 0
until = time.monotonic() + float(sys.argv[3])
while time.monotonic() < until and selector.get_map():
    for key, _ in selector.select(0.2):
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b""
        if not data:
            selector.unregister(key.fileobj)
            continue
        buffer = key.data
        buffer += data
        while len(buffer) >= 9:
            length = int.from_bytes(buffer[0:3], "big")
            if len(buffer) < 9 + length:
                break
            if buffer[3] == 3 and int.from_bytes(buffer[9:13], "big") == 7:
                refused += 1
            del buffer[: 9 + length]
print(refused, "refused", flush=True)
PY
as_user 65534 /usr/bin/python3 "$WORK/heads.py" "$PORT" 256 6 >"$WORK/said" 2>&1 &
PIDS+=($!)
flood_pid=$!
wait_for_line "$WORK/said"
check "the other user opened its connections" "$(head -1 "$WORK/said")" "256 connections"

# Probes while the heads come in and are held.
slowest=0
for _ in $(seq 6); do
  for proto in --http1.1 --http2-prior-knowledge; do
    ms=$(curl -sS -o /dev/null --max-time 5 -w '%{time_total}' $proto "$BASE/" | awk '{ printf "%d", $1 * 1000 }')
    ((ms > slowest)) && slowest=$ms
  done
  sleep 0.3
done
check "the own user answered within 1 s meanwhile" "$((slowest < 1000))" "1"
wait "$flood_pid"
refused=$(awk '/refused/ { print $1 }' "$WORK/said")
check "the other user's heads past its share were refused" "$((${refused:-0} > 0))" "1"
check "service alive" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo yes)" "yes"
finish
