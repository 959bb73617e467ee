#!/usr/bin/env bash
# Thunderbird benchmarks.
#   1. Discovery: a synthetic profile of FOLDERS folders (default 2000;
#      mbox files with their .msf indexes, maildir folders, .sbd subfolder
#      trees, a few deleted/junk folders), scanned repeatedly in one process
#      (warm cache): milliseconds per scan. Also the whole
#      `drop-thunderbird --list` process once.
#   2. Ingest: the ingest benchmark's corpus (bench/ingest.sh, MESSAGES
#      messages, default 20000) split over STORES folder stores (default 300;
#      every fourth one a maildir folder, the others mbox files whose
#      messages carry an X-Mozilla-Status header), collected with
#      `drop-thunderbird`, beside `drop` of the same corpus as one mbox, in
#      the same run, each into a fresh store: messages/s and peak RSS.
#      Every folder store ends with a commit of its own, and the full-text
#      index writes a segment at each commit, so many small folders cost
#      more than one large file: compare STORES=300 (about 67 messages a
#      folder) with STORES=30.
# Usage: bench/thunderbird.sh [MESSAGES] [STORES] [FOLDERS]
# The corpus and the profiles are built under bench/out/ and reused.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
count="${1:-20000}"
stores="${2:-300}"
folders="${3:-2000}"
mkdir -p "$out"

"$root/scripts/build" >/dev/null
[ -n "${INGEST_PROFILE_ONLY:-}" ] || cmake --build "$root/build" --target discover_bench >/dev/null
bin="$root/build/src/cli/zelvar-collect"
disc="$root/build/bench/discover_bench"

echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"

# INGEST_PROFILE_ONLY=1 builds the ingest corpus and its profile, then ends
# (bench/recollect.sh uses it).
if [ -z "${INGEST_PROFILE_ONLY:-}" ]; then
# ---- 1. discovery ----
dhome="$out/tb-discover-$folders"
if [ ! -d "$dhome" ]; then
  echo "building a profile of $folders folders…"
  python3 - "$dhome.tmp" "$folders" <<'PY'
import os, random, sys
home, folders = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
prof = os.path.join(home, "Library/Thunderbird/Profiles/bench.default")
for f in ["prefs.js", "places.sqlite", "abook.sqlite", "session.json"]:
    os.makedirs(prof, exist_ok=True)
    open(os.path.join(prof, f), "wb").write(b"x" * 1000)
servers = ["imap.example.org", "outlook.office365.com"]
msg = b"From - Thu Mar 13 09:12:44 2025\nX-Mozilla-Status: 0001\nSubject: s\n\nbody\n\n"
junk = ["Trash", "Junk", "Spam", "Deleted Items"]
made = 0
# Each server: top-level folders, some with .sbd subtrees two levels deep.
def folder(parent, name, kind):
    global made
    made += 1
    if kind == "mbox":
        open(os.path.join(parent, name), "wb").write(msg * rng.randint(1, 20))
        open(os.path.join(parent, name + ".msf"), "wb").write(b"// mork index\n" * 40)
    elif kind == "maildir":
        d = os.path.join(parent, name)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        for i in range(rng.randint(1, 8)):
            open(os.path.join(d, "cur", "%d.M%dP1.bench:2,S" % (1700000000 + i, i)), "wb").write(msg[32:])
    else:
        open(os.path.join(parent, name), "wb").write(msg)
for s in servers:
    base = os.path.join(prof, "ImapMail", s)
    os.makedirs(base, exist_ok=True)
    open(os.path.join(base, "msgFilterRules.dat"), "wb").write(b"version=\"9\"\n")
    for j in junk:
        folder(base, j, "mbox")
i = 0
while made < folders:
    s = servers[i % 2]
    base = os.path.join(prof, "ImapMail", s)
    top = "Folder%04d" % i
    kind = "maildir" if i % 3 == 0 else "mbox"
    folder(base, top, kind)
    sbd = os.path.join(base, top + ".sbd")
    os.makedirs(sbd, exist_ok=True)
    for k in range(rng.randint(0, 6)):
        if made >= folders:
            break
        sub = "Sub%d" % k
        folder(sbd, sub, "maildir" if (i + k) % 3 == 0 else "mbox")
        if k == 0 and made < folders:
            deeper = os.path.join(sbd, sub + ".sbd")
            os.makedirs(deeper, exist_ok=True)
            folder(deeper, "Deep", "mbox")
    i += 1
PY
  mv "$dhome.tmp" "$dhome"
