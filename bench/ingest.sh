#!/usr/bin/env bash
# Ingest benchmark: builds a corpus of real-looking mail (about 1 GB: the
# real mbox fixtures replicated with unique Message-IDs and varied text,
# plus a few large attachments) as one mbox and as a takeout zip under
# bench/out/, then measures:
#   - the hash pass against `openssl dgst -sha256` on the same file;
#   - the first drop (messages/s, MB/s, peak RSS);
#   - a replay of exactly the rows that drop stored into a fresh store
#     (bench_replay: same schema, same settings, 500 rows per transaction,
#     one INSERT per row) -- the store's own ceiling for this data; the
#     drop/replay ratio from the same run is the figure that counts;
#   - the re-drop of the same file (all duplicates);
#   - the drop of the takeout zip and of its .tgz twin (the same entries,
#     gzip level 6 like the zip's deflate) into fresh stores.
# GROWTH=1 instead measures how the pace holds as the store grows: for each
# size of GROWTH_SIZES (default "20000 200000"; add 1000000 when the machine
# is quiet), the first drop into a fresh store, a single-threaded replay of
# its rows with the store's own settings (bench_replay replay-store) and
# `status` (text and --json, medians of 5 warm runs), and what a version-1
# store pays once at its first open for the summary figures; RUNS rounds
# (default 1), medians in one table with the load average of each round.
# BEFORE=path adds an older build to each round; REPLAY=0 leaves the replay
# out; FIGURES=1 also replays without the summary figures' triggers.
# Usage: bench/ingest.sh [MESSAGES]   (default 100000; the corpus is reused
# while its message count is unchanged). FIRST_DROP_ONLY=1 stops after the
# first drop (to compare peak RSS across corpus sizes); BIN=path measures
# that binary instead of this tree's build; TAKEOUT_ONLY=1 runs
# only the zip and .tgz drops. PAGES=1 instead compares the page sizes of a
# store (PAGE_SIZES, default "4 8 16 32 64" KiB; RUNS rounds, default 3):
# the first drop into a store made with each size, its size on disk and
# peak RSS, the reads of the desktop extension on it (bench_replay reads),
# and the store's ceiling with SQLite's default 4 KiB pages (the replay) in
# the same round; medians over the rounds. Run it on a quiet
# machine: it prints the load average it started under; CPU seconds are
# printed beside wall times because they suffer less from a busy machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
count="${1:-100000}"
mkdir -p "$out"

"$root/scripts/build" >/dev/null
cmake --build "$root/build" --target bench_replay >/dev/null
# BIN measures another build of the binary (an older one, to compare in
# the same sitting); the replay is always this tree's.
bin="${BIN:-$root/build/src/cli/zelvar-collect}"
replay="$root/build/bench/bench_replay"

# Builds the corpus of $1 messages as an mbox (and, unless $2 is "nozip",
# its takeout zip) once; later runs reuse it.
corpus() {
  local n="$1" m="$out/corpus-$1.mbox" z="$out/takeout-$1.zip"
  [ "${2:-}" = nozip ] && z=""
  if [ -f "$m" ] && { [ -z "$z" ] || [ -f "$z" ]; }; then return 0; fi
  echo "building the corpus ($n messages)…"
  python3 - "$root" "$m" "$z" "$n" <<'PY'
import base64, glob, os, random, re, sys, zipfile

root, mbox_path, zip_path, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
rng = random.Random(42)

# Templates: every message of the real fixtures and of the sample mailbox.
templates = []
for p in sorted(glob.glob(root + "/tests/fixtures/mbox/*.mbox")) + [root + "/examples/sample.mbox"]:
    data = open(p, "rb").read()
    for part in re.split(rb"(?m)^From ", data)[1:]:
        msg = part[part.find(b"\n") + 1:]
        m = re.search(rb"\r?\n\r?\n", msg)
        if not m:
            continue
        hdr, body = msg[:m.start()], msg[m.end():]
        lines = re.split(rb"\r?\n", hdr)
        kept, skip = [], False
        for ln in lines:
            if ln[:1] in (b" ", b"\t"):
                if not skip:
                    kept.append(ln)
                continue
            skip = ln.lower().startswith(b"message-id:")
            if not skip:
                kept.append(ln)
        ctype = b"\n".join(kept).lower()
        plain = b"content-type:" not in ctype or (b"text/plain" in ctype and b"multipart" not in ctype
                                                  and b"base64" not in ctype and b"quoted-printable" not in ctype)
        templates.append((kept, body, plain))

# Varied text: a Zipf-distributed vocabulary of made-up words, in paragraphs.
syll = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "de", "po", "an", "el", "is", "or", "un", "ber",
        "tal", "wen", "dor", "fis", "gra", "hul", "jen", "kov", "lim"]
