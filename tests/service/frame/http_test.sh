# HTTP/1.1 and HTTP/2 against the real service: greeting, route table, 404/405, access rule,
# limits, keep-alive and pipelining, concurrent streams.
source "$KORVEL_BLACKBOX_LIB"

# A tool that answers slowly, to show a slow handler stalls nobody else.
mkdir -p "$WORK/slow"
printf '#!/bin/sh\nsleep 3\necho "ERROR: The system cannot find the file specified." >&2\nexit 1\n' >"$WORK/slow/schtasks"
chmod +x "$WORK/slow/schtasks"

# The head deadline runs from the connection's first byte, also when telling the protocol apart
# took a while. On a service whose deadline is 5 s (30 s in use): a head begun at 0 s and ended
# at 6.5 s is never answered, which it would be if the deadline ran from the protocol's choice
# at 3.5 s. It runs beside the other checks; its answer is read at the end.
start_service KORVEL_REQUEST_HEAD_MS=5000
(
  exec 4<>"/dev/tcp/127.0.0.1/$PORT"
  printf 'P' >&4  # still possibly the HTTP/2 preface
  sleep 3.5
  printf 'OST / HTTP/1.1\r\nHost: 127.0.0.1\r\n' >&4
  sleep 3
  printf 'Content-Length: 0\r\n\r\n' >&4 2>/dev/null
  timeout 10 cat <&4 | head -1
) >"$WORK/late_head" 2>/dev/null &
late_head=$!

start_service PATH="$WORK/slow:$PATH"
form=(-H 'Content-Type: application/x-www-form-urlencoded')

for proto in --http1.1 --http2-prior-knowledge; do
  check "$proto greeting" "$(kcurl $proto -w ' %{http_code} %{content_type}' "$BASE/")" \
    "Korvel Serve 200 text/plain; charset=utf-8"

  # method path status answer: every route with its own method and an empty form (no headset, no
  # keyboard, no brisel device here), and the 404/405 rule. Handler failures answer HTTP 200 too,
  # so the envelope's code and msg tell them apart.
  while read -r method path status answer; do
    [[ -z "$method" ]] && continue
    check "$proto $method $path" \
      "$(kcurl $proto -w ' %{http_code}' -X "$method" "${form[@]}" --data-binary '' "$BASE$path")" "$answer $status"
  done <<'TABLE'
POST /v1/headphone/info 200 {"code":0,"msg":"Failed to get audio endpoints: the SDK gave no value","data":null}
POST /v1/headphone/property 200 {"code":400,"msg":"Invalid JSON","data":null}
POST /v1/headphone/get_property 200 {"code":400,"msg":"Invalid Parameter","data":0}
POST /v1/headphone/eq 200 {"code":400,"msg":"Invalid Parameter","data":null}
POST /v1/headphone/vsshift 200 {"code":400,"msg":"Invalid Parameter:deserialize error: missing field `data`","data":null}
POST /v1/headphone/speaker_test 200 {"code":400,"msg":"Invalid JSON","data":null}
POST /v1/rhythm/music 200 {"code":400,"msg":"Invalid Data","data":null}
POST /v1/rhythm/stop 200 {"code":400,"msg":"Invalid Data","data":null}
POST /v1/rhythm/device_status 200 {"code":400,"msg":"Invalid JSON","data":null}
POST /v2/brisel/info 200 {"code":500,"data":null,"msg":"Failed to initialize device: DeviceNotFound (the headset SDK finds no headset)"}
POST /v2/brisel/property 200 {"code":400,"data":null,"msg":"Invalid request data"}
POST /v2/brisel/get_property 200 {"code":400,"data":null,"msg":"Invalid request data"}
POST /v2/brisel/eq 200 {"code":400,"data":null,"msg":"Invalid request data"}
POST /v2/brisel/vsshift 200 {"code":400,"data":null,"msg":"Invalid request data"}
POST /com/auto-launch 400 {"code":400,"msg":"Invalid request data"}
POST / 405 Method Not Allowed
GET /v1/headphone/info 405 Method Not Allowed
POST /com/auto-launch/check 405 Method Not Allowed
POST /v1/rhythm/status 405 Method Not Allowed
GET /v1/headphone 405 Method Not Allowed
POST /v1/rhythm 405 Method Not Allowed
PUT /v2/brisel 405 Method Not Allowed
GET /com 405 Method Not Allowed
DELETE /v1/headphone/eq 405 Method Not Allowed
GET /v1 405 Method Not Allowed
POST /v2/ 405 Method Not Allowed
POST /v1/head 404 Not Found
POST /v3/info 404 Not Found
POST /V1/headphone/info 404 Not Found
POST /v1/headphone/info/extra 404 Not Found
GET /v1/headphone/%69nfo 404 Not Found
GET /favicon.ico 404 Not Found
TABLE

  check "$proto 404 body" "$(kcurl $proto -w ' %{content_type}' "$BASE/v3/info")" "Not Found text/plain; charset=utf-8"
  check "$proto 405 body and Allow" \
    "$(kcurl $proto -D - -X POST "$BASE/" | tr -d '\r' | grep -iE '^allow:|^Method' | tr 'A-Z' 'a-z' | sort | tr '\n' '|')" \
    "allow: get|method not allowed|"
  check "$proto query string ignored" "$(kcurl $proto "$BASE/?x=1")" "Korvel Serve"

  # name header-or-flag expected-status
  while IFS='|' read -r name args status; do
    [[ -z "$name" ]] && continue
    eval "extra=($args)"
    check "$proto access: $name" "$(kcurl $proto -o /dev/null -w '%{http_code}' "${extra[@]}" "$BASE/")" "$status"
  done <<TABLE
