# Helpers for black-box tests of korvelServe; source it from a test script.
#   start_service [VAR=value ...]  runs the service on a free port from the stage directory, with
#                                  a private TMPDIR and XDG_CONFIG_HOME; sets PORT and BASE
#   check NAME ACTUAL EXPECTED     records a failure when the two differ
#   finish                         prints the tally and sets the exit status
set -uo pipefail

WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvel_blackbox.XXXXXX")
export TMPDIR_SERVICE="$WORK/tmp" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$TMPDIR_SERVICE" "$XDG_CONFIG_HOME"
STAGE="$KORVEL_STAGE"
PIDS=()
PASSED=0
FAILED=0

# PID and every process under it, the deepest first: a background function (as_user ... &) is a
# subshell whose command runs as its child, and that command may have children of its own
# (flock's), which would hold the test's output open after it ends.
kill_tree() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null
}

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill_tree "$pid"
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits up to 15 s for the service to print its port.
start_service() {
  local out="$WORK/service.$RANDOM.out"
  (cd "$STAGE" && exec env TMPDIR="$TMPDIR_SERVICE" PATH="$STAGE:$PATH" "$@" "$KORVEL_SERVE_ON_PORT" 0) >"$out" 2>"$out.err" &
  PIDS+=($!)
  SERVICE_PID=$!
  for _ in $(seq 150); do
    if grep -q '^listening ' "$out" 2>/dev/null; then
      PORT=$(awk '/^listening /{print $2}' "$out")
      BASE="http://127.0.0.1:$PORT"
      return 0
    fi
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start:" >&2
  cat "$out.err" >&2
  exit 1
}

stop_service() {
  kill "$SERVICE_PID" 2>/dev/null
  wait "$SERVICE_PID" 2>/dev/null
  return 0
}

kcurl() { curl -sS --max-time 20 "$@"; }

# Skips the test (exit 77) unless it runs as root with setpriv and each tool named, which running
# a client as another user takes. A tool named by its path must be that file: the system's own
# python, say, since one under root's home is out of another user's reach.
require_other_users() {
  local tool missing=()
  [[ $(id -u) -eq 0 ]] || missing+=(root)
  for tool in setpriv "$@"; do
    if [[ $tool == /* ]]; then [[ -x $tool ]] || missing+=("$tool"); else command -v "$tool" >/dev/null || missing+=("$tool"); fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "SKIPPED: running a client as another user needs root, setpriv $*; missing: ${missing[*]}"
  exit 77
}

# Runs a command as the user (and group) of the given id.
as_user() { setpriv --reuid "$1" --regid "$1" --clear-groups "${@:2}"; }

# Waits up to 30 s for FILE to end in a whole line: an unbuffered writer (PYTHONUNBUFFERED) writes
# a line in pieces, so a file that is not empty may still hold half of one.
wait_for_line() {
  for _ in $(seq 300); do
    [[ -s "$1" && -z $(tail -c 1 "$1") ]] && return 0
    sleep 0.1
  done
  return 1
}

# The user of the given id opens COUNT idle connections to the service and holds them for 90 s,
# in the background, and has written how many it opened to $WORK/held once this returns (or 30 s
# passed). Not to be run in a subshell, whose PIDS cleanup would not see.
hold_idle_connections() {
  cp "$(dirname "$KORVEL_BLACKBOX_LIB")/../support/hold_connections.py" "$WORK/hold.py"
  as_user "$1" /usr/bin/python3 "$WORK/hold.py" "$PORT" "$2" 90 >"$WORK/held" 2>&1 &
  PIDS+=($!)
  wait_for_line "$WORK/held"
}

check() {
  if [[ "$2" == "$3" ]]; then
    PASSED=$((PASSED + 1))
  else
    FAILED=$((FAILED + 1))
    printf 'FAIL %s\n  actual:   %q\n  expected: %q\n' "$1" "$2" "$3"
  fi
}

finish() {
  echo "$PASSED passed, $FAILED failed"
  [[ $FAILED -eq 0 ]]
}