vocab = sorted({"".join(rng.choice(syll) for _ in range(rng.randint(1, 4))) for _ in range(40000)})
rng.shuffle(vocab)
weights = [1.0 / (i + 1) for i in range(len(vocab))]
paras = []
for _ in range(3000):
    words = rng.choices(vocab, weights, k=rng.randint(60, 110))
    text, line = [], ""
    for w in words:
        if len(line) + len(w) + 1 > 72:
            text.append(line)
            line = w
        else:
            line = (line + " " + w) if line else w
    text.append(line)
    paras.append(("\n".join(text) + "\n\n").encode())

big_every = max(1, count // 8)  # eight messages carry a large attachment
days = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
have = os.path.exists(mbox_path)  # only the zip is missing
with open(os.devnull if have else mbox_path + ".tmp", "wb") as f:
    for i in range(0 if have else count):
        kept, body, plain = templates[i % len(templates)]
        env = "From bench@example.org %s %s %2d %02d:%02d:%02d 20%02d\n" % (
            days[i % 7], months[i % 12], 1 + i % 28, i % 24, i % 60, (i * 7) % 60, 10 + i % 15)
        hdr = b"\n".join(kept).replace(b"\r", b"")
        hdr += b"\nMessage-ID: <bench-%d@example.org>" % i
        if i % big_every == big_every - 1:
            blob = base64.encodebytes(os.urandom(25_000_000))
            msg = (hdr.split(b"\nContent-Type:")[0] +
                   b"\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b%d\"\n\n--b%d\n"
                   b"Content-Type: text/plain\n\nSee the attached archive.\n\n--b%d\n"
                   b"Content-Type: application/octet-stream; name=\"archive-%d.bin\"\n"
                   b"Content-Disposition: attachment; filename=\"archive-%d.bin\"\n"
                   b"Content-Transfer-Encoding: base64\n\n" % (i, i, i, i, i)) + blob + b"--b%d--\n" % i
        else:
            extra = b"".join(rng.choice(paras) for _ in range(rng.randint(4, 10))) if plain else b""
            msg = hdr + b"\n\n" + body.replace(b"\r", b"") + b"\n" + extra
        f.write(env.encode() + msg.rstrip(b"\n") + b"\n\n")
if not have:
    os.replace(mbox_path + ".tmp", mbox_path)
if not zip_path:
    sys.exit(0)
with zipfile.ZipFile(zip_path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.writestr("Takeout/archive_browser.html", "<html><body>Takeout</body></html>\n")
    z.write(mbox_path, "Takeout/Mail/All mail Including Spam and Trash.mbox")
os.replace(zip_path + ".tmp", zip_path)
PY
}
mbox="$out/corpus-$count.mbox"
zip="$out/takeout-$count.zip"
if [ "${GROWTH:-}" != 1 ]; then corpus "$count"; fi
tgz="$out/takeout-$count.tgz"
if [ "${GROWTH:-}" != 1 ] && [ ! -f "$tgz" ]; then
  python3 - "$mbox" "$tgz" <<'PY'
import io, os, sys, tarfile

mbox_path, tgz_path = sys.argv[1], sys.argv[2]
with tarfile.open(tgz_path + ".tmp", "w:gz", compresslevel=6, format=tarfile.PAX_FORMAT) as t:
    page = b"<html><body>Takeout</body></html>\n"
    info = tarfile.TarInfo("Takeout/archive_browser.html")
    info.size = len(page)
    t.addfile(info, io.BytesIO(page))
    t.add(mbox_path, "Takeout/Mail/All mail Including Spam and Trash.mbox")
os.replace(tgz_path + ".tmp", tgz_path)
PY
fi

now() { python3 -c 'import time; print(time.time())'; }
# Runs a command (its output goes to $out/cmd.out and $out/cmd.err); prints
# "<wall seconds> <peak RSS in MB> <CPU seconds, user + system>".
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

if [ "${GROWTH:-}" != 1 ]; then
  size="$(wc -c <"$mbox" | tr -d ' ')"
  mb="$(python3 -c "print('%.0f' % ($size / 1e6))")"
  echo "corpus: $count messages, $mb MB ($mbox)"
  echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"
fi
check() { grep -q '^dropped' "$out/cmd.out" || { cat "$out/cmd.err" >&2; exit 1; }; }
fresh() { rm -f "$1" "$1-wal" "$1-shm"; }
fileMB() { python3 -c "import os,sys; print('%.0f' % (os.path.getsize(sys.argv[1]) / 1e6))" "$1"; }

# Drops the takeout zip and its .tgz twin into fresh stores.
takeouts() {
  local zsecs zrss tsecs trss n
  fresh "$out/zip.db"
  read -r zsecs zrss _ < <(timed "$bin" drop "$zip" --self you@example.com --db "$out/zip.db")
  check
  n="$(sqlite3 "$out/zip.db" 'SELECT COUNT(*) FROM messages')"
  echo "takeout zip ($(fileMB "$zip") MB): $n rows in $zsecs s = $(rate "$n" "$zsecs") messages/s, peak RSS $zrss MB"
  fresh "$out/tgz.db"
  read -r tsecs trss _ < <(timed "$bin" drop "$tgz" --self you@example.com --db "$out/tgz.db")
  check
  n="$(sqlite3 "$out/tgz.db" 'SELECT COUNT(*) FROM messages')"
  echo "takeout tgz ($(fileMB "$tgz") MB): $n rows in $tsecs s = $(rate "$n" "$tsecs") messages/s, peak RSS $trss MB;" \
    "$(ratio "$zsecs" "$tsecs")x the zip's speed"
}

# One round of the page-size comparison, appended to $out/pages.txt as
# "<round> <KiB> <rows> <secs> <RSS MB> <store bytes> <search ms> <thread ms> <status ms> <CPU secs>
#  <search CPU ms> <thread CPU ms> <status CPU ms>"
# per size and "<round> replay <rows> <secs>" for the 4 KiB ceiling.
pagesRound() {
  local r="$1" kib pdb="$out/pages.db" psecs prss pcpu n got bytes rd
  for kib in ${PAGE_SIZES:-4 8 16 32 64}; do
    fresh "$pdb"
    # The store keeps the page size of a file that exists already.
    sqlite3 "$pdb" "PRAGMA page_size = $((kib * 1024)); CREATE TABLE bench_page_size(x); DROP TABLE bench_page_size;"
    read -r psecs prss pcpu < <(timed "$bin" drop "$mbox" --self you@example.com --db "$pdb")
    check
    n="$(sqlite3 "$pdb" 'SELECT COUNT(*) FROM messages')"
    got="$(sqlite3 "$pdb" 'PRAGMA page_size')"
    [ "$got" = $((kib * 1024)) ] || { echo "the store has pages of $got bytes, not $((kib * 1024))" >&2; exit 1; }
    bytes="$(wc -c <"$pdb" | tr -d ' ')"
    rd="$("$replay" reads "$pdb")"
    echo "round $r, $kib KiB: $n rows in $psecs s = $(rate "$n" "$psecs") messages/s, CPU $pcpu s," \
      "peak RSS $prss MB, store $(fileMB "$pdb") MB; $rd"
    echo "$r $kib $n $psecs $prss $bytes $(echo "$rd" | sed -E 's/^reads: search ([0-9.]+) ms, thread ([0-9.]+) ms, status ([0-9.]+) ms.*/\1 \2 \3/') $pcpu" \
      "$(echo "$rd" | sed -E 's/.*CPU: search ([0-9.]+) ms, thread ([0-9.]+) ms, status ([0-9.]+) ms.*/\1 \2 \3/')" \
      >>"$out/pages.txt"
  done
  # The ceiling with SQLite's default pages: this round's rows replayed
  # into a fresh 4 KiB store.
  rd="$("$replay" replay "$pdb" "$out/replay.db" 4096)"
  echo "round $r, ceiling: $rd"
  echo "$r replay $(echo "$rd" | awk '{print $2, $5}')" >>"$out/pages.txt"
}

# Wall and CPU milliseconds of a command: medians of $1 runs after one
# run that warms the page cache; prints "<wall ms> <CPU ms>".
msMedian() {
  python3 - "$@" <<'PY'
import resource, statistics, subprocess, sys, time
n, cmd = int(sys.argv[1]), sys.argv[2:]
subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
wall, cpu = [], []
for _ in range(n):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    wall.append((time.perf_counter() - t0) * 1000)
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu.append((r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime) * 1000)
print("%.1f %.1f" % (statistics.median(wall), statistics.median(cpu)))
PY
}

# One round of the growth table at $1 messages for the build labelled $2
# (binary $3), appended to $out/growth.txt as "<label> <messages> <rows>
# <drop s> <drop CPU s> <RSS MB> <replay s> <replay CPU s> <status ms>
# <status CPU ms> <status --json ms> <store MB> <load> <upgrade s>
# <replay s without the summary figures' triggers>". The replay ($4 =
# replay) and the upgrade ($5 = upgrade) are "-" when not run: a round of
# two builds replays once, as both stores hold the same rows; the replay
# without triggers runs with FIGURES=1.
growthRound() {
  local n="$1" label="$2" b="$3" m="$out/corpus-$1.mbox" gdb="$out/growth.db" dsecs drss dcpu rsecs=- rcpu=-
  local rows st stc js load up=- bare=-
  load="$(uptime | sed 's/.*load average[s]*: //' | cut -d, -f1)"
  fresh "$gdb"
  read -r dsecs drss dcpu < <(timed "$b" drop "$m" --self you@example.com --db "$gdb")
  check
  rows="$(sqlite3 "$gdb" 'SELECT COUNT(*) FROM messages')"
  if [ "$4" = replay ]; then
    read -r _ _ rcpu < <(timed "$replay" replay-store "$gdb" "$out/replay.db")
    rsecs="$(awk '{print $5}' "$out/cmd.out")"
    if [ "${FIGURES:-}" = 1 ]; then
      "$replay" replay-store "$gdb" "$out/replay.db" no-figures >"$out/cmd.out"
      bare="$(awk '{print $5}' "$out/cmd.out")"
    fi
  fi
  read -r st stc < <(msMedian 5 "$b" status --db "$gdb")
  read -r js _ < <(msMedian 5 "$b" status --json --db "$gdb")
  if [ "$5" = upgrade ]; then up="$(upgradeSecs "$b" "$gdb")"; fi
  echo "$label, $n messages: drop $rows rows in $dsecs s (CPU $dcpu s, peak RSS $drss MB); replay $rsecs s" \
    "(CPU $rcpu s; without the summary figures' triggers $bare s); status $st ms (CPU $stc ms), --json $js ms;" \
    "version 1 to 2 at first open $up s; load $load"
  echo "$label $n $rows $dsecs $dcpu $drss $rsecs $rcpu $st $stc $js $(fileMB "$gdb") $load $up $bare" \
    >>"$out/growth.txt"
}

# What the summary figures cost a store of an earlier version: $2 is made
# a version-1 store (no figures table, no triggers), then a drop of a
# one-message mbox opens it, which counts the figures once; prints that
# drop's seconds less those of the same drop into the store once it is
# version 2 again.
upgradeSecs() {
  local b="$1" db="$2" one="$out/one.mbox" t1 t2
  cp "$root/tests/fixtures/mbox/perceval-mbox_single.mbox" "$one"
  sqlite3 "$db" "DROP TRIGGER messages_figures_ai; DROP TRIGGER messages_figures_ad;
    DROP TRIGGER messages_figures_au; DROP TABLE source_figures;
    UPDATE schema_meta SET value = '1' WHERE key = 'schema_version';"
  read -r t1 _ < <(timed "$b" drop "$one" --self you@example.com --db "$db")
  [ "$(sqlite3 "$db" "SELECT value FROM schema_meta WHERE key = 'schema_version'")" = 2 ] ||
    { echo "the store was not upgraded" >&2; exit 1; }
  touch "$one"  # not skipped as already collected
  read -r t2 _ < <(timed "$b" drop "$one" --self you@example.com --db "$db")
  python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) - float(sys.argv[2])))" "$t1" "$t2"
}

