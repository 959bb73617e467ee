#!/usr/bin/env python3
"""Drops randomly damaged copies of the fixture PSTs and checks that every
drop ends cleanly: exit status 0 (imported, perhaps partial) or 1 (an error
such as "open pst: ..." with the run recorded as failed), never a signal,
and no sanitizer report.

Usage: bench/pst_damage.py BINARY [COPIES] [SEED]
Run it with the sanitizer build's binary (build-asan/src/cli/zelvar-collect).
"""
import collections
import glob
import os
import random
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = sys.argv[1]
copies = int(sys.argv[2]) if len(sys.argv) > 2 else 200
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
fixtures = sorted(glob.glob(os.path.join(root, "tests/fixtures/pst/*.pst")))
outcomes = collections.Counter()
bad = 0
with tempfile.TemporaryDirectory() as home:
    for i in range(copies):
        src = fixtures[i % len(fixtures)]
        data = bytearray(open(src, "rb").read())
        kind = rng.choice(["overwrite", "bytes", "cut"])
        if kind == "cut":
            data = data[: rng.randrange(len(data))]
        elif kind == "overwrite":
            off = rng.randrange(len(data))
            n = rng.choice([16, 512, 4096])
            data[off : off + n] = bytes(rng.randrange(256) for _ in range(len(data[off : off + n])))
        else:
            for _ in range(rng.randrange(1, 40)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        path = os.path.join(home, "damaged.pst")
        open(path, "wb").write(data)
        db = os.path.join(home, "orvel.db")
        r = subprocess.run([binary, "drop", path, "--self", "me@example.com", "--db", db],
                           env={"HOME": home, "PATH": os.environ.get("PATH", "")},
                           capture_output=True, text=True, errors="replace", timeout=120)
        status = r.returncode
        if status == 0:
            outcomes["partial" if "note:" in r.stdout else "ok"] += 1
        elif status == 1:
            outcomes["failed: open pst" if "open pst:" in r.stderr else "failed: walk"] += 1
        if status not in (0, 1) or "Sanitizer" in r.stderr or "runtime error" in r.stderr:
            bad += 1
            keep = os.path.join(root, "bench", "out", "damaged-%d.pst" % i)
            os.makedirs(os.path.dirname(keep), exist_ok=True)
            open(keep, "wb").write(data)
            print("copy %d (%s of %s): status %d, kept as %s\n%s" %
                  (i, kind, os.path.basename(src), status, keep, r.stderr[-2000:]))
print("%d damaged copies: %s; %d ended badly" % (copies, dict(outcomes), bad))
sys.exit(1 if bad else 0)
