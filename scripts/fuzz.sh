#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded total time (also part of `make test`).
#
#   scripts/fuzz.sh [seconds] [target...]     default 60 seconds, every target
#
# The targets are the zv_fuzz(...) lines of the libraries' CMakeLists.txt (see
# cmake/modules.cmake): this script configures a clang build with -DZV_FUZZ=ON in
# build/fuzz (override with ZV_FUZZ_DIR), builds them, writes each target's seed corpus,
# and runs each target for its share of the seconds (by WEIGHT; at least 2 seconds each).
# Corpora grow in <dir>/corpus/<target>. A crash leaves its input as
# <dir>/crash-<target>-* and makes the script fail after the other targets have run.
set -euo pipefail

secs="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${ZV_FUZZ_DIR:-$root/build/fuzz}"
jobs="${JOBS:-$(nproc)}"

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="${CC_FUZZ:-clang}" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" \
    -DZV_FUZZ=ON -DZV_SANITIZE=OFF -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target zv_fuzz_all

manifest="$out/fuzz/targets.txt"
names=() weights=() max_lens=() seeds=()
total=0
while read -r name weight max_len has_seeds; do
    [ -n "$name" ] || continue
    if [ $# -gt 0 ]; then
        wanted=0
        for w in "$@"; do [ "$w" = "$name" ] && wanted=1; done
        [ "$wanted" = 1 ] || continue
    fi
    names+=("$name") weights+=("$weight") max_lens+=("$max_len") seeds+=("$has_seeds")
    total=$((total + weight))
done <"$manifest"
[ "${#names[@]}" -gt 0 ] || { echo "fuzz: no targets${1:+ named $*}" >&2; exit 2; }

failed=()
for i in "${!names[@]}"; do
    name="${names[$i]}"
    share=$((secs * weights[i] / total))
    [ "$share" -ge 2 ] || share=2
    corpus="$out/corpus/$name"
    mkdir -p "$corpus"
    if [ "${seeds[$i]}" = 1 ]; then "$out/fuzz/${name}_seeds" "$corpus"; fi
    echo "== fuzz $name for ${share}s"
    if ! "$out/fuzz/$name" -max_total_time="$share" -max_len="${max_lens[$i]}" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$out/crash-$name-" "$corpus"; then
        failed+=("$name")
    fi
done
if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]} (inputs in $out/crash-*)" >&2
    exit 1
fi