if [ "${GROWTH:-}" = 1 ]; then
  sizes="${GROWTH_SIZES:-20000 200000}"
  for n in $sizes; do corpus "$n" nozip; done
  echo "load average at start: $(uptime | sed 's/.*load average[s]*: //')"
  : >"$out/growth.txt"
  doReplay=replay
  [ "${REPLAY:-1}" = 0 ] && doReplay=-
  for r in $(seq 1 "${RUNS:-1}"); do
    for n in $sizes; do
      if [ -n "${BEFORE:-}" ]; then growthRound "$n" before "$BEFORE" - -; fi
      growthRound "$n" this "$bin" "$doReplay" upgrade
    done
  done
  python3 - "$out/growth.txt" <<'PY'
import statistics, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
# A "before" round is compared with the replay of the round of this build
# that follows it at the same size.
rows = []
for i, r in enumerate(lines):
    if r[6] == "-":
        later = [x for x in lines[i + 1:] if x[1] == r[1] and x[6] != "-"]
        if later:
            r = r[:6] + later[0][6:8] + r[8:]
    rows.append(r)
num = lambda v: float("nan") if v == "-" else float(v)
print("\nmedians of the rounds per build and size; replay: the drop's rows into a fresh store with the"
      " store's own settings (2 MB page cache, automerge 8, 500-row statements), one thread")
