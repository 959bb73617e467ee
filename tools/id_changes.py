#!/usr/bin/env python3
"""Counts the messages of the repo's real fixtures whose stored id, time or
text differs between two builds of zelvar-collect.

    tools/id_changes.py OLD_BINARY NEW_BINARY

Each fixture (tests/fixtures/mbox/*.mbox, tests/fixtures/zip/takeout.zip,
tests/fixtures/pst/*.pst) is dropped with each binary into a fresh store in
a temporary HOME; the rows are matched by their provenance reference
(raw_ref), which neither build changes. A message whose id differs is
stored once more when a file stored by the old build is dropped again with
the new one.
"""

import glob
import os
import sqlite3
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIELDS = ["id", "ts", "from_addr", "subject", "body_text", "attachment_names", "thread_key"]


def rows(binary, fixture, work):
    home = tempfile.mkdtemp(dir=work)
    db = os.path.join(home, "orvel.db")
    subprocess.run([binary, "drop", fixture, "--self", "me@example.com", "--db", db],
                   env={"HOME": home, "PATH": os.environ["PATH"]},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if not os.path.exists(db):
        return {}
    con = sqlite3.connect(db)
    out = {r[0]: r[1:] for r in con.execute("SELECT raw_ref, " + ", ".join(FIELDS) + " FROM messages")}
    con.close()
    return out


def main():
    old, new = sys.argv[1], sys.argv[2]
    fixtures = sorted(glob.glob(ROOT + "/tests/fixtures/mbox/*.mbox"))
    fixtures += [ROOT + "/tests/fixtures/zip/takeout.zip"] + sorted(glob.glob(ROOT + "/tests/fixtures/pst/*.pst"))
    total = 0
    changed = {f: 0 for f in FIELDS}
    with tempfile.TemporaryDirectory() as work:
        for fx in fixtures:
            a, b = rows(old, fx, work), rows(new, fx, work)
            total += len(b)
            ids = 0
            for ref, new_row in b.items():
                old_row = a.get(ref)
                if old_row is None:
                    continue
                for i, f in enumerate(FIELDS):
                    if old_row[i] != new_row[i]:
                        changed[f] += 1
                        if f == "id":
                            ids += 1
            if ids or len(a) != len(b):
                print(f"{os.path.relpath(fx, ROOT)}: {ids} of {len(b)} ids changed"
                      f" (rows old {len(a)}, new {len(b)})")
    print(f"messages: {total}")
    for f in FIELDS:
        print(f"  {f} changed: {changed[f]}")


if __name__ == "__main__":
    main()
