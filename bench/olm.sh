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
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
count="${1:-20000}"
mkdir -p "$out"

"$root/scripts/build" >/dev/null
bin="$root/build/src/cli/zelvar-collect"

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