own authority|-H 'Host: 127.0.0.1:$PORT'|200
localhost without port|-H 'Host: LOCALHOST'|200
foreign host|-H 'Host: evil.example'|403
rebound name on our port|-H 'Host: evil.example:$PORT'|403
other port|-H 'Host: 127.0.0.1:1'|403
own origin|-H 'Origin: http://localhost:$PORT'|200
app origin|-H 'Origin: app://client'|200
web origin|-H 'Origin: http://evil.example'|403
https origin|-H 'Origin: https://127.0.0.1:$PORT'|403
null origin|-H 'Origin: null'|403
cross-site fetch|-H 'Sec-Fetch-Site: cross-site'|403
same-site fetch|-H 'Sec-Fetch-Site: same-site'|403
same-origin fetch|-H 'Sec-Fetch-Site: same-origin'|200
TABLE
  check "$proto forbidden body" "$(kcurl $proto -w ' %{content_type}' -H 'Origin: null' "$BASE/")" \
    "Forbidden text/plain; charset=utf-8"
  check "$proto forbidden runs no handler" \
    "$(kcurl $proto -o /dev/null -w '%{http_code}' -H 'Origin: null' "${form[@]}" -d 'path=x&typ=2' "$BASE/com/auto-launch")" "403"

  # Limits: a header list past 16 KiB, a body past 1 MiB (the form reader's body error).
  big_header="X-Big: $(head -c 17000 /dev/zero | tr '\0' a)"
  check "$proto header limit" "$(kcurl $proto -o /dev/null -w '%{http_code}' -H "$big_header" "$BASE/")" "431"
  head -c 1048577 /dev/zero | tr '\0' a >"$WORK/big_body"
  check "$proto body limit" "$(kcurl $proto "${form[@]}" --data-binary @"$WORK/big_body" "$BASE/com/auto-launch")" \
    '{"code":400,"msg":"Invalid request data"}'
  { printf 'path='; head -c 1048000 /dev/zero | tr '\0' a; printf '&typ=3'; } >"$WORK/near_limit"
  check "$proto body near the limit" "$(kcurl $proto "${form[@]}" --data-binary @"$WORK/near_limit" "$BASE/com/auto-launch")" \
    '{"code":400,"msg":"Invalid type, must be 1 (add) or 2 (remove)"}'
done

# HTTP/1.1 only: chunked bodies, 100-continue, keep-alive, pipelining, HTTP/1.0 without Host.
check "chunked body" "$(kcurl "${form[@]}" -H 'Transfer-Encoding: chunked' -d 'path=&typ=9' "$BASE/com/auto-launch")" \
  '{"code":400,"msg":"Invalid type, must be 1 (add) or 2 (remove)"}'
check "expect 100-continue" "$(kcurl "${form[@]}" -H 'Expect: 100-continue' -d 'typ=7&path=' "$BASE/com/auto-launch" -w ' %{http_code}')" \
  '{"code":400,"msg":"Invalid type, must be 1 (add) or 2 (remove)"} 400'
check "keep-alive reuses one connection" \
  "$(kcurl -w '%{num_connects}\n' "$BASE/" -o /dev/null "$BASE/v3" -o /dev/null | tr '\n' ' ')" "1 0 "

