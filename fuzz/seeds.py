#!/usr/bin/env python3
"""Builds a seed folder per fuzz target from the repository's fixtures.

Usage: seeds.py OUT_DIR

Messages, header values, bodies and archives all come from tests/fixtures,
cut the way each reader sees its input.
"""
import gzip
import hashlib
import pathlib
import re
import sys
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIX = ROOT / "tests" / "fixtures"
MAX = 64 * 1024


def messages(data: bytes):
    """The messages of an mbox file, without their envelope lines."""
    parts = re.split(rb"(?:^|\n)From [^\n]*\n", data)
    return [p for p in parts if p.strip()]


def header_fields(msg: bytes):
    """(name, unfolded value) of each header field of a message."""
    head = re.split(rb"\r?\n\r?\n", msg, maxsplit=1)[0]
    head = re.sub(rb"\r?\n[ \t]+", b" ", head)
    for line in head.splitlines():
        if b":" in line:
            name, value = line.split(b":", 1)
            yield name.strip().lower(), value.strip()


def main():
    out = pathlib.Path(sys.argv[1])
    seeds = {t: set() for t in ("parse", "header", "address", "date", "encoded_word", "html",
                                "media_type", "multipart", "mbox", "zip", "archive", "pst", "tbprefs", "olm", "emlx")}
    for mbox in sorted((FIX / "mbox").glob("*.mbox")):
        data = mbox.read_bytes()
        seeds["mbox"].add(data[:MAX])
        for line in re.findall(rb"^From [^\n]*", data, flags=re.M):
            seeds["date"].add(line)
        for msg in messages(data):
            msg = msg[:MAX]
            seeds["parse"].add(msg)
            seeds["header"].add(re.split(rb"\r?\n\r?\n", msg, maxsplit=1)[0] + b"\n\n")
            body = re.split(rb"\r?\n\r?\n", msg, maxsplit=1)[-1]
            if re.search(rb"<(html|body|p|div|br)\b", body, flags=re.I):
                seeds["html"].add(body)
            for name, value in header_fields(msg):
                if name in (b"from", b"to", b"cc", b"reply-to", b"sender"):
                    seeds["address"].add(value)
                if name == b"date":
                    seeds["date"].add(value)
                if b"=?" in value or name == b"subject":
                    seeds["encoded_word"].add(value)
                if name in (b"content-type", b"content-disposition"):
                    seeds["media_type"].add(value)
                    m = re.search(rb'boundary="?([^";\s]+)"?', value, flags=re.I)
                    if m:
                        seeds["multipart"].add(m.group(1) + b"\n" + body)
    # Damage the parser reads past: a forwarded message in base64 or
    # quoted-printable, a part header that runs into its body, a digest of
    # untyped parts, parameters given twice, stray bytes in UTF-8 headers.
    seeds["parse"].update([
        b"Content-Type: multipart/mixed; boundary=o; boundary=p\r\n\r\n--o\r\n"
        b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        b"U3ViamVjdDogSQ0KDQpIaQ0K\r\n--o\r\nContent-Type: message/rfc822\r\n"
        b"Content-Disposition: attachment\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        b"Subject: R=C3=A9union\r\n\r\nx\r\n--o\r\nContent-Type: application/zip; name=x.zip\r\n"
        b"UEsDBBQ=\r\n--o--\r\n",
        b"Subject: Gr\xc3\xbc\xc3\x9fe caf\xe9\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
        b"--d\r\n\r\nSubject: One\r\n\r\nFirst\r\n--d\r\nno header\r\n--d--\r\n",
    ])
    seeds["encoded_word"].update([b"caf\xe9 =?utf-8?B?0JrQsNGA0YLQ?= \xd0\x9a\xd0"])
    seeds["date"].update([b"Tue, 029 Apr 2003 10:00:00 H0500 x", b"Thursday, April 09, 2003 9:00 PM -600"])
    for z in sorted((FIX / "zip").glob("*.zip")):
        seeds["zip"].add(z.read_bytes())
    # Tar archives and whole-compressed mbox files, each after the byte that
    # picks its suffix (the order of fuzz_archive.cc's suffixes).
    suffixes = (".tgz", ".tar", ".gz", ".bz2", ".xz", ".zst")
    for f in sorted((FIX / "tar").glob("*.t*")) + sorted((FIX / "compressed").glob("*.mbox.*")):
        pick = next(i for i, s in enumerate(suffixes) if f.name.endswith(s))
        seeds["archive"].add(bytes([pick]) + f.read_bytes()[:MAX])
    seeds["archive"].add(bytes([suffixes.index(".gz")]) + gzip.compress(b"From a@b Mon Jan  1 00:00:00 2024\nSubject: x\n\ny\n"))
    for p in sorted((FIX / "pst").glob("*.pst")):
        seeds["pst"].add(p.read_bytes())
    for f in sorted((FIX / "thunderbird-mac").rglob("prefs.js")):
        seeds["tbprefs"].add(f.read_bytes())
    seeds["tbprefs"].add(b"[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/x.default\n"
                         b"[Profile1]\nIsRelative=0\nPath=/Users/ana/Mail Profile\n[General]\nVersion=2\n")
    seeds["tbprefs"].add(b'user_pref("mail.server.server1.directory-rel", "[ProfD]K\\u00f6ln\\ud83d\\ude00\\x21");\n')
    for f in sorted((FIX / "applemail").glob("*.emlx")):
        seeds["emlx"].add(f.read_bytes()[:MAX])
    # The message files of the test .olm archives, each after a byte that
    # picks the size of the pieces the reader is fed.
    sys.path.insert(0, str(ROOT / "tests" / "olmdrop"))
    import make_olm
    with tempfile.TemporaryDirectory() as tmp:
        make_olm.good(pathlib.Path(tmp))
        make_olm.bad(pathlib.Path(tmp))
        for name in ("good.olm", "bad.olm"):
            with zipfile.ZipFile(pathlib.Path(tmp) / name) as z:
                for i in z.infolist():
                    if i.filename.endswith(".xml"):
                        try:
                            data = z.read(i)
                        except zipfile.BadZipFile:
                            continue
                        seeds["olm"].add(bytes([len(data) % 256]) + data[:MAX])
    for target, items in seeds.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for item in items:
            (d / hashlib.sha1(item).hexdigest()).write_bytes(item)
        print(f"{target}: {len(items)} seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