fi
echo "discovery ($folders folders):"
"$disc" "$dhome/Library/Thunderbird/Profiles" 100 | sed 's/^/  /'
t0="$(python3 -c 'import time; print(time.time())')"
HOME="$dhome" "$bin" drop-thunderbird --list >/dev/null
t1="$(python3 -c 'import time; print(time.time())')"
echo "  drop-thunderbird --list, whole process: $(python3 -c "import sys; print('%.0f' % ((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" "$t0" "$t1") ms"
fi

# ---- 2. ingest ----
mbox="$out/corpus-$count.mbox"
if [ ! -f "$mbox" ]; then
  echo "building the ingest corpus through bench/ingest.sh…"
  FIRST_DROP_ONLY=1 "$root/bench/ingest.sh" "$count" >/dev/null
fi
ihome="$out/tb-ingest-$count-$stores"
if [ ! -d "$ihome" ]; then
  echo "splitting the corpus over $stores folder stores…"
  python3 - "$mbox" "$ihome.tmp" "$stores" <<'PY'
import os, re, sys
mbox, home, stores = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(mbox, "rb").read()
starts = [m.start() for m in re.finditer(rb"(?m)^From ", data)]
starts.append(len(data))
msgs = [(starts[i], starts[i + 1]) for i in range(len(starts) - 1)]
srv = os.path.join(home, "Library/Thunderbird/Profiles/bench.default/ImapMail/imap.example.org")
os.makedirs(srv)
per = (len(msgs) + stores - 1) // stores
for f in range(stores):
    chunk = msgs[f * per:(f + 1) * per]
    # Folders nest ten to a parent: INBOX.sbd/GroupNN.sbd/FolderNNNN.
    parent = os.path.join(srv, "INBOX.sbd", "Group%02d.sbd" % (f // 10))
    os.makedirs(parent, exist_ok=True)
    name = "Folder%04d" % f
    if f % 4 == 3:
        d = os.path.join(parent, name)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        for k, (a, b) in enumerate(chunk):
            raw = data[a:b]
            if b"\n" not in raw:
                continue  # an envelope line alone: no message
            body = raw[raw.index(b"\n") + 1:]
            if body.endswith(b"\n\n"):
                body = body[:-1]
            open(os.path.join(d, "cur", "%d.M%dP1.bench:2,S" % (1700000000 + k, k)), "wb").write(body)
    else:
        with open(os.path.join(parent, name), "wb") as out:
            for a, b in chunk:
                raw = data[a:b]
                if b"\n" not in raw:
                    out.write(raw)
                    continue
                nl = raw.index(b"\n") + 1
                out.write(raw[:nl] + b"X-Mozilla-Status: 0001\n" + raw[nl:])
        open(os.path.join(parent, name + ".msf"), "wb").write(b"// mork index\n")
PY
  mv "$ihome.tmp" "$ihome"
fi
[ -z "${INGEST_PROFILE_ONLY:-}" ] || exit 0

timed() {  # "<wall s> <peak RSS MB> <CPU s>" of a command; output in $out/cmd.*
  /usr/bin/time -v -o "$out/time.raw" "$@" >"$out/cmd.out" 2>"$out/cmd.err"
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); w = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2]}
              /Maximum resident set size/ {r = $2 / 1024}
              /User time|System time/ {c += $2}
              END {printf "%.2f %.1f %.2f\n", w, r, c}' "$out/time.raw"
}
rate() { python3 -c "import sys; print('%.0f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$@"; }
cat "$mbox" >/dev/null
find "$ihome" -type f -exec cat {} + >/dev/null

echo "ingest: $count messages ($(du -sm "$mbox" | cut -f1) MB) as one mbox and as $stores folder stores"
ddb="$out/tb-drop.db"
rm -f "$ddb" "$ddb-wal" "$ddb-shm"
read -r dsecs drss dcpu < <(timed "$bin" drop "$mbox" --self you@example.com --db "$ddb")
drows="$(sqlite3 "$ddb" 'SELECT COUNT(*) FROM messages')"
echo "  drop:             $drows rows in $dsecs s = $(rate "$drows" "$dsecs") messages/s, peak RSS $drss MB, CPU $dcpu s"

tdb="$out/tb-thunderbird.db"
rm -f "$tdb" "$tdb-wal" "$tdb-shm"
read -r tsecs trss tcpu < <(HOME="$ihome" timed "$bin" drop-thunderbird --self you@example.com --db "$tdb")
grep -q '^thunderbird bridge' "$out/cmd.out" || { cat "$out/cmd.err" >&2; exit 1; }
trows="$(sqlite3 "$tdb" 'SELECT COUNT(*) FROM messages')"
echo "  drop-thunderbird: $trows rows in $tsecs s = $(rate "$trows" "$tsecs") messages/s, peak RSS $trss MB, CPU $tcpu s"
echo "  drop-thunderbird/drop speed: $(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$dsecs" "$tsecs")"

read -r rsecs rrss _ < <(HOME="$ihome" timed "$bin" drop-thunderbird --self you@example.com --db "$tdb")
echo "  re-run (all duplicates): $rsecs s = $(rate "$trows" "$rsecs") messages/s, peak RSS $rrss MB, lines not +0: $(grep -c '^✓.* +[1-9]' "$out/cmd.out" || true)"
echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
