#!/usr/bin/env bash
# Search and forget benchmark: builds a corpus of MESSAGES messages (default
# 100000) under bench/out/ -- varied made-up text (a Zipf-distributed
# vocabulary), one message in ten with an attachment, one in fifty with
# Japanese text -- drops it into a fresh store, adds a second source of
# 2,000 messages, then measures:
#   - search: wall seconds (median of 5 runs after one that warms the page
#     cache) for an indexed word, an address, a phrase, a Japanese word
#     (substring match over every message), an attachment name found by
#     nothing else, a raw FTS5 query; the whole process each time;
#   - forget of the small source and then of the large one: wall seconds and
#     peak RSS (beside those of the drop of the corpus), and the store's
#     size and side files after.
# Usage: bench/search.sh [MESSAGES]; BIN=path measures another binary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
count="${1:-100000}"
mkdir -p "$out"
"$root/scripts/build" >/dev/null
bin="${BIN:-$root/build/src/cli/zelvar-collect}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || sysctl -n vm.loadavg)"

# Writes an mbox of $2 messages to $1 (seed $3).
corpus() {
  python3 - "$1" "$2" "$3" <<'PY'
import random, sys
path, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
letters = "abcdefghijklmnopqrstuvwxyz"
vocab = ["".join(rng.choice(letters) for _ in range(rng.randint(3, 10))) for _ in range(20000)]
import itertools
cum = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(vocab))))
jp = ["会議", "明日", "資料", "確認", "お願い", "予定", "十時", "報告"]
with open(path + ".tmp", "w", encoding="utf-8") as f:
    for i in range(count):
        words = rng.choices(vocab, cum_weights=cum, k=rng.randint(80, 400))
        text = " ".join(words)
        if i % 50 == 7:
            text += "\n" + "".join(rng.choice(jp) for _ in range(30)) + "です。"
        subject = " ".join(rng.choices(vocab, cum_weights=cum, k=5))
        sender = "%s@example%d.org" % (rng.choice(vocab[:500]), i % 40)
        day = 1 + i % 28
        head = ("From: %s\nTo: you@example.com\nDate: Mon, %02d Mar 2025 10:%02d:00 +0000\n"
                "Message-ID: <m%d.%d@bench.example>\nSubject: %s\nMIME-Version: 1.0\n" % (sender, day, i % 60, seed, i, subject))
        if i % 10 == 3:
            name = "statement-%05d-%s.pdf" % (i, rng.choice(vocab[:2000]))
            msg = (head + 'Content-Type: multipart/mixed; boundary="b"\n\n--b\nContent-Type: text/plain; charset=utf-8\n\n'
                   + text + '\n--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename="'
                   + name + '"\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b--\n')
        else:
            msg = head + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + text + "\n"
        f.write("From bench@example.org Mon Mar  3 10:00:00 2025\n" + msg + "\n")
import os
os.replace(path + ".tmp", path)
PY
}

big="$out/search-$count.mbox"
small="$out/search-small.mbox"
[ -f "$big" ] || { echo "building the corpus ($count messages)…"; corpus "$big" "$count" 1; }
[ -f "$small" ] || corpus "$small" 2000 2
db="$out/search.db"
rm -f "$db" "$db-wal" "$db-shm"
rss() { /usr/bin/time -f "%e s, peak RSS %M KB" "$@" 2>&1 >/dev/null | tail -1; }
# The drop, for scale: forgetting a message takes it out of the index again.
echo "drop of the corpus:                $(rss "$bin" drop "$big" --self you@example.com --db "$db")"
"$bin" drop "$small" --source other --self you@example.com --db "$db" >/dev/null 2>&1
echo "store: $count + 2000 messages, $(python3 -c "import os,sys; print('%.0f' % (os.path.getsize(sys.argv[1]) / 1e6))" "$db") MB"

# The median wall seconds of five runs of a search, after one warm-up.
median() {
  python3 - "$bin" "$db" "$@" <<'PY'
import subprocess, sys, time
bin, db, args = sys.argv[1], sys.argv[2], sys.argv[3:]
cmd = [bin, "search", "--db", db, "--limit", "20"] + args
hits = subprocess.run(cmd + ["--json"], capture_output=True, check=True).stdout.count(b"\n")
times = []
for _ in range(5):
    t = time.time()
    subprocess.run(cmd, capture_output=True, check=True)
    times.append(time.time() - t)
times.sort()
print("%-34s %6.3f s  (%d shown)" % (" ".join(args), times[2], hits))
PY
}
# A word and an address that the corpus holds (its most common word, one sender).
common="$(python3 -c "
import random; rng = random.Random(1); letters = 'abcdefghijklmnopqrstuvwxyz'
v = [''.join(rng.choice(letters) for _ in range(rng.randint(3, 10))) for _ in range(20000)]
print(v[0], v[1], v[2])")"
set -- $common
echo "search (median of 5, whole process):"
median "$1"
median "$1" "$2"
median "\"$1 $2\""
median "$3@example3.org"
median "会議"
median "statement-00013"
median --raw "$1 NOT $2"

echo "forget other (2000 messages):     $(rss "$bin" forget other --yes --db "$db")"
echo "forget the corpus ($count):  $(rss "$bin" forget gmail:you@example.com --yes --db "$db")"
echo "store after: $(python3 -c "import os,sys; print('%.0f' % (os.path.getsize(sys.argv[1]) / 1e6))" "$db") MB; side files: $(ls "$db"-* 2>/dev/null | wc -l)"
