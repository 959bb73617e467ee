#!/usr/bin/env python3
"""Builds the .olm archives of the Outlook archive scale and damage
benchmark (bench/olm.sh scale).

Usage: olm_scale.py OUT_DIR MESSAGES

Writes into OUT_DIR:
  many-<MESSAGES>.olm  MESSAGES small messages and one attachment entry for
                       every second one (the shape of a large export);
  cut-<MESSAGES>.olm   the same cut at 90% of its size (no directory);
  attr.olm             one message whose sender address is 60 MB;
  overlap.olm          5,000 directory entries over one message's data.
The message files are those of tests/olmdrop/make_olm.py.
"""
import pathlib
import sys
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "olmdrop"))
import make_olm  # noqa: E402

ME = make_olm.ME
BOX = "Local/" + make_olm.MSGS + "/Inbox/"


def many(path, count):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(1, count + 1):
            att = []
            if i % 2 == 0:
                att = [("a%d.txt" % i, BOX + "com.microsoft.__Attachments/a%d.txt" % i)]
            z.writestr(BOX + "message_%07d.xml" % i, make_olm.message(
                subject="Note %d" % i, msgid="n%d@example.org" % i, sent="2022-01-01T00:00:00",
                frm=[("N", "n%d@example.org" % (i % 97))], to=[("Me", ME)], body="Body of note %d" % i,
                attachments=att))
            if att:
                z.writestr(att[0][1], b"attachment %d" % i)


def main():
    out = pathlib.Path(sys.argv[1])
    count = int(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    whole = out / ("many-%d.olm" % count)
    if not whole.exists():
        many(whole, count)
    data = whole.read_bytes()
    (out / ("cut-%d.olm" % count)).write_bytes(data[:len(data) * 9 // 10])
    with zipfile.ZipFile(out / "attr.olm", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(BOX + "message_1.xml", make_olm.message(
            subject="huge", msgid="huge@example.org", sent="2022-01-01T00:00:00",
            frm=[("H", "h" * (60 << 20) + "@example.org")], to=[("Me", ME)], body="x"))
    make_olm.overlap(out, 5000)


if __name__ == "__main__":
    main()
