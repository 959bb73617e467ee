#!/usr/bin/env bash
# Apple Mail benchmarks.
#   1. Discovery: a synthetic library (Mail/V10) of MAILBOXES mailboxes
#      (default 2000) over four accounts: nested .mbox folders, each with
#      Info.plist and a <UUID>/Data tree whose Messages folders (some under
#      digit folders) hold a few .emlx files, plus trash/junk mailboxes and a
#      MailData folder. `drop-applemail --list` is timed as a whole process,
#      RUNS times (default 20), beside `drop-thunderbird --list` over the
#      Thunderbird benchmark's 2,000-folder profile when bench/thunderbird.sh
#      has built it.
#   2. Ingest: the ingest benchmark's corpus (bench/ingest.sh, MESSAGES
#      messages, default 20000) spread as .emlx files over 30 mailboxes,
#      collected with `drop-applemail`, beside `drop` of the same corpus as
#      one mbox, in the same run, each into a fresh store: messages/s and
#      peak RSS. Each message is a file of its own, so opening and hashing
#      a file per message is the cost to watch.
#   3. Gmail label copies: for each count of LABEL_SIZES (default "20000
#      100000") a Gmail account of that many messages in All Mail, half of
#      them again in one of 20 label mailboxes, every tenth with a
#      ".partial.emlx" beside its full file, 1,000 files a Messages folder
#      at most (as Mail spreads them). The first run and a re-run with
#      nothing new: wall time, peak RSS, and the message files the re-run
#      opened (counted by strace in a third run, not timed). BEFORE=path
#      runs an older build the same way beside it. The re-run's peak RSS
#      at the two sizes gives what it costs per message file.
# Usage: bench/applemail.sh [MESSAGES] [MAILBOXES]
# BIN=path measures that binary instead of this tree's build (which is
# then not built). SKIP_DISCOVERY=1 and SKIP_INGEST=1 leave parts 1 and 2 out; LABELS=0
# leaves part 3 out.
# The corpus and the trees are built under bench/out/ and reused.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
count="${1:-20000}"
mailboxes="${2:-2000}"
runs="${RUNS:-20}"
mkdir -p "$out"

# BIN=path measures that binary instead of this tree's build.
if [ -z "${BIN:-}" ]; then "$root/scripts/build" >/dev/null; fi
bin="${BIN:-$root/build/src/cli/zelvar-collect}"

echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"

if [ "${SKIP_DISCOVERY:-0}" != 1 ]; then
# ---- 1. discovery ----
dhome="$out/am-discover-$mailboxes"
if [ ! -d "$dhome" ]; then
  echo "building a library of $mailboxes mailboxes…"
  python3 - "$dhome.tmp" "$mailboxes" <<'PY'
import os, random, sys, uuid
home, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
lib = os.path.join(home, "Library/Mail/V10")
os.makedirs(os.path.join(lib, "MailData"), exist_ok=True)
open(os.path.join(lib, "MailData", "Envelope Index"), "wb").write(b"x" * 4096)
msg = b"From: a@example.org\nSubject: s\n\nbody\n"
emlx = str(len(msg)).encode() + b"\n" + msg + b"<plist><dict><key>flags</key><integer>1</integer></dict></plist>\n"
made = 0
def mailbox(parent, name):
    global made
    made += 1
    box = os.path.join(parent, name + ".mbox")
    os.makedirs(box, exist_ok=True)
    open(os.path.join(box, "Info.plist"), "wb").write(b"<plist/>")
    data = os.path.join(box, str(uuid.UUID(int=rng.getrandbits(128))).upper(), "Data")
    for digits in ([], ["1"], ["2", "3"])[: rng.randint(1, 3)]:
        msgs = os.path.join(data, *digits, "Messages")
        os.makedirs(msgs, exist_ok=True)
        for k in range(rng.randint(1, 5)):
            open(os.path.join(msgs, "%d.emlx" % (made * 100 + k)), "wb").write(emlx)
    return box
accounts = [str(uuid.UUID(int=rng.getrandbits(128))).upper() for _ in range(4)]
for a in accounts:
    for j in ("Deleted Messages", "Junk"):
        mailbox(os.path.join(lib, a), j)
i = 0
while made < total:
    a = os.path.join(lib, accounts[i % 4])
    top = mailbox(a, "Folder%04d" % i)
    for k in range(rng.randint(0, 4)):
        if made >= total:
            break
        mailbox(top, "Sub%d" % k)
    i += 1