raw() {  # raw request bytes -> the whole answer, with a deadline
  exec 3<>"/dev/tcp/127.0.0.1/$PORT"
  printf "$1" >&3
  timeout 10 cat <&3
  exec 3<&-
}
pipelined=$(raw "GET /v3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" | grep -ao 'HTTP/1.1 [0-9]* [A-Za-z ]*' | tr '\n' '|')
check "pipelined answers in order" "$pipelined" "HTTP/1.1 404 Not Found|HTTP/1.1 200 OK|HTTP/1.1 405 Method Not Allowed|"
check "HTTP/1.0 without Host" "$(raw 'GET / HTTP/1.0\r\n\r\n' | tr -d '\r' | sed -n '1p;$p' | tr '\n' '|')" "HTTP/1.0 200 OK|Korvel Serve"
check "HTTP/1.1 without Host" "$(raw 'GET / HTTP/1.1\r\nConnection: close\r\n\r\n' | head -1 | tr -d '\r')" "HTTP/1.1 400 Bad Request"
check "two Host headers" "$(raw 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' | head -1 | tr -d '\r')" \
  "HTTP/1.1 403 Forbidden"
check "refusal closes; nothing pipelined behind it is served" \
  "$(raw 'GET / HTTP/1.1\r\nHost: evil.example\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' | tr -d '\r' | grep -aE '^HTTP/|^Connection:' | tr '\n' '|')" \
  "HTTP/1.1 403 Forbidden|Connection: close|"
check "gzip transfer coding refused" \
  "$(raw 'POST /com/auto-launch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: gzip\r\n\r\npath=&typ=2' | head -1 | tr -d '\r')" \
  "HTTP/1.1 400 Bad Request"
check "absolute-form target" "$(raw "GET http://127.0.0.1:$PORT/ HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nConnection: close\r\n\r\n" | tr -d '\r' | sed -n '1p;$p' | tr '\n' '|')" \
  "HTTP/1.1 200 OK|Korvel Serve"
check "no h2c upgrade" "$(kcurl --http2 -o /dev/null -w '%{http_version}' "$BASE/")" "1.1"

# A slow handler (the tool sleeps) stalls neither other streams nor other connections.
first_answered=$(timeout 30 nghttp -v -n "$BASE/com/auto-launch/check" "$BASE/" 2>&1 | awk '
  /send HEADERS frame/ { match($0, /stream_id=[0-9]+/); sent = substr($0, RSTART + 10, RLENGTH - 10) }
  /^ +:path: / { path[sent] = $2 }
  /recv \(stream_id=[0-9]+\) :status/ { match($0, /stream_id=[0-9]+/); print path[substr($0, RSTART + 10, RLENGTH - 10)]; exit }')
check "h2 stream not stalled by a slow one" "$first_answered" "/"
order=$(kcurl --no-progress-meter --parallel --http1.1 -w '%{url_effective}\n' -o /dev/null "$BASE/com/auto-launch/check" -o /dev/null "$BASE/v3")
check "connection not stalled by a slow one" "$(echo "$order" | head -1)" "$BASE/v3"

# HTTP/2: a host header must name the stream's :authority; a protocol error's GOAWAY is sent
# before the connection closes (here a header field whose index is past both tables).
check "h2 host other than :authority" \
  "$(timeout 30 nghttp -n -s -H 'host: evil.example' "$BASE/" 2>&1 | awk '$1 ~ /^[0-9]+$/ { print $5 }')" "403"
check "h2 host equal to :authority" \
  "$(timeout 30 nghttp -n -s -H "host: 127.0.0.1:$PORT" "$BASE/" 2>&1 | awk '$1 ~ /^[0-9]+$/ { print $5 }')" "200"
goaway=$(raw 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0\0\0\2\1\5\0\0\0\1\377\177' | od -An -v -tx1 | tr -d ' \n')
check "h2 GOAWAY of a compression error" "$(grep -o 080700000000000000000100000009 <<<"$goaway" | head -1)" "080700000000000000000100000009"

# Many concurrent streams on one connection, and many connections.
h2=$(timeout 60 h2load -n 2000 -c 4 -m 100 "$BASE/" 2>&1 | grep '^requests:')
check "h2load streams" "$h2" "requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 errored, 0 timeout"
nghttp_statuses=$(timeout 30 nghttp -n -s "$BASE/" "$BASE/v3" "$BASE/com" 2>&1 | grep -cE '^ +[0-9]')
check "nghttp streams on one connection" "$nghttp_statuses" "3"

wait "$late_head"
check "head begun at 0 s, ended past the deadline" "$(cat "$WORK/late_head")" ""

finish
