# Another local user flooding the logon task's check (10 HTTP/2 connections of 50 streams, each
# sent again as it ends) leaves a third user's checks answered within 1 s each, and none of them
# says the tool's run did not end in time when no run was slow: the other user's checks wait for
# the tool in their own lane of the queue, holding no thread, and the users take turns. Needs root,
# to run those clients as other users.
source "$KORVEL_BLACKBOX_LIB"

require_other_users h2load

start_service XDG_CONFIG_HOME="$XDG_CONFIG_HOME"
as_user 65534 h2load -c 10 -m 50 -D 30 "$BASE/com/auto-launch/check" >"$WORK/flood" 2>&1 &
flood=$!
PIDS+=($!)
sleep 2  # its streams are open and waiting

slow=0
answers=()
for round in $(seq 10); do
  for proto in --http1.1 --http2-prior-knowledge; do
    answer=$(as_user 65533 curl -sS --max-time 10 $proto -w ' %{time_total}' "$BASE/com/auto-launch/check" 2>&1)
    answers+=("${answer% *}")
    awk -v t="${answer##* }" 'BEGIN { exit !(t > 1.0) }' && slow=$((slow + 1)) && echo "slow: $proto $answer"
  done
done
check "no check of the third user took over 1 s" "$slow" "0"
check "every check of the third user answered" "$(printf '%s\n' "${answers[@]}" | sort | uniq -c | sed 's/^ *//')" \
  '20 {"code":200,"data":{"exists":false},"msg":"Success"}'
check "the other user's checks went on meanwhile" "$(kill -0 "$flood" 2>/dev/null && echo yes)" "yes"
check "service alive" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo yes)" "yes"
finish
