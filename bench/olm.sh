#!/usr/bin/env bash
# Outlook for Mac archive benchmark: the ingest benchmark's corpus
# (bench/ingest.sh MESSAGES, built on first use; default 20,000 messages)
# as an .olm archive (bench/olm_corpus.py: one XML file per message, the
# attachments as entries of their own), then, in one run, `drop` of the
# corpus as one mbox and `drop` of the .olm, each into a fresh store:
# messages/s, peak RSS and CPU seconds of each, and the .olm's speed and
# memory relative to the mbox's. A second .olm drop into the same store
# (all duplicates) follows.
# Usage: bench/olm.sh [MESSAGES]
#
# Scale and damage: bench/olm.sh scale [MESSAGES] (default 200,000) builds
# (bench/olm_scale.py) an archive of MESSAGES small messages with an
# attachment entry for every second one, a copy of it cut at 90%, a message
# whose address is 60 MB and an archive of 5,000 entries over one message's
# data, and drops each into a fresh store: stored messages, wall and CPU
# seconds, peak RSS and the run's note. With BEFORE=<an older
# zelvar-collect> each drop runs with that build too, for comparison; a
# drop still running after LIMIT seconds (default 900) is stopped.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
mode=default
if [ "${1:-}" = scale ]; then
  mode=scale
  shift
fi
count="${1:-20000}"
mkdir -p "$out"

"$root/scripts/build" >/dev/null
bin="$root/build/src/cli/zelvar-collect"

if [ "$mode" = scale ]; then
  count="${1:-200000}"
  dir="$out/olm-scale"
  echo "building the scale archives (bench/olm_scale.py)…"
  python3 "$root/bench/olm_scale.py" "$dir" "$count"
  echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"
  builds=("new:$bin")
  [ -n "${BEFORE:-}" ] && builds=("before:$BEFORE" "new:$bin")
  for file in "many-$count.olm" "cut-$count.olm" attr.olm overlap.olm; do
    size="$(python3 -c "import os,sys; print('%.1f' % (os.path.getsize(sys.argv[1]) / 1e6))" "$dir/$file")"
    for b in "${builds[@]}"; do
      name="${b%%:*}" exe="${b#*:}"
      db="$out/olm-scale.db"
      rm -f "$db" "$db-wal" "$db-shm" "$db-journal"
      t0="$(python3 -c 'import time; print(time.time())')"
      status=0
      timeout "${LIMIT:-900}" /usr/bin/time -v -o "$out/time.raw" "$exe" drop "$dir/$file" --kind outlook \
        --self you@example.com --db "$db" >"$out/cmd.out" 2>"$out/cmd.err" || status=$?
      t1="$(python3 -c 'import time; print(time.time())')"
      rss="$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$out/time.raw")"
      cpu="$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$out/time.raw")"
      rows="$(sqlite3 "$db" 'SELECT COUNT(*) FROM messages' 2>/dev/null || echo 0)"
      wall="$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")"
      if [ "$status" = 124 ]; then
        echo "$file ($size MB), $name: stopped after ${LIMIT:-900} s (LIMIT), $rows stored"
        continue
      fi
      echo "$file ($size MB), $name: $rows stored, $wall s, CPU $cpu s, peak RSS $rss MB"
      sed -n 's/^  note: *//p; s/^zelvar-collect: /  error: /p' "$out/cmd.out" "$out/cmd.err" | cut -c1-160
    done
  done
  echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
  exit 0
fi

mbox="$out/corpus-$count.mbox"
if [ ! -f "$mbox" ]; then
  echo "building the ingest corpus through bench/ingest.sh…"
  FIRST_DROP_ONLY=1 "$root/bench/ingest.sh" "$count" >/dev/null
fi
olm="$out/corpus-$count.olm"
if [ ! -f "$olm" ] || [ "$olm" -ot "$root/bench/olm_corpus.py" ]; then
  echo "building the .olm archive of the corpus…"
  python3 "$root/bench/olm_corpus.py" "$mbox" "$olm"
fi

now() { python3 -c 'import time; print(time.time())'; }
# "<wall seconds> <peak RSS in MB> <CPU seconds>" of a command.
timed() {
  local t0 t1 rss cpu
  t0="$(now)"
  if /usr/bin/time -v true >/dev/null 2>&1; then
    /usr/bin/time -v -o "$out/time.raw" "$@" >"$out/cmd.out" 2>"$out/cmd.err"
    rss="$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$out/time.raw")"
    cpu="$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$out/time.raw")"
  else  # BSD time (macOS): bytes
    /usr/bin/time -l "$@" >"$out/cmd.out" 2>"$out/time.raw"
    cp "$out/time.raw" "$out/cmd.err"
    rss="$(awk '/maximum resident set size/ {printf "%.1f", $1/1048576}' "$out/time.raw")"
    cpu="$(awk '/ real / {printf "%.2f", $3 + $5}' "$out/time.raw")"
  fi
  t1="$(now)"
  python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])), sys.argv[3], sys.argv[4])" \
    "$t0" "$t1" "$rss" "$cpu"
}
rate() { python3 -c "import sys; print('%.0f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$@"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$@"; }
check() { grep -q '^dropped' "$out/cmd.out" || { cat "$out/cmd.err" >&2; exit 1; }; }
fresh() { rm -f "$1" "$1-wal" "$1-shm"; }
fileMB() { python3 -c "import os,sys; print('%.0f' % (os.path.getsize(sys.argv[1]) / 1e6))" "$1"; }

echo "corpus: $count messages; mbox $(fileMB "$mbox") MB, olm $(fileMB "$olm") MB"
echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"
cat "$mbox" "$olm" >/dev/null

fresh "$out/olm-mbox.db"
read -r msecs mrss mcpu < <(timed "$bin" drop "$mbox" --self you@example.com --db "$out/olm-mbox.db")
check
mrows="$(sqlite3 "$out/olm-mbox.db" 'SELECT COUNT(*) FROM messages')"
echo "mbox drop: $mrows rows in $msecs s = $(rate "$mrows" "$msecs") messages/s, peak RSS $mrss MB, CPU $mcpu s"

fresh "$out/olm.db"
read -r osecs orss ocpu < <(timed "$bin" drop "$olm" --self you@example.com --db "$out/olm.db")
check
orows="$(sqlite3 "$out/olm.db" 'SELECT COUNT(*) FROM messages')"
echo "olm drop:  $orows rows in $osecs s = $(rate "$orows" "$osecs") messages/s, peak RSS $orss MB, CPU $ocpu s"
sed -n 's/^  note: *//p' "$out/cmd.out"
echo "olm/mbox: speed $(ratio "$(rate "$orows" "$osecs")" "$(rate "$mrows" "$msecs")")x," \
  "CPU per message $(ratio "$(python3 -c "print($ocpu / $orows)")" "$(python3 -c "print($mcpu / $mrows)")")x," \
  "peak RSS $(ratio "$orss" "$mrss")x"

read -r asecs arss _ < <(timed "$bin" drop "$olm" --self you@example.com --db "$out/olm.db")
check
echo "olm re-drop (all duplicates): $asecs s = $(rate "$orows" "$asecs") messages/s, peak RSS $arss MB"
echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
