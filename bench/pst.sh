#!/usr/bin/env bash
# PST import benchmark: imports the fixture data files (tests/fixtures/pst)
# many times and prints, from one run:
#   - floor: a walk that reads every property the import reads, nothing
#     stored (the reader's own cost);
#   - fresh: every fixture into a fresh store each round, with the time
#     spent inside the reader measured within the import (its share) and
#     the store's open and close counted apart;
#   - grown: every fixture imported ROUNDS times into one store (a new
#     source id per round, so every row is new);
#   - replay: bench_replay of exactly the rows of the grown store into a
#     fresh one (the store's own insert cost for these rows);
#   - peak RSS of the benchmark process.
# Usage: bench/pst.sh [ROUNDS]   (default 500).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
rounds="${1:-500}"
mkdir -p "$out"

cmake --build "$root/build" --target pst_bench bench_replay >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)"
"$root/build/bench/pst_bench" "$rounds" "$out"
rm -f "$out/replay.db"
"$root/build/bench/bench_replay" replay "$out/grown.db" "$out/replay.db"