print("| build | messages | drop msgs/s | drop s | drop CPU s | cores busy | peak RSS MB | replay rows/s |"
      " drop/replay (rounds) | status ms (CPU) | --json ms | store MB | v1 to v2 s | load |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for label in dict.fromkeys(r[0] for r in rows):
    for n in sorted({int(r[1]) for r in rows if r[0] == label}):
        rs = [r for r in rows if r[0] == label and int(r[1]) == n]
        med = lambda f: statistics.median(f(r) for r in rs)
        ratios = [num(r[6]) / num(r[3]) for r in rs]
        replayed = "%.0f | %.2fx (%s)" % (med(lambda r: float(r[2]) / num(r[6])), statistics.median(ratios),
                                          ", ".join("%.2f" % x for x in ratios))
        if all(r[6] == "-" for r in rs):
            replayed = "- | -"
        print("| %s | %d | %.0f | %.1f | %.1f | %.2f | %.0f | %s | %.1f (%.0f) | %.1f | %.0f | %s | %s |" % (
            label, n, med(lambda r: float(r[2]) / float(r[3])), med(lambda r: float(r[3])),
            med(lambda r: float(r[4])), med(lambda r: float(r[4]) / float(r[3])), med(lambda r: float(r[5])),
            replayed, med(lambda r: float(r[8])), med(lambda r: float(r[9])),
            med(lambda r: float(r[10])), med(lambda r: float(r[11])),
            "/".join(r[13] for r in rs), "/".join(r[12] for r in rs)))
bare = [r for r in rows if len(r) > 14 and r[14] != "-"]
for n in sorted({int(r[1]) for r in bare}):
    rs = [r for r in bare if int(r[1]) == n]
    w, wo = statistics.median(float(r[6]) for r in rs), statistics.median(float(r[14]) for r in rs)
    print("%d messages: replay %.1f s with the summary figures' triggers, %.1f s without: they cost %.1f%%" % (
        n, w, wo, (w / wo - 1) * 100))
PY
  echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
  exit 0
fi

if [ "${TAKEOUT_ONLY:-}" = 1 ]; then
  takeouts
  echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
  exit 0
fi

if [ "${PAGES:-}" = 1 ]; then
  : >"$out/pages.txt"
  for r in $(seq 1 "${RUNS:-3}"); do pagesRound "$r"; done
  python3 - "$out/pages.txt" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
drops = [r for r in rows if r[1] != "replay"]
ceiling = statistics.median(float(r[2]) / float(r[3]) for r in rows if r[1] == "replay")
rounds = len({r[0] for r in rows})
print("\nmedians of %d rounds; ceiling (the rows replayed into a 4 KiB store): %.0f rows/s" % (rounds, ceiling))
print("| pages | drop msgs/s | vs 4 KiB | vs ceiling | drop CPU s | store MB | peak RSS MB |"
      " search ms (CPU) | thread ms (CPU) | status ms (CPU) |")
print("|---|---|---|---|---|---|---|---|---|---|")
base = None
for kib in sorted({int(r[1]) for r in drops}):
    rs = [r for r in drops if int(r[1]) == kib]
    rate = statistics.median(float(r[2]) / float(r[3]) for r in rs)
    base = base or rate
    med = lambda i: statistics.median(float(r[i]) for r in rs)
    print("| %d KiB | %.0f | %.2fx | %.2fx | %.1f | %.0f | %.0f | %.2f (%.2f) | %.3f (%.3f) | %.0f (%.0f) |" % (
        kib, rate, rate / base, rate / ceiling, med(9), med(5) / 1e6, med(4), med(6), med(10), med(7), med(11),
        med(8), med(12)))
PY
  echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
  exit 0
fi

# The hash pass: our streaming SHA-256 against openssl on the same cached
# file, both timed the same way; best of three.
cat "$mbox" >/dev/null
best() { sort -n | head -1; }
# The timing wrapper's own cost (two interpreter starts) is taken off both.
base="$(for _ in 1 2 3; do timed true | cut -d' ' -f1; done | best)"
osecs="$(for _ in 1 2 3; do timed openssl dgst -sha256 "$mbox" | cut -d' ' -f1; done | best)"
hsecs="$(for _ in 1 2 3; do timed "$replay" hash "$mbox" | cut -d' ' -f1; done | best)"
osecs="$(python3 -c "import sys; print('%.2f' % max(0.01, float(sys.argv[1]) - float(sys.argv[2])))" "$osecs" "$base")"
hsecs="$(python3 -c "import sys; print('%.2f' % max(0.01, float(sys.argv[1]) - float(sys.argv[2])))" "$hsecs" "$base")"
echo "hash: openssl dgst -sha256 $osecs s ($(rate "$mb" "$osecs") MB/s); drop's HashFile $hsecs s ($(rate "$mb" "$hsecs") MB/s)"

db="$out/drop.db"
rm -f "$db" "$db-wal" "$db-shm"
read -r dsecs drss dcpu < <(timed "$bin" drop "$mbox" --self you@example.com --db "$db")
check
rows="$(sqlite3 "$db" 'SELECT COUNT(*) FROM messages')"
echo "first drop: $rows rows in $dsecs s = $(rate "$rows" "$dsecs") messages/s, $(rate "$mb" "$dsecs") MB/s, peak RSS $drss MB, CPU $dcpu s"
if [ "${FIRST_DROP_ONLY:-}" = 1 ]; then exit 0; fi

read -r _ _ rcpu < <(timed "$replay" replay "$db" "$out/replay.db")
rline="$(cat "$out/cmd.out")"
rsecs="$(echo "$rline" | awk '{print $5}')"
echo "$rline, CPU $rcpu s"
echo "drop/replay: $(ratio "$rsecs" "$dsecs")x (speed of the drop relative to the store's ceiling)"

read -r asecs arss _ < <(timed "$bin" drop "$mbox" --self you@example.com --db "$db")
check
echo "re-drop (all duplicates): $asecs s = $(rate "$rows" "$asecs") messages/s, peak RSS $arss MB, $(ratio "$dsecs" "$asecs")x faster than the first drop"

takeouts
echo "load average at end: $(uptime | sed 's/.*load average[s]*: //')"
