#!/usr/bin/env python3
"""GoogleTest programs as ctest entries of a suite each (korvel_add_test_groups in TestGroups.cmake).

  test_groups.py discover PROGRAM OUT PREFIX TIMEOUT [PROPERTY VALUE]...
      lists PROGRAM's tests and writes OUT: one add_test per suite, named PREFIX<suite>, which
      runs the suite through this script's run; a suite of more than MOST_TESTS_PER_PROCESS
      tests gets entries PREFIX<suite>#1, #2... of a part each. TIMEOUT is what one test may
      take; an entry gets it once and a share of it for each further test.
  test_groups.py run PROGRAM FILTER [ARG]...
      runs the tests FILTER names in one process. A test that ends the process (a crash, a
      sanitizer report, a watchdog) is reported by name and the tests after it run on in a new
      process, so one crash hides no other result. Exits 0 when every test passed, 77 when every
      test was skipped, 1 otherwise.
"""
import ctypes
import os
import re
import signal
import subprocess
import sys

RUN = re.compile(r"^\[ RUN      \] (\S+)$")
ENDED = re.compile(r"^\[(       OK |  FAILED  |  SKIPPED )\] (\S+?)(?:, where .*)? \(\d+ ms\)$")
FINISHED = re.compile(r"^\[==========\] \d+ tests? from \d+ test suites? ran\.")
# A suite of more tests runs in parts, so that one long suite does not hold up the end of a run
# on few cores.
MOST_TESTS_PER_PROCESS = 8
# A further test of a process adds this share of TIMEOUT: its tests seldom all take long.
EACH_FURTHER_SHARE = 0.25


def listed_tests(program, extra):
    """(suite, [full test names]) in the order the program runs them."""
    output = subprocess.run([program, "--gtest_list_tests", *extra], check=True, capture_output=True,
                            text=True, errors="replace", timeout=120).stdout
    suites = []
    for line in output.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        name = line.split("#", 1)[0].strip()
        if not line.startswith(" "):
            suites.append((name.rstrip("."), []))
        elif suites:
            suites[-1][1].append(suites[-1][0] + "." + name)
    return suites


def cmake_argument(text):
    return "[==[" + text + "]==]"


def parts(suite, tests):
    """(name suffix, gtest filter, tests) for each process of a suite."""
    if len(tests) <= MOST_TESTS_PER_PROCESS:
        return [("", suite + ".*", tests)]
    count = -(-len(tests) // MOST_TESTS_PER_PROCESS)
    size = -(-len(tests) // count)
    chunks = [tests[i:i + size] for i in range(0, len(tests), size)]
    return [(f"#{n}", ":".join(chunk), chunk) for n, chunk in enumerate(chunks, 1)]


def discover(program, out, prefix, timeout, properties):
    runner = [sys.executable, os.path.abspath(__file__), "run"]
    extra = " ".join(cmake_argument(part) for part in properties)
    lines = []
    for suite, tests in listed_tests(program, []):
        for suffix, test_filter, chunk in parts(suite, tests):
            name = cmake_argument(prefix + suite + suffix)
            group_timeout = round(float(timeout) * (1 + EACH_FURTHER_SHARE * (len(chunk) - 1)))
            command = " ".join(cmake_argument(part) for part in [*runner, program, test_filter])
            lines.append(f"add_test({name} {command})")
            # COST: with no timings of an earlier run, ctest starts the larger entries first.
            lines.append(f"set_tests_properties({name} PROPERTIES TIMEOUT {group_timeout} COST {len(chunk)} "
                         f"SKIP_RETURN_CODE 77 {extra})")
    with open(out, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")


def die_with_parent():
    """The test process goes when the runner does (ctest ends the runner at its timeout)."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None).prctl(pr_set_pdeathsig, signal.SIGKILL)


def how_it_ended(code):
    if code < 0:
        return "killed by " + signal.Signals(-code).name
    return f"ended with exit code {code} before GoogleTest's summary"


def run_once(program, test_filter, extra, results):
    """Runs one process; answers (how it ended abnormally or None, the test in flight or None)."""
    process = subprocess.Popen([program, "--gtest_filter=" + test_filter, *extra], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    in_flight = None
    finished = False
    for raw in process.stdout:
        sys.stdout.buffer.write(raw)
        sys.stdout.buffer.flush()
        line = raw.decode(errors="replace").rstrip("\r\n")
        if match := RUN.match(line):
            in_flight = match.group(1)
            results[in_flight] = None
        elif match := ENDED.match(line):
            results[match.group(2)] = match.group(1).strip()
            in_flight = None
        elif FINISHED.match(line):
            finished = True
    code = process.wait()
    if finished and code >= 0:
        return None, None
    return how_it_ended(code), in_flight


def run(program, test_filter, extra):
    results = {}  # test -> "OK", "FAILED", "SKIPPED"; None while it runs
    crashes = []  # (test or None, how)
    pending = test_filter
    while True:
        how, in_flight = run_once(program, pending, extra, results)
        if how is None:
            break
        crashes.append((in_flight, how))
        if in_flight is None:
            break  # it ended outside any test (start-up, exit): nothing more to learn by running again
        results[in_flight] = "CRASHED"
        rest = [test for _, tests in listed_tests(program, ["--gtest_filter=" + test_filter, *extra])
                for test in tests if test not in results]
        if not rest:
            break
        print(f"\n[ RESTART  ] {len(rest)} tests after {in_flight} run in a new process\n", flush=True)
        pending = ":".join(rest)
    return report(results, crashes)


def report(results, crashes):
    failed = [test for test, status in results.items() if status == "FAILED"]
    print()
    for test, how in crashes:
        print(f"[ CRASHED  ] {test or 'the program, outside any test,'}: {how}")
    for test in failed:
        print(f"[  FAILED  ] {test}")
    if crashes or failed:
        print(f"{len(failed) + len(crashes)} of {len(results)} tests failed or crashed")
        return 1
    if results and all(status == "SKIPPED" for status in results.values()):
        return 77
    return 0


def main(arguments):
    if len(arguments) >= 5 and arguments[0] == "discover":
        discover(arguments[1], arguments[2], arguments[3], arguments[4], arguments[5:])
        return 0
    if len(arguments) >= 3 and arguments[0] == "run":
        return run(arguments[1], arguments[2], arguments[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
