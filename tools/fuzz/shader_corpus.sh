#!/usr/bin/env bash
# shader_corpus.sh TARGET [SECONDS [OPTION...]] (default 60), as tools/fuzz-decode and
# tools/fuzz-compile run it, the OPTIONs libFuzzer's (-NAME=VALUE: -jobs=4, -fork=4...),
# handed on: builds the shader fuzz target TARGET (clang's libFuzzer, with AddressSanitizer and
# UBSan) in build-fuzz/ and runs it for a while over the shader corpus. New inputs go to a
# temporary folder; a crashing input is left in the working directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
target=$1
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
build="$root/build-fuzz"
. "$root/tools/fuzz/runner.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQG_TESTS=OFF \
      -DKQG_FUZZ=ON >/dev/null
cmake --build "$build" --target "$target"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/new"
cp "$root"/tests/data/shaders/d3d9/*.bin "$root"/tests/data/shaders/dxbc/*.dxbc "$work/seeds"
"$build/tools/$target" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 "$@" \
  "$work/new" "$work/seeds" 2>&1 | fuzz_output 20
