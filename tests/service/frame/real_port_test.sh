# The real program on 127.0.0.1:5800, as a client finds it.
source "$KORVEL_BLACKBOX_LIB"

data="$TMPDIR_SERVICE/korvelServe"
if (exec 3<>/dev/tcp/127.0.0.1/5800) 2>/dev/null; then
  echo "127.0.0.1:5800 is in use by another program: skipped"
  exit 77
fi
(cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" ./korvelServe) >"$WORK/out" 2>"$WORK/err" &
PIDS+=($!)
for _ in $(seq 150); do
  [[ -s "$data/port.json" ]] && kcurl -o /dev/null "http://127.0.0.1:5800/" 2>/dev/null && break
  sleep 0.1
done
check "port file" "$(cat "$data/port.json")" '{"port":5800}'
check "port file size" "$(stat -c %s "$data/port.json")" "13"
check "greeting over HTTP/1.1" "$(kcurl http://127.0.0.1:5800/)" "Korvel Serve"
check "greeting over HTTP/2" "$(kcurl --http2-prior-knowledge http://localhost:5800/)" "Korvel Serve"
check "start line" "$(cat "$WORK/out" "$WORK/err")" "korvelServe listening on http://127.0.0.1:5800, data directory $data"

(cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" timeout 20 ./korvelServe) >/dev/null 2>"$WORK/second.err"
check "second instance exit code" "$?" "101"
check "second instance message" "$(grep -c 'bind failed' "$WORK/second.err")" "1"

# The autostart entry starts the program with its launch argument: that start goes on to bind
# the port as a plain one does, here the taken port, instead of being refused as a wrong argument.
(cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" timeout 20 ./korvelServe --launch_from=auto_run) >/dev/null 2>"$WORK/autostart.err"
check "autostart instance exit code" "$?" "101"
check "autostart instance message" "$(grep -c 'bind failed' "$WORK/autostart.err")" "1"

finish
