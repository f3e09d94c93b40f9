# Start-up: the port file, and each failure with its message, exit code 101 and the file untouched.
source "$KORVEL_BLACKBOX_LIB"

data="$TMPDIR_SERVICE/korvelServe"
start_service
check "port file bytes" "$(cat "$data/port.json")" "{\"port\":$PORT}"
check "port file has no line end" "$(tail -c 1 "$data/port.json")" "}"
check "port file mode" "$(stat -c %a "$data/port.json")" "600"
check "data directory mode" "$(stat -c %a "$data")" "700"

# expect_start_failure NAME MESSAGE [VAR=value ...]: the service on $PORT must fail at start.
expect_start_failure() {
  local name=$1 message=$2
  shift 2
  local err="$WORK/fail.err"
  (cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" "$@" timeout 20 "$KORVEL_SERVE_ON_PORT" "$PORT") >/dev/null 2>"$err"
  check "$name: exit code" "$?" "101"
  check "$name: message" "$(grep -o "$message" "$err" | head -1)" "$message"
}

# A second instance on a taken port leaves the running one's file alone.
printf 'earlier run' >"$data/port.json"
expect_start_failure "port taken" "bind failed"
check "port taken: port file untouched" "$(cat "$data/port.json")" "earlier run"
stop_service

# The refusals of the data directory.
other="$WORK/other"
mkdir -p "$other"
printf 'x' >"$other/korvelServe"
expect_start_failure "data directory is a file" "Failed to write file" TMPDIR="$other"
rm "$other/korvelServe" && mkdir "$WORK/elsewhere" && ln -s "$WORK/elsewhere" "$other/korvelServe"
expect_start_failure "data directory is a symlink" "Failed to write file: the directory is a symbolic link" TMPDIR="$other"
check "symlink target untouched" "$(ls -A "$WORK/elsewhere")" ""
rm "$other/korvelServe" && mkdir -m 0777 "$other/korvelServe" && chmod 0777 "$other/korvelServe"
expect_start_failure "data directory writable by others" "Failed to write file" TMPDIR="$other"
expect_start_failure "parent missing" "Failed to create directory" TMPDIR="$WORK/missing/deeper"
rm -rf "$other/korvelServe" && mkdir "$other/korvelServe" && mkfifo "$other/korvelServe/port.json"
expect_start_failure "port file is a FIFO" "Failed to write file: the file is not a regular file" TMPDIR="$other"

# The user's own data directory that its group may write to is made private, not refused.
rm -rf "$other/korvelServe" && mkdir "$other/korvelServe" && chmod 0775 "$other/korvelServe"
start_service TMPDIR="$other"
check "group-writable directory made private" "$(stat -c %a "$other/korvelServe")" "700"
check "group-writable directory: port file" "$(cat "$other/korvelServe/port.json")" "{\"port\":$PORT}"
stop_service

# A fresh directory is created; an existing file is replaced by exactly the port text.
rm -rf "$TMPDIR_SERVICE/korvelServe"
start_service
check "directory created" "$(cat "$data/port.json")" "{\"port\":$PORT}"
stop_service
printf 'a much longer earlier content than the port text' >"$data/port.json"
chmod 0644 "$data/port.json"
start_service
check "file replaced" "$(cat "$data/port.json")" "{\"port\":$PORT}"
check "replaced file mode" "$(stat -c %a "$data/port.json")" "600"
stop_service
check "file stays after the end" "$(cat "$data/port.json")" "{\"port\":$PORT}"

# The program takes no arguments but --help: one that looks like a port is refused, not ignored
# while 5800 is bound.
serve() { (cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" timeout 5 ./korvelServe "$@"); }
usage_line="Usage: korvelServe [-h | --help]"
for help in --help -h; do
  check "$help: exit code" "$(serve "$help" >"$WORK/help.out" 2>&1; echo $?)" "0"
  check "$help: usage" "$(head -1 "$WORK/help.out")" "$usage_line"
  check "$help: says where it listens and its data directory" \
    "$(grep -c "http://127.0.0.1:5800" "$WORK/help.out")$(grep -cF "$data" "$WORK/help.out")" "11"
done
# Name, arguments, the refusal's first line: it names the argument refused.
while IFS='|' read -r name args refusal; do
  [[ -z "$name" ]] && continue
  eval "argv=($args)"
  check "$name: exit code" "$(serve "${argv[@]}" >"$WORK/arg.out" 2>"$WORK/arg.err"; echo $?)" "2"
  check "$name: names what it refuses" "$(head -1 "$WORK/arg.err")" "$refusal"
  check "$name: usage on standard error" "$(grep -cxF "$usage_line" "$WORK/arg.err")$(wc -c <"$WORK/arg.out")" "10"
done <<'TABLE'
a port|18555|korvelServe: unknown argument: 18555
an option|--port 18555|korvelServe: unknown argument: --port
help and more|--help 18555|korvelServe: unknown argument: 18555
the logon task's and more|--launch_from=auto_run x|korvelServe: unknown argument: x
more before the logon task's|x --launch_from=auto_run|korvelServe: unknown argument: x
the logon task's twice|--launch_from=auto_run --launch_from=auto_run|korvelServe: extra argument: --launch_from=auto_run
help beside the logon task's|-h --launch_from=auto_run|korvelServe: extra argument: --launch_from=auto_run
TABLE

finish
