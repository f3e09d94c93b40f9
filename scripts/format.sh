#!/usr/bin/env bash
# Applies .clang-format to the C++ sources of driver/, platform/, testbed/, service/ and bench/ in
# place. The tests keep the tables of cases laid out by hand, a row a line, so they are left out.
#   scripts/format.sh           formats every file
#   scripts/format.sh --check   lists the files that would change and exits 1 when there are any
# KORVEL_JOBS sets how many formatter processes run at once (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
formatter="${CLANG_FORMAT:-clang-format}"
if ! command -v "$formatter" >/dev/null; then
  echo "format.sh: $formatter not found; scripts/setup.sh installs it (Debian package clang-format)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- 'driver/*.cpp' 'driver/*.h' 'platform/*.cpp' 'platform/*.h' \
                                     'testbed/*.cpp' 'testbed/*.h' 'service/*.cpp' 'service/*.h' \
                                     'bench/*.cpp' 'bench/*.h')
# One formatter process per core, fifty files each: one after another the 400 files took minutes.
jobs="${KORVEL_JOBS:-$(nproc)}"
if [[ "${1:-}" == "--check" ]]; then
  # --dry-run names each line it would change as "FILE:LINE:COL: ..." on stderr.
  changed=$(printf '%s\0' "${files[@]}" |
    xargs -0 -n 50 -P "$jobs" "$formatter" --style=file --dry-run 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*code should be clang-formatted.*/\1/p' | sort -u)
  [[ -z $changed ]] && exit 0
  printf '%s\n' "$changed"
  exit 1
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$jobs" "$formatter" --style=file -i
