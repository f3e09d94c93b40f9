#!/usr/bin/env bash
# Applies .clang-format to the C++ sources of driver/, platform/ and testbed/ in place.
#   scripts/format.sh           formats every file
#   scripts/format.sh --check   lists the files that would change and exits 1 when there are any
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
formatter="${CLANG_FORMAT:-clang-format}"
if ! command -v "$formatter" >/dev/null; then
  echo "format.sh: $formatter not found; scripts/setup.sh installs it (Debian package clang-format)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- 'driver/*.cpp' 'driver/*.h' 'platform/*.cpp' 'platform/*.h' \
                                     'testbed/*.cpp' 'testbed/*.h')
if [[ "${1:-}" == "--check" ]]; then
  changed=0
  for file in "${files[@]}"; do
    if ! "$formatter" --style=file "$file" | cmp -s - "$file"; then
      echo "$file"
      changed=1
    fi
  done
  exit $changed
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" --style=file -i