PY
  mv "$dhome.tmp" "$dhome"
fi
listing() {  # mean wall milliseconds of RUNS runs of a command
  python3 - "$runs" "$@" <<'PY'
import os, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)  # warm the cache
t = []
for _ in range(runs):
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    t.append((time.perf_counter() - t0) * 1000)
print("mean %.1f ms, best %.1f ms" % (sum(t) / len(t), min(t)))
PY
}
echo "discovery ($mailboxes mailboxes, $(find "$dhome" -name '*.emlx' | wc -l) message files), whole process, $runs runs:"
echo "  drop-applemail --list:   $(HOME="$dhome" listing "$bin" drop-applemail --list)"
tbhome="$out/tb-discover-2000"
if [ -d "$tbhome" ]; then
  echo "  drop-thunderbird --list: $(HOME="$tbhome" listing "$bin" drop-thunderbird --list) (2000 folders)"
else
  echo "  (run bench/thunderbird.sh once for the Thunderbird figure beside it)"
fi

fi

timed() {  # "<wall s> <peak RSS MB> <CPU s>" of a command; output in $out/cmd.*
  /usr/bin/time -v -o "$out/time.raw" "$@" >"$out/cmd.out" 2>"$out/cmd.err"
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); w = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2]}
              /Maximum resident set size/ {r = $2 / 1024}
              /User time|System time/ {c += $2}
              END {printf "%.2f %.1f %.2f\n", w, r, c}' "$out/time.raw"
}
rate() { python3 -c "import sys; print('%.0f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$@"; }

if [ "${SKIP_INGEST:-0}" != 1 ]; then
# ---- 2. ingest ----
mbox="$out/corpus-$count.mbox"
if [ ! -f "$mbox" ]; then
  echo "building the ingest corpus through bench/ingest.sh…"
  FIRST_DROP_ONLY=1 "$root/bench/ingest.sh" "$count" >/dev/null
fi
ihome="$out/am-ingest-$count"
if [ ! -d "$ihome" ]; then
  echo "spreading the corpus over 30 mailboxes as .emlx files…"
  python3 - "$mbox" "$ihome.tmp" <<'PY'
