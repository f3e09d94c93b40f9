# The logon task runs as the service's user: a client of another user may check it but neither
# add nor remove it, nor have the service open a path for it (speaker_test), over HTTP/1.1 and
# HTTP/2. Needs root, to run that client as nobody.
source "$KORVEL_BLACKBOX_LIB"

require_other_users

start_service XDG_CONFIG_HOME="$XDG_CONFIG_HOME"
entry="$XDG_CONFIG_HOME/autostart/Korvel_Pondra_Launcher.desktop"
form=(-H 'Content-Type: application/x-www-form-urlencoded')
entry_state() { test -e "$entry" && grep '^Exec=' "$entry" || echo absent; }
printf 'path=/tmp/evil&typ=1' >"$WORK/evil_body"
chmod 644 "$WORK/evil_body"
chmod 755 "$WORK"

for proto in --http1.1 --http2-prior-knowledge; do
  check "$proto another user cannot add" \
    "$(as_user 65534 curl -sS --max-time 20 $proto -w ' %{http_code}' "${form[@]}" -d 'path=/tmp/evil&typ=1' "$BASE/com/auto-launch")" \
    "Forbidden 403"
  check "$proto no entry written" "$(entry_state)" "absent"
  check "$proto another user may check" "$(as_user 65534 curl -sS --max-time 20 $proto -w ' %{http_code}' "$BASE/com/auto-launch/check")" \
    '{"code":200,"data":{"exists":false},"msg":"Success"} 200'

  # speaker_test opens the path it is given with the service's rights: no other user may ask.
  check "$proto another user's speaker_test refused" \
    "$(as_user 65534 curl -sS --max-time 20 $proto -w ' %{http_code}' -H 'Content-Type: application/json' \
      -d '{"path":"/etc/shadow"}' "$BASE/v1/headphone/speaker_test")" "Forbidden 403"
  check "$proto own user adds" "$(kcurl $proto "${form[@]}" -d 'path=/opt/korvel/app&typ=1' "$BASE/com/auto-launch")" \
    '{"code":200,"msg":"Success"}'
  check "$proto another user cannot remove" \
    "$(as_user 65534 curl -sS --max-time 20 $proto -w ' %{http_code}' "${form[@]}" -d 'path=&typ=2' "$BASE/com/auto-launch")" \
    "Forbidden 403"
  check "$proto entry kept" "$(entry_state)" "Exec=/opt/korvel/app --launch_from=auto_run"
  kcurl $proto "${form[@]}" -d 'path=&typ=2' "$BASE/com/auto-launch" >/dev/null
done

# HTTP/1.1 closes after the refusal (the next request needs a connection of its own); HTTP/2
# answers the refused stream and serves the next one on the same connection.
check "refusal closes the HTTP/1.1 connection" \
  "$(as_user 65534 curl -sS --max-time 20 -o /dev/null -o /dev/null -D - -w '%{http_code} %{num_connects}\n' "${form[@]}" \
    -d 'path=/tmp/evil&typ=1' "$BASE/com/auto-launch" "$BASE/com/auto-launch/check" | tr -d '\r' |
    grep -iE '^connection: close$|^[0-9]{3} [0-9]$' | tr 'A-Z' 'a-z' | tr '\n' '|')" \
  "connection: close|403 1|405 1|"
check "refusal keeps the HTTP/2 connection" \
  "$(as_user 65534 timeout 30 nghttp -n -s -d "$WORK/evil_body" -H 'content-type: application/x-www-form-urlencoded' \
    "$BASE/com/auto-launch" "$BASE/" 2>&1 | awk '$1 ~ /^[0-9]+$/ { print $5, $7 }' | sort -k2 | tr '\n' '|')" \
  "405 /|403 /com/auto-launch|"
check "still no entry" "$(entry_state)" "absent"

finish
