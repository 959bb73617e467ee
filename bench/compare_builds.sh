#!/usr/bin/env bash
# Compares two builds in one sitting: the parser benchmark and the first
# drop of one mbox, old and new interleaved, for ROUNDS rounds (default 2).
#   bench/compare_builds.sh OLD_BUILD_DIR NEW_BUILD_DIR MBOX [ATTACHMENT_MB]
# Each build dir holds bench/parse_bench and src/cli/zelvar-collect (or the
# two files side by side). MBOX is e.g. a corpus that bench/ingest.sh made.
# The load average is printed at both ends: on a shared machine, compare
# the CPU seconds more than the wall times.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
old="$1" new="$2" mbox="$3" mb="${4:-50}"
pick() { [ -x "$1/$2" ] && echo "$1/$2" || echo "$1/$(basename "$2")"; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"
for round in $(seq 1 "${ROUNDS:-2}"); do
  for which in old new; do
    dir="$old"
    [ "$which" = new ] && dir="$new"
    echo "== $which, round $round: parser"
    "$(pick "$dir" bench/parse_bench)" "$root/tests/fixtures/mbox" "$mb" 2>&1 | tail -8
    echo "== $which, round $round: first drop of $(basename "$mbox")"
    rm -rf "$work/home" && mkdir -p "$work/home"
    /usr/bin/time -f "wall %e s, cpu %U+%S s, peak rss %M KB" env HOME="$work/home" \
      "$(pick "$dir" src/cli/zelvar-collect)" drop "$mbox" --self you@example.com --db "$work/home/o.db" 2>&1 | tail -2
  done
done
echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
