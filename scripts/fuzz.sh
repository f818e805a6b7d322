#!/usr/bin/env bash
# Fuzzes the obj.meta decoder for a bounded time with libFuzzer (clang, ASan, UBSan).
#
#   scripts/fuzz.sh [seconds]      default 60
#
# Builds straight from the needed sources (no CMake), writes a seed corpus of encoded
# files, then runs. Work files live in build/fuzz (override with ZV_FUZZ_DIR). A crash
# leaves its input there as crash-* and makes the script fail.
set -euo pipefail

secs="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${ZV_FUZZ_DIR:-$root/build/fuzz}"
cxx="${CXX_FUZZ:-clang++}"
mkdir -p "$out/corpus"

cd "$root"
srcs=(
    zendrova_io/fuzz/obj_meta_fuzz.cc
    zendrova_io/src/obj_meta/obj_meta.cc
    zendrova_io/src/msgpack/msgpack.cc
    zendrova_io/src/error/error.cc
    zendrova_io/src/types/uuid.cc
    zendrova_io/src/types/debug.cc
    zendrova_io/src/alloc/bytes.cc
    zendrova_io/src/base/utf8.cc
)
flags=(-std=c++20 -g -O1 -Izendrova_io/include -Izendrova_io/src $(pkg-config --cflags uuid libxxhash))
libs=($(pkg-config --libs uuid libxxhash))

"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${srcs[@]}" "${libs[@]}" -o "$out/obj_meta_fuzz"
"$cxx" "${flags[@]}" -DZV_OBJ_META_SEEDS "${srcs[@]}" "${libs[@]}" -o "$out/obj_meta_seeds"
"$out/obj_meta_seeds" "$out/corpus"

cd "$out"
./obj_meta_fuzz -max_total_time="$secs" -max_len=65536 -timeout=10 -print_final_stats=1 corpus
