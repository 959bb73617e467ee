#!/usr/bin/env bash
# Re-collection benchmark: the ingest corpus (MESSAGES messages, default
# 20000) over STORES folder stores (default 30; bench/thunderbird.sh builds
# the profile, every fourth store a maildir folder), collected with
# `drop-thunderbird` into a fresh store, then, in the same run:
#   1. a re-run with nothing new,
#   2. a re-run after 100 messages were appended to the largest folder file,
#   3. a re-run after one folder file was rewritten (its messages in reverse
#      order, as a compaction leaves a file of new bytes),
# beside the time to hash the largest folder and the time `drop` needs for
# the 100 messages alone. The machine may be shared: CPU seconds (user +
# system) say more than wall time; the load average is printed.
# Usage: bench/recollect.sh [MESSAGES] [STORES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
count="${1:-20000}"
stores="${2:-30}"
mkdir -p "$out"

INGEST_PROFILE_ONLY=1 "$root/bench/thunderbird.sh" "$count" "$stores" >/dev/null
bin="$root/build/src/cli/zelvar-collect"
src="$out/tb-ingest-$count-$stores"
home="$out/recollect-$count-$stores"
rm -rf "$home"
cp -a "$src" "$home"
db="$out/recollect.db"
rm -f "$db" "$db-wal" "$db-shm"

echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"

timed() {  # "<wall s> <CPU s>" of a command; output in $out/cmd.*
  /usr/bin/time -v -o "$out/time.raw" "$@" >"$out/cmd.out" 2>"$out/cmd.err"
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); w = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2]}
              /User time|System time/ {c += $2}
              END {printf "%.3f %.3f\n", w, c}' "$out/time.raw"
}
tb() { HOME="$home" timed "$bin" drop-thunderbird --self you@example.com --db "$db"; }
counts() { sed -n 's/^  messages: //p' "$out/cmd.out"; }

largest="$(find "$home" -type f -not -name '*.msf' -path '*INBOX.sbd*' -not -path '*/cur/*' -printf '%s %p\n' |
  sort -n | tail -1 | cut -d' ' -f2-)"
echo "$count messages over $stores stores; largest folder file $(du -k "$largest" | cut -f1) KB"

read -r w c < <(tb)
echo "  first collection:          wall $w s, CPU $c s ($(counts))"
read -r w c < <(tb)
echo "  nothing new:               wall $w s, CPU $c s ($(counts))"

# 100 new messages, as Thunderbird appends them.
python3 - "$largest" "$out/hundred.mbox" <<'PY'
import sys
with open(sys.argv[2], "w") as f:
    for i in range(100):
        f.write("From - Mon Jan  5 10:00:00 2026\nX-Mozilla-Status: 0001\n"
                "From: New Sender <new%d@example.org>\nTo: you@example.com\n"
                "Subject: appended %d\nMessage-ID: <appended%d@bench.example>\n"
                "Date: Mon, 05 Jan 2026 10:00:00 +0000\n\nA message that came in today, number %d.\n\n"
                % (i, i, i, i))
PY
cat "$out/hundred.mbox" >>"$largest"
read -r w c < <(tb)
echo "  100 appended:              wall $w s, CPU $c s ($(counts))"
read -r hw hc < <(timed sha256sum "$largest")
echo "    hashing that folder:     wall $hw s, CPU $hc s"
hdb="$out/recollect-hundred.db"
rm -f "$hdb"
read -r dw dc < <(timed "$bin" drop "$out/hundred.mbox" --self you@example.com --db "$hdb")
echo "    drop of the 100 alone:   wall $dw s, CPU $dc s"

# One folder rewritten: the same messages in another order.
python3 - "$largest" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
starts = [m.start() for m in re.finditer(rb"(?m)^From ", data)] + [len(data)]
msgs = [data[starts[i]:starts[i + 1]] for i in range(len(starts) - 1)]
open(sys.argv[1], "wb").write(b"".join(reversed(msgs)))
PY
read -r w c < <(tb)
echo "  one folder rewritten:      wall $w s, CPU $c s ($(counts))"
echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
