# The stand-in schtasks on its own: argument lists, names, and the command line it records.
source "$KORVEL_BLACKBOX_LIB"

tool="$STAGE/schtasks"
entry="$XDG_CONFIG_HOME/autostart/T.desktop"

# The /tr text, split by the Windows rules and re-quoted for the Exec key, runs the same words.
while IFS='|' read -r action exec_line; do
  [[ -z "$action" ]] && continue
  "$tool" /create /tn T /tr "$action" /sc onlogon /rl highest /f >/dev/null
  check "exec of [$action]" "$(grep '^Exec=' "$entry")" "Exec=$exec_line"
done <<'TABLE'
C:\app.exe --launch_from=auto_run|"C:\\\\app.exe" --launch_from=auto_run
/opt/app --launch_from=auto_run|/opt/app --launch_from=auto_run
"C:\Program Files\app.exe" --launch_from=auto_run|"C:\\\\Program Files\\\\app.exe" --launch_from=auto_run
"a \"quoted\" word" b|"a \\"quoted\\" word" b
"a ""doubled"" quote"|"a \\"doubled\\" quote"
back\\\"slash x|"back\\\\\\"slash" x
tail\\ "q\\"|"tail\\\\\\\\" "q\\\\"
$HOME `id` 50%|"\\$HOME" "\\`id\\`" 50%%
x "" y|x "" y
TABLE

check "entry is private" "$(stat -c %a "$entry")" "600"

# A create removes the copies that runs cut short (killed before their rename) left, of its task
# only, and leaves every other file.
autostart="$XDG_CONFIG_HOME/autostart"
stale=(.T.desktop.Ab3dE9 .T.desktop.000000)
kept=(.U.desktop.Ab3dE9 .T.desktop.notes.txt T.desktop.bak)
for name in "${stale[@]}" "${kept[@]}"; do printf '[Desktop' >"$autostart/$name"; done
"$tool" /create /tn T /tr x /sc onlogon /f >/dev/null
check "copies cut short removed" "$(cd "$autostart" && ls -A "${stale[@]}" 2>/dev/null)" ""
check "other files kept" "$(cd "$autostart" && ls -A "${kept[@]}" | LC_ALL=C sort | tr '\n' ' ')" ".T.desktop.notes.txt .U.desktop.Ab3dE9 T.desktop.bak "
rm -f "${kept[@]/#/$autostart/}"
check "create prints success" "$("$tool" /create /tn T /tr x /sc onlogon /rl highest /f)" \
  'SUCCESS: The scheduled task "T" has successfully been created.'
check "query finds the row" "$("$tool" /query /tn T | grep -c '^T ')" "1"
check "delete" "$("$tool" /delete /tn T /f; echo "rc=$?")" $'SUCCESS: The scheduled task "T" was successfully deleted.\nrc=0'
check "query missing" "$("$tool" /query /tn T 2>&1 >/dev/null; echo "rc=$?")" \
  $'ERROR: The system cannot find the file specified.\nrc=1'
check "delete missing" "$("$tool" /delete /tn T /f 2>&1; echo "rc=$?")" \
  $'ERROR: The system cannot find the file specified.\nrc=1'

invalid=$'ERROR: Invalid syntax.\nrc=1'
while IFS='|' read -r name args; do
  [[ -z "$name" ]] && continue
  eval "argv=($args)"
  check "invalid: $name" "$("$tool" "${argv[@]}" 2>&1; echo "rc=$?")" "$invalid"
done <<'TABLE'
no arguments|
unknown switch|/run /tn T
two operations|/query /delete /tn T
missing name|/query
name with a slash|/query /tn ../T
name with a blank|/create /tn 'a b' /tr x /sc onlogon /f
dot name|/delete /tn .. /f
other schedule|/create /tn T /tr x /sc daily /f
repeated switch|/query /tn T /tn U
switch without value|/create /tn T /tr
TABLE
check "nothing written by refusals" "$(ls -A "$XDG_CONFIG_HOME/autostart")" ""

# Creates running at once each succeed, and every read sees a whole entry of one of them.
writer() {
  local failures=0
  for n in $(seq 15); do "$tool" /create /tn T /tr "/opt/app$1 --n=$n" /sc onlogon /f >/dev/null 2>&1 || failures=$((failures + 1)); done
  echo "$failures" >"$WORK/writer$1"
}
reader() {
  local torn=0
  while [[ ! -e "$WORK/done" ]]; do
    [[ -e "$entry" ]] && ! grep -qE '^Exec=/opt/app[0-9] --n=[0-9]+$' "$entry" 2>/dev/null && torn=$((torn + 1))
  done
  echo "$torn" >"$WORK/reader"
}
reader &
reader_pid=$!
writers=()
for w in $(seq 8); do writer "$w" & writers+=($!); done
wait "${writers[@]}"
touch "$WORK/done"
wait "$reader_pid"
check "concurrent creates all succeed" "$(awk '{ s += $1 } END { print s }' "$WORK"/writer*)" "0"
check "concurrent creates: no read saw a partial entry" "$(cat "$WORK/reader")" "0"
check "concurrent creates leave the one entry" "$(ls -A "$XDG_CONFIG_HOME/autostart")" "T.desktop"

finish
