#!/usr/bin/env bash
# Fails when clang-format (14, the project's .clang-format) would change any tracked C++
# source or header, and lists those files. Part of `make test`.
#
#   scripts/check-format.sh        fix with: clang-format -i <the listed files>
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
fmt="$(command -v clang-format-14 || command -v clang-format || true)"
[ -n "$fmt" ] || { echo "check-format: clang-format 14 is not installed" >&2; exit 2; }

# Tracked files in a checkout; every source outside build/ in an unpacked tree.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cc' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cc' -o -name '*.h' \) -print)
fi

# One run over every file; each change is reported as "<file>:<line>:<col>: error: ...".
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done  # skip deleted ones
status=0
report="$("$fmt" --dry-run --Werror "${existing[@]}" 2>&1 >/dev/null)" || status=$?
mapfile -t bad < <(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ "$status" -ne 0 ] && [ "${#bad[@]}" -eq 0 ]; then
    printf '%s\n' "$report" >&2
    echo "check-format: clang-format failed (status $status)" >&2
    exit 2
fi
if [ "${#bad[@]}" -gt 0 ]; then
    echo "check-format: clang-format would change these files:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    echo "fix with: $fmt -i <file>..." >&2
    exit 1
fi
echo "check-format: ${#existing[@]} files formatted"