import os, re, sys
mbox, home = sys.argv[1], sys.argv[2]
data = open(mbox, "rb").read()
starts = [m.start() for m in re.finditer(rb"(?m)^From ", data)]
starts.append(len(data))
acct = os.path.join(home, "Library/Mail/V10/BENCH-ACCOUNT")
plist = b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n\t<key>flags</key>\n\t<integer>1</integer>\n</dict>\n</plist>\n'
for i in range(len(starts) - 1):
    raw = data[starts[i]:starts[i + 1]]
    if b"\n" not in raw:
        continue
    body = raw[raw.index(b"\n") + 1:]
    if body.endswith(b"\n\n"):
        body = body[:-1]
    box = i % 30
    d = os.path.join(acct, "Box%02d.mbox" % box, "0A1B2C3D", "Data", str((i // 30) // 1000), "Messages")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "%d.emlx" % i), "wb") as f:
        f.write(str(len(body)).ljust(10).encode() + b"\n" + body + plist)
PY
  mv "$ihome.tmp" "$ihome"
  # A file written moments ago may still be Mail's to finish: the collector
  # leaves it for its next run. The tree is as old as a real library's.
  find "$ihome" -name '*.emlx' -exec touch -d '2 minutes ago' {} +
fi

cat "$mbox" >/dev/null
find "$ihome" -type f -exec cat {} + >/dev/null

echo "ingest: $count messages ($(du -sm "$mbox" | cut -f1) MB) as one mbox and as .emlx files in 30 mailboxes"
ddb="$out/am-drop.db"
rm -f "$ddb" "$ddb-wal" "$ddb-shm"
read -r dsecs drss dcpu < <(timed "$bin" drop "$mbox" --self you@example.com --db "$ddb")
drows="$(sqlite3 "$ddb" 'SELECT COUNT(*) FROM messages')"
echo "  drop:           $drows rows in $dsecs s = $(rate "$drows" "$dsecs") messages/s, peak RSS $drss MB, CPU $dcpu s"

adb="$out/am-applemail.db"
rm -f "$adb" "$adb-wal" "$adb-shm"
read -r asecs arss acpu < <(HOME="$ihome" timed "$bin" drop-applemail --self you@example.com --db "$adb")
grep -q '^apple mail bridge' "$out/cmd.out" || { cat "$out/cmd.err" >&2; exit 1; }
arows="$(sqlite3 "$adb" 'SELECT COUNT(*) FROM messages')"
echo "  drop-applemail: $arows rows in $asecs s = $(rate "$arows" "$asecs") messages/s, peak RSS $arss MB, CPU $acpu s"
echo "  drop-applemail/drop speed: $(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$dsecs" "$asecs")"

read -r rsecs rrss _ < <(HOME="$ihome" timed "$bin" drop-applemail --self you@example.com --db "$adb")
echo "  re-run (nothing new: stored files are not read again): $rsecs s = $(rate "$arows" "$rsecs") messages/s, peak RSS $rrss MB, lines not +0: $(grep -c '^✓.* +[1-9]' "$out/cmd.out" || true)"
fi

# ---- 3. Gmail label copies ----
if [ "${LABELS:-1}" != 0 ]; then
for n in ${LABEL_SIZES:-20000 100000}; do
  lhome="$out/am-labels-$n"
  if [ ! -d "$lhome" ]; then
    echo "building a Gmail account of $n messages with label copies…"
    python3 - "$lhome.tmp" "$n" <<'PY'
import os, random, sys
home, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
acct = os.path.join(home, "Library/Mail/V10/3B5B0C1E-7A2D-4F7B-9C1A-2D3E4F5A6B7C")
plist = b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n\t<key>flags</key>\n\t<integer>1</integer>\n</dict>\n</plist>\n'
def put(box, number, msg, partial=False):
    d = os.path.join(acct, box, "0A1B2C3D", "Data", str(number // 1000), "Messages")
    os.makedirs(d, exist_ok=True)
    name = "%d.partial.emlx" % number if partial else "%d.emlx" % number
    with open(os.path.join(d, name), "wb") as f:
        f.write(str(len(msg)).encode() + b"\n" + msg + plist)
number = 0
for i in range(total):
    msg = (b"From: Sender %d <s%d@example.org>\nTo: ada@gmail.com\nSubject: message %d of the bench\n"
           b"Message-ID: <m%d@bench.example>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\n"
           b"Body of message %d, a few words long so that it is mail-like.\n" % (i % 97, i % 97, i, i, i))
    number += 1
    put("[Gmail].mbox/All Mail.mbox", number, msg)
    if i % 10 == 0:
        put("[Gmail].mbox/All Mail.mbox", number, msg, partial=True)
    if i % 2 == 0:
        number += 1
        put("Label%02d.mbox" % rng.randrange(20), number, msg)
PY
    mv "$lhome.tmp" "$lhome"
  # A file written moments ago may still be Mail's to finish: the collector
  # leaves it for its next run. The tree is as old as a real library's.
  find "$lhome" -name '*.emlx' -exec touch -d '2 minutes ago' {} +
  fi
  files="$(find "$lhome" -name '*.emlx' | wc -l)"
  find "$lhome" -type f -exec cat {} + >/dev/null
  echo "label copies: $n messages, $files message files"
  for which in this ${BEFORE:+before}; do
    b="$bin"
    [ "$which" = before ] && b="$BEFORE"
    ldb="$out/am-labels.db"
    rm -f "$ldb" "$ldb-wal" "$ldb-shm"
    read -r fsecs frss _ < <(HOME="$lhome" timed "$b" drop-applemail --self ada@gmail.com --db "$ldb")
    grep -q '^apple mail bridge' "$out/cmd.out" || { cat "$out/cmd.err" >&2; exit 1; }
    rows="$(sqlite3 "$ldb" 'SELECT COUNT(*) FROM messages')"
    read -r rsecs rrss _ < <(HOME="$lhome" timed "$b" drop-applemail --self ada@gmail.com --db "$ldb")
    opened="$(HOME="$lhome" strace -f -qq -e trace=openat,open -o "$out/strace.out" "$b" drop-applemail \
      --self ada@gmail.com --db "$ldb" >/dev/null 2>&1; grep -c '\.emlx"' "$out/strace.out" || true)"
    echo "  $which: first run $rows rows in $fsecs s, peak RSS $frss MB; re-run $rsecs s" \
      "($(python3 -c "import sys; print('%.1f%%' % (100 * float(sys.argv[1]) / float(sys.argv[2])))" "$rsecs" "$fsecs")" \
      "of the first), peak RSS $rrss MB, message files opened $opened of $files"
  done
done
fi
echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
