# Auto-launch end to end: the service runs the stand-in schtasks, which keeps the task as an
# XDG autostart entry.
source "$KORVEL_BLACKBOX_LIB"

start_service XDG_CONFIG_HOME="$XDG_CONFIG_HOME"
entry="$XDG_CONFIG_HOME/autostart/Korvel_Pondra_Launcher.desktop"
form=(-H 'Content-Type: application/x-www-form-urlencoded')
not_found='ERROR: The system cannot find the file specified.\n'

post() { kcurl -w ' %{http_code}' "${form[@]}" "$@" "$BASE/com/auto-launch"; }
checked() { kcurl "$@" -w ' %{http_code}' "$BASE/com/auto-launch/check"; }

for proto in --http1.1 --http2-prior-knowledge; do
  check "$proto check absent" "$(checked $proto)" '{"code":200,"data":{"exists":false},"msg":"Success"} 200'
  check "$proto add" "$(post $proto --data-urlencode 'path=C:\Program Files\Korvel\app 100%.exe' -d typ=1)" \
    '{"code":200,"msg":"Success"} 200'
  check "$proto entry runs the path with the launch argument" "$(grep '^Exec=' "$entry")" \
    'Exec="C:\\\\Program Files\\\\Korvel\\\\app 100%%.exe" --launch_from=auto_run'
  check "$proto check present" "$(checked $proto)" '{"code":200,"data":{"exists":true},"msg":"Success"} 200'
  check "$proto quote refused" "$(post $proto --data-urlencode 'path=C:\a.exe" --evil "x' -d typ=1)" \
    '{"code":400,"msg":"Invalid request data"} 400'
  check "$proto entry untouched by the refusal" "$(grep -c evil "$entry")" "0"
  check "$proto type refused" "$(post $proto -d 'path=x&typ=3')" \
    '{"code":400,"msg":"Invalid type, must be 1 (add) or 2 (remove)"} 400'
  check "$proto type not a number" "$(post $proto -d 'path=x&typ=one')" '{"code":400,"msg":"Invalid request data"} 400'
  check "$proto json body refused" "$(kcurl $proto -w ' %{http_code}' -H 'Content-Type: application/json' \
    -d '{"path":"x","typ":1}' "$BASE/com/auto-launch")" '{"code":400,"msg":"Invalid request data"} 400'
  check "$proto remove" "$(post $proto -d 'path=&typ=2')" '{"code":200,"msg":"Success"} 200'
  check "$proto entry removed" "$(test -e "$entry" && echo present || echo absent)" "absent"
  check "$proto remove again" "$(post $proto -d 'path=&typ=2')" \
    "{\"code\":400,\"msg\":\"Error: Failed to delete task: $not_found\"} 200"
  check "$proto multipart add" "$(kcurl $proto -w ' %{http_code}' -F 'path=/opt/korvel/app' -F typ=1 "$BASE/com/auto-launch")" \
    '{"code":200,"msg":"Success"} 200'
  check "$proto multipart entry" "$(grep '^Exec=' "$entry")" 'Exec=/opt/korvel/app --launch_from=auto_run'
  post $proto -d 'typ=2&path=' >/dev/null
done

# Clients adding at once are each answered Success, and the entry left is one of theirs, whole.
client() {
  for n in $(seq 4); do post --data-urlencode "path=/opt/app$1/run$n" -d typ=1; echo; done >"$WORK/client$1"
}
clients=()
for c in $(seq 8); do client "$c" & clients+=($!); done
wait "${clients[@]}"
check "concurrent adds all succeed" "$(cat "$WORK"/client* | sort | uniq -c | awk '{ $1 = $1; print }')" \
  '32 {"code":200,"msg":"Success"} 200'
check "concurrent adds leave a whole entry" "$(grep -cE '^Exec=/opt/app[0-9]/run[0-9]+ --launch_from=auto_run$' "$entry")" "1"
post -d 'typ=2&path=' >/dev/null
stop_service

# Without the tool on PATH every operation reports that it cannot start it.
start_service PATH="/usr/bin:/bin"
check "tool missing: add" "$(post -d 'path=x&typ=1')" \
  '{"code":400,"msg":"Error: Failed to execute schtasks: No such file or directory"} 200'
check "tool missing: check" "$(checked)" \
  '{"code":400,"msg":"Error: Failed to execute schtasks: No such file or directory"} 200'

finish
