#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a bounded time each.
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Builds build-fuzz/ with clang (libFuzzer + ASan + UBSan) when needed,
# replays the kept crash inputs of fuzz/regressions/<target>/ first, then
# fuzzes from the fixtures' seeds and the corpus kept in
# build-fuzz/corpus/<target>/. Prints the CPU seconds and runs of each
# target. A crash leaves its input in build-fuzz/artifacts/<target>/ (copy
# it into fuzz/regressions/<target>/ once mended) and makes the script
# fail.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-60}"
shift || true
all=(parse header address date encoded_word html media_type multipart mbox zip archive pst tbprefs olm emlx)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
build="${ZC_FUZZ_BUILD:-$root/build-fuzz}"
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"

if [ ! -f "$build/build.ninja" ]; then
  CXX="${ZC_FUZZ_CXX:-clang++}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZC_FUZZ=ON -DZC_SANITIZE=OFF -DZC_BUILD_TESTS=OFF -DZC_WERROR=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target fuzz_all >/dev/null
python3 "$root/fuzz/seeds.py" "$build/seeds" 2>/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:allocator_may_return_null=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
failed=()
printf '%-13s %8s %10s  %s\n' target cpu_s runs result
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  reg="$root/fuzz/regressions/$t"
  corpus="$build/corpus/$t"
  art="$build/artifacts/$t"
  mkdir -p "$corpus" "$art"
  log="$build/fuzz_$t.log"
  result=ok
  # A data file is read from an index at its end, so its seeds are whole
  # files, far larger than a message.
  max_len=65536
  [ "$t" = pst ] && max_len=524288
  if compgen -G "$reg/*" >/dev/null; then
    if ! "$bin" -rss_limit_mb=2048 "$reg"/* >"$log.regressions" 2>&1; then
      result="regression fails (see $log.regressions)"
    fi
  fi
  TIMEFORMAT='%U %S'
  cpu="$( { time "$bin" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 -max_len=$max_len \
            -print_final_stats=1 -artifact_prefix="$art/" "$corpus" "$build/seeds/$t" >"$log" 2>&1 \
            || echo "FAILED" >>"$log"; } 2>&1 )"
  cpu_s="$(awk '{printf "%.1f", $1 + $2}' <<<"$cpu")"
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}' | tail -1)"
  if grep -q '^FAILED$' "$log"; then
    result="CRASH (see $log, input in $art/)"
  fi
  [ "$result" = ok ] || failed+=("$t")
  printf '%-13s %8s %10s  %s\n' "$t" "$cpu_s" "${runs:-?}" "$result"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: faults in ${failed[*]}" >&2
  exit 1
fi
