#!/bin/sh
# Builds the message-parser benchmark in a release build and runs it.
#   bench/parse.sh [attachment-corpus-megabytes]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZC_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 parse_bench >/dev/null
"$build/bench/parse_bench" "$root/tests/fixtures/mbox" "${1:-300}"
