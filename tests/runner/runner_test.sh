# The ctest runner (cmake/test_groups.py) on sample_tests: a failing or crashing test is named,
# and the tests after a crash still run and report.
#   runner_test.sh PYTHON RUNNER SAMPLE_PROGRAM
set -uo pipefail
python=$1 runner=$2 program=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0

expect() {  # expect NAME is|has ACTUAL EXPECTED: ACTUAL is EXPECTED, or has it as a whole line
  local name=$1 what=$2 actual=$3 expected=$4 ok=0
  case $what in
    is) [[ "$actual" == "$expected" ]] && ok=1 ;;
    has) grep -qxF -- "$expected" <<<"$actual" && ok=1 ;;
  esac
  if [[ $ok -eq 1 ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s: expected %s %q\n%s\n' "$name" "$what" "$expected" "$actual"
  fi
}

run() {  # run SAMPLES FILTER: the runner's output; its exit code in $code
  output=$(KORVEL_RUNNER_SAMPLE=$1 "$python" "$runner" run "$program" "$2" 2>&1)
  code=$?
}

run "fail,crash,exit" 'Sample.*'
expect "faults: exit code" is "$code" 1
expect "faults: the failure named" has "$output" "[  FAILED  ] Sample.Fails"
# killed by SIGSEGV, or by SIGABRT where a sanitizer catches the signal first
expect "faults: the crash named" is "$(grep -c '^\[ CRASHED  \] Sample.Crashes: killed by SIG' <<<"$output")" 1
expect "faults: the exit named" has "$output" \
  "[ CRASHED  ] Sample.ExitsMidway: ended with exit code 3 before GoogleTest's summary"
expect "faults: the tests after them ran" is "$(grep -c '^\[       OK \] Sample.PassesLast ' <<<"$output")" "1"
expect "faults: the tally" has "$output" "3 of 6 tests failed or crashed"

run "" 'Sample.*'
expect "clean: exit code" is "$code" 0
expect "clean: every test ran" is "$(grep -c '^\[       OK \]' <<<"$output")" "6"

run "skip" 'Sample.Skips'
expect "all skipped: exit code" is "$code" 77

"$python" "$runner" discover "$program" "$work/tests.cmake" "runner." 60 LABELS sample
expect "discovered: one entry for the suite" is "$(grep -c '^add_test(\[==\[runner.Sample\]==\] ' "$work/tests.cmake")" "1"
expect "discovered: its filter" has "$(grep -o '\[==\[Sample\.\*\]==\]' "$work/tests.cmake")" "[==[Sample.*]==]"
expect "discovered: its timeout and properties" has "$(grep -o 'TIMEOUT [0-9]* .*' "$work/tests.cmake")" \
  "TIMEOUT 135 COST 6 SKIP_RETURN_CODE 77 [==[LABELS]==] [==[sample]==])"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
