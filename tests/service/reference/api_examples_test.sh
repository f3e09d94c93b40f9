# Every example of docs/api.md, run in its order against the stage with the stand-in SDKs on
# copies of their example states, prints what the reference shows under it, byte for byte.
# An example is a sh block followed by the block of its answer; each command (a line, or lines
# joined by a trailing backslash) gives one line of the answer. Every sh block is an example;
# the setup commands are written as bash.
source "$KORVEL_BLACKBOX_LIB"

reference="$(dirname "$0")/../../../docs/api.md"
examples="$(dirname "$0")/../../../platform/sdk/examples"
cp "$examples/abvlor-headset.json" "$examples/yar-headset.json" "$WORK/"
start_service ABVLOR_SDK_STATE="$WORK/abvlor-headset.json" YAR_SDK_STATE="$WORK/yar-headset.json"

# The answer of one block of commands, as the reader runs them against 127.0.0.1:5800 and /tmp.
run_block() {
  local command output
  while IFS= read -r command; do
    command=${command//http:\/\/127.0.0.1:5800/$BASE}
    command=${command//\/tmp\//$WORK\/}
    output=$(bash -c "$command" 2>/dev/null)
    [[ -n $output ]] && printf '%s\n' "$output"
  done < <(sed -e ':join' -e '/\\$/{N;s/\\\n//;b join' -e '}' <<<"$1")
}

# Splits the reference into example/answer pairs: "<first command>\0<commands>\0<answer>\0".
pairs() {
  awk '
    function flush() { printf "%s%c%s%c%s%c", first, 0, commands, 0, answer, 0 }
    /^```sh$/ && (state == "" || state == "after") { state = "commands"; commands = ""; first = ""; next }
    /^```/ && state == "commands" { state = "after"; next }
    state == "commands" { commands = commands $0 "\n"; if (first == "") first = $0; next }
    state == "after" && /^$/ { next }
    state == "after" && /^```/ { state = "answer"; answer = ""; next }
    state == "after" { state = ""; next }
    /^```$/ && state == "answer" { flush(); state = ""; next }
    state == "answer" { answer = answer $0 "\n"; next }
  ' "$reference"
}

count=0
while IFS= read -r -d '' first && IFS= read -r -d '' commands && IFS= read -r -d '' answer; do
  count=$((count + 1))
  check "example $count: $first" "$(run_block "$commands")" "${answer%$'\n'}"
done < <(pairs)
# An example whose answer block is missing or misplaced would silently not run.
written=$(grep -c '^```sh$' "$reference")
check "examples run against examples written" "$count" "$written"
finish
