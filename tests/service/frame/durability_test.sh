# What is made or replaced on disk is synced into its directory, and a sync that fails is a
# failure: the port file with the data directory, and the stand-in schtasks' autostart entry.
source "$KORVEL_BLACKBOX_LIB"

synced="$WORK/synced"
# probed VAR=value... -- COMMAND...: runs COMMAND with the fsync probe preloaded.
probed() {
  local settings=()
  while [[ $1 != -- ]]; do settings+=("$1"); shift; done
  shift
  env ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" LD_PRELOAD="$KORVEL_FSYNC_PROBE" \
    FSYNC_PROBE_LOG="$synced" "${settings[@]}" "$@"
}
synced_once() { grep -cxF "$1" "$synced" 2>/dev/null; }

# The port file in a data directory the service makes: both directories synced.
parent="$WORK/fresh"
mkdir -p "$parent"
: >"$synced"
(cd "$STAGE" && probed TMPDIR="$parent" -- timeout 20 "$KORVEL_SERVE_ON_PORT" 0) >"$WORK/serve.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 150); do grep -q '^listening ' "$WORK/serve.out" && break; sleep 0.1; done
check "new data directory synced into its parent" "$(synced_once "$parent")" "1"
check "port file synced into the data directory" "$(synced_once "$parent/korvelServe")" "1"
kill "${PIDS[-1]}" 2>/dev/null; wait "${PIDS[-1]}" 2>/dev/null

# A failed directory sync ends the start with its reason, whether the directory is new or not.
for state in new existing; do
  [[ $state == new ]] && rm -rf "$parent/korvelServe"
  (cd "$STAGE" && probed TMPDIR="$parent" FSYNC_PROBE_FAIL_DIRECTORIES=1 -- timeout 20 "$KORVEL_SERVE_ON_PORT" 0) \
    >/dev/null 2>"$WORK/fail.err"
  check "failed sync, $state directory: exit code" "$?" "101"
  check "failed sync, $state directory: message" "$(grep -c 'Input/output error' "$WORK/fail.err")" "1"
done

# The autostart entry: a folder made for it, the entry's rename and its removal are synced.
tool="$STAGE/schtasks"
config="$WORK/config-new"
autostart="$config/autostart"
: >"$synced"
probed XDG_CONFIG_HOME="$config" -- "$tool" /create /tn T /tr x /sc onlogon /f >/dev/null
check "create: new folders synced into their parents" "$(synced_once "$WORK")$(synced_once "$config")" "11"
check "create: entry synced into the folder" "$(synced_once "$autostart")" "1"
: >"$synced"
probed XDG_CONFIG_HOME="$config" -- "$tool" /delete /tn T /f >/dev/null
check "delete: removal synced" "$(synced_once "$autostart")" "1"

# A change made whose folder sync fails is made, and said to be so, with the warning that a
# crash may still take it back.
unsynced() { probed XDG_CONFIG_HOME="$config" FSYNC_PROBE_FAIL_DIRECTORIES=1 -- "$tool" "$@" 2>"$WORK/unsynced.err"; }
check "create, failed sync: made" "$(unsynced /create /tn T /tr y /sc onlogon /f; echo "rc=$?")" \
  $'SUCCESS: The scheduled task "T" has successfully been created.\nrc=0'
check "create, failed sync: warned" "$(cat "$WORK/unsynced.err")" \
  'WARNING: The scheduled task "T" has been created, but the change may not be durable: its folder could not be synced.'
check "create, failed sync: entry there" "$(grep -c '^Exec=y$' "$autostart/T.desktop")" "1"
check "delete, failed sync: made" "$(unsynced /delete /tn T /f; echo "rc=$?")" \
  $'SUCCESS: The scheduled task "T" was successfully deleted.\nrc=0'
check "delete, failed sync: warned" "$(cat "$WORK/unsynced.err")" \
  'WARNING: The scheduled task "T" has been deleted, but the change may not be durable: its folder could not be synced.'
check "delete, failed sync: entry gone" "$(test -e "$autostart/T.desktop" && echo present || echo absent)" "absent"

finish
