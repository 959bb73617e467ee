#!/usr/bin/env python3
"""Builds the small Outlook for Mac archives (.olm) the olmdrop tests read,
and what each message should become, as Python's zipfile and xml.etree read
those archives back.

Usage: make_olm.py OUT_DIR

Writes OUT_DIR/<name>.olm for each archive and OUT_DIR/expected.json:
{archive: {"sha256": ..., "entries": [{"name", "outcome", ...}]}}, where
"outcome" is "stored" (with the stored fields), "left" (a folder never
collected), "skipped" (the entry cannot become a message) or "unread"
(Python's zipfile cannot read it either). The expected fields come from
reading the written archive, never from the values put in.
"""
import hashlib
import html.parser
import json
import pathlib
import re
import sys
import xml.etree.ElementTree as ET
import zipfile

ME = "me@example.com"
MSGS = "com.microsoft.__Messages"


def addr_list(tag, addrs):
    if addrs is None:
        return ""
    inner = "".join(
        '<emailAddress OPFContactEmailAddressAddress="%s" OPFContactEmailAddressName="%s" '
        'OPFContactEmailAddressType="0"/>' % (esc(a), esc(n)) for n, a in addrs)
    return "<%s>%s</%s>" % (tag, inner, tag)


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def message(subject=None, msgid=None, sent=None, received=None, frm=None, to=None, cc=None, body=None,
            html_body=None, has_html=None, outgoing=None, attachments=None):
    """One message file as Outlook for Mac writes it; None leaves a field out."""
    f = []
    if subject is not None:
        f.append("<OPFMessageCopySubject>%s</OPFMessageCopySubject>" % esc(subject))
        f.append("<OPFMessageCopyThreadTopic>%s</OPFMessageCopyThreadTopic>" % esc(subject))
    if msgid is not None:
        f.append("<OPFMessageCopyMessageID>%s</OPFMessageCopyMessageID>" % esc(msgid))
    if sent is not None:
        f.append("<OPFMessageCopySentTime>%s</OPFMessageCopySentTime>" % sent)
    if received is not None:
        f.append("<OPFMessageCopyReceivedTime>%s</OPFMessageCopyReceivedTime>" % received)
    f.append("<OPFMessageCopyModDate>2024-01-01T00:00:00</OPFMessageCopyModDate>")
    f.append(addr_list("OPFMessageCopyFromAddresses", frm))
    f.append(addr_list("OPFMessageCopyToAddresses", to))
    f.append(addr_list("OPFMessageCopyCCAddresses", cc))
    if body is not None:
        f.append("<OPFMessageCopyBody>%s</OPFMessageCopyBody>" % esc(body))
    if html_body is not None:
        f.append("<OPFMessageCopyHTMLBody>%s</OPFMessageCopyHTMLBody>" % esc(html_body))
    if has_html is not None:
        f.append("<OPFMessageGetHasHTML>%s</OPFMessageGetHasHTML>" % has_html)
    if outgoing is not None:
        f.append("<OPFMessageIsOutgoing>%s</OPFMessageIsOutgoing>" % outgoing)
    if attachments is not None:
        f.append("<OPFMessageCopyAttachmentList>%s</OPFMessageCopyAttachmentList>" % "".join(
            '<messageAttachment OPFAttachmentName="%s" OPFAttachmentContentType="application/octet-stream" '
            'OPFAttachmentURL="%s"/>' % (esc(n), esc(u)) for n, u in attachments))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<emails elementCount="1"><email>' + "\n".join(f) +
            "</email></emails>\n").encode("utf-8")


def write(path, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in entries:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)


# --- What an entry should become, from Python's reading of the archive.

SENT = re.compile(r"(?i)^(sent( items?| messages)?|outbox|απεσταλμένα|εξερχόμενα)(-[0-9]+)?$")
EXCLUDED = re.compile(r"(?i)^(deleted( items| messages)?|trash|junk( e-?mail)?|spam|bin|bulk mail|"
                      r"διαγραμμένα|κάδος( απορριμμάτων)?|ανεπιθύμητα)(-[0-9]+)?$")
OUTBOX = re.compile(r"(?i)^(outbox|εξερχόμενα)(-[0-9]+)?$")
FEED = re.compile(r"(?i)^rss( feeds?)?(-[0-9]+)?$")
DRAFTS = re.compile(r"(?i)^(drafts?|πρόχειρα)(-[0-9]+)?$")
TIME = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)$")
PREFIX = re.compile(r"(?i)^\s*(re|fw|fwd|aw|απ)\s*(\[\d+\])?\s*:\s*")


class Text(html.parser.HTMLParser):
    """The text of a small HTML body: paragraphs end lines."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("style", "script", "head"):
            self.skip += 1

    def handle_endtag(self, tag):
        if tag in ("style", "script", "head"):
            self.skip -= 1
        elif tag in ("p", "div", "br"):
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)

    def text(self):
        t = re.sub(r"[ \t]{2,}", " ", "".join(self.parts))
        return re.sub(r"\n{3,}", "\n\n", t).strip()


def html_text(s):
    p = Text()
    p.feed(s)
    p.close()
    return p.text()


def folders(name):
    parts = name.split("/")
    return parts[parts.index(MSGS) + 1:-1]


def expected_for(z, info):
    name = info.filename
    out = {"name": name}
    path = folders(name)
    if any(EXCLUDED.match(f) or OUTBOX.match(f) or FEED.match(f) for f in path):
        out["outcome"] = "left"
        return out
    try:
        data = z.read(info)
    except (zipfile.BadZipFile, OSError) as e:
        out["outcome"] = "unread"
        out["why"] = str(e)
        return out
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        out["outcome"] = "skipped"
        out["why"] = str(e)
        return out
    email = root.find("email") if root.tag != "email" else root
    if email is None:
        out["outcome"] = "skipped"
        return out

    def text(tag):
        e = email.find(tag)
        return "" if e is None or e.text is None else e.text

    def addrs(tag):
        e = email.find(tag)
        if e is None:
            return []
        return [a.get("OPFContactEmailAddressAddress").strip().lower() for a in e.findall("emailAddress")]

    subject = text("OPFMessageCopySubject").strip()
    frm = (addrs("OPFMessageCopyFromAddresses") or [""])[0]
    msgid = text("OPFMessageCopyMessageID").strip()
    if msgid.startswith("<") and msgid.endswith(">"):
        msgid = msgid[1:-1].strip()
    ts = ""
    for tag in ("OPFMessageCopySentTime", "OPFMessageCopyReceivedTime"):
        if TIME.match(text(tag).strip()):
            ts = text(tag).strip() + "Z"
            break
    html_body = text("OPFMessageCopyHTMLBody")
    if not html_body and float(text("OPFMessageGetHasHTML") or "0") != 0:
        html_body = text("OPFMessageCopyBody")
    body = html_text(html_body) if html_body.strip() else text("OPFMessageCopyBody").strip()
    if not (frm or subject or body or msgid):
        out["outcome"] = "skipped"
        out["why"] = "empty message"
        return out
    if msgid:
        thread = msgid
    else:
        s = subject
        while True:
            t = PREFIX.sub("", s, count=1)
            if t == s:
                break
            s = t
        s = " ".join(s.lower().split())
        thread = "subj:" + s if s else ""
    atl = email.find("OPFMessageCopyAttachmentList")
    names = [] if atl is None else [a.get("OPFAttachmentName") for a in atl.findall("messageAttachment")]
    names = [n for n in names if n]
    outgoing = float(text("OPFMessageIsOutgoing") or "0") != 0
    out_folder = bool(path) and bool(SENT.match(path[-1]) or DRAFTS.match(path[-1]))
    out.update({
        "outcome": "stored",
        "direction": "out" if outgoing or out_folder or frm == ME else "in",
        "ts": ts,
        "from": frm,
        "to": addrs("OPFMessageCopyToAddresses"),
        "cc": addrs("OPFMessageCopyCCAddresses"),
        "subject": subject,
        "body": body,
        "thread_key": thread,
        "attachments": names,
    })
    return out


def is_message(name):
    parts = name.split("/")
    base = parts[-1].lower()
    return (MSGS in parts[:-1] and "com.microsoft.__Attachments" not in parts[:-1] and
            base.startswith("message_") and base.endswith(".xml") and len(base) > 12)


def expected(path):
    with zipfile.ZipFile(path) as z:
        entries = [expected_for(z, i) for i in z.infolist() if is_message(i.filename)]
    return {"sha256": hashlib.sha256(path.read_bytes()).hexdigest(), "entries": entries}


# --- The archives.

def good(out):
    L = "Local/" + MSGS + "/"
    A = "Accounts/" + ME + "/" + MSGS + "/"
    alice = ("Alice Example", "Alice@Example.COM")
    bob = ("Bob", "bob@example.org")
    me = ("Me", ME)
    entries = [
        ("Categories.xml", b'<?xml version="1.0"?><categories/>'),
        ("Local/", b""),
        (L, b""),
        (L + "Inbox/", b""),
        (L + "Inbox/message_00001.xml", message(
            subject="Quarterly report", msgid="CAB1234@mail.example.com", sent="2021-03-04T10:20:30",
            received="2021-03-04T10:21:00", frm=[alice], to=[me, bob], cc=[("Carol", "CAROL@example.net")],
            body="<html><body><p>Numbers &amp; charts</p></body></html>",
            html_body="<html><head><style>p{color:red}</style></head><body><p>Numbers &amp; charts</p>"
                      "<p>See the attachment.</p></body></html>",
            has_html="1E0", outgoing="0E0",
            attachments=[("report.docx", L + "Inbox/com.microsoft.__Attachments/report.docx"),
                         ("", L + "Inbox/com.microsoft.__Attachments/noname"),
                         ("chart.png", L + "Inbox/com.microsoft.__Attachments/missing.png")])),
        (L + "Inbox/com.microsoft.__Attachments/report.docx", b"PK\x03\x04 not read"),
        (L + "Inbox/com.microsoft.__Attachments/message_00099.xml", message(subject="an attachment, not mail")),
        # Received mail without a sent time, a plain body and an id in brackets.
        (L + "Inbox/message_00002.xml", message(
            subject="  Lunch?  ", msgid="<lunch.1@example.org>", received="2022-11-30T23:59:59",
            frm=[bob], to=[me], body="  Noon at the usual place.\n", has_html="0E0", outgoing="0E0")),
        # A nested folder; no id and no sender: the key comes from the subject.
        (L + "Inbox/Projects/", b""),
        (L + "Inbox/Projects/message_00003.xml", message(
            subject="Re: FW: Budget  Plan", sent="2020-02-29T12:00:00", to=[me], body="Agreed.")),
        # A sent time in another form: the received time is taken.
        (L + "Inbox/Projects/message_00004.xml", message(
            subject="Odd time", msgid="odd@x", sent="03/04/2021 10:00", received="2021-03-04T11:00:00",
            frm=[bob], to=[me], body="x")),
        # An HTML message whose HTML is kept only in the plain body field.
        (L + "Inbox/message_00005.xml", message(
            subject="HTML in body", msgid="h@x", sent="2023-05-06T07:08:09", frm=[bob], to=[me],
            body="<div>Line one</div><div>Line  two</div>", has_html="1E0")),
        # Sent by someone else's address but in Sent Items: the user's own.
        (L + "Sent Items/message_00006.xml", message(
            subject="Sent from alias", msgid="s1@x", sent="2021-06-01T08:00:00", frm=[("Alias", "alias@example.com")],
            to=[bob], body="Sent text", outgoing="0E0")),
        # A draft: no time at all, outgoing.
        (L + "Drafts/message_00007.xml", message(subject="Unfinished", to=[bob], body="draft text")),
        (L + "Deleted Items/message_00008.xml", message(subject="deleted", msgid="d@x", frm=[bob], body="gone")),
        (L + "Junk Email/message_00009.xml", message(subject="junk", msgid="j@x", frm=[bob], body="spam")),
        (L + "Outbox/message_00010.xml", message(subject="queued", msgid="o@x", frm=[me], body="later")),
        (L + "RSS Feeds/Tech News/message_00011.xml", message(subject="feed item", msgid="f@x", body="news")),
        (L + "Outlook PST/Deleted Items/Old/message_00012.xml", message(subject="deep deleted", body="gone")),
        (L + "Outlook PST/Inbox/message_00013.xml", message(
            subject="Imported", msgid="imp@x", received="2019-01-01T00:00:00", frm=[alice], body="from a pst")),
        # Nothing to store: no sender, subject, body or id.
        (L + "Inbox/message_00014.xml", message(sent="2021-01-01T00:00:00")),
        ("Local/Address Book/Contacts.xml", b"<contacts/>"),
        ("Local/Calendar/Calendar.xml", b"<appointments/>"),
        ("Accounts/", b""),
        # An account's mail: flagged outgoing, and mail from the user's own
        # address in other letter case.
        (A + "Inbox/message_00015.xml", message(
            subject="Flagged outgoing", msgid="out@x", sent="2024-02-03T04:05:06", frm=[alice], to=[bob],
            body="out by flag", outgoing="1E0")),
        (A + "Archive/message_00016.xml", message(
            subject="From me", msgid="me@x", sent="2024-02-03T04:05:07", frm=[("Me", "ME@Example.com")], to=[bob],
            body="mine")),
        (A + "Junk E-mail/message_00017.xml", message(subject="junk", msgid="j2@x", body="spam")),
    ]
    write(out / "good.olm", entries)
    # The same without the message that has nothing to store: an archive
    # that goes in cleanly.
    write(out / "clean.olm", [e for e in entries if not e[0].endswith("/message_00014.xml")])


def bad(out):
    L = "Local/" + MSGS + "/Inbox/"
    ok = message(subject="Still here", msgid="ok@x", sent="2021-01-01T00:00:00", frm=[("B", "b@x.org")], body="ok")
    laughs = (b'<?xml version="1.0"?>\n<!DOCTYPE lolz [<!ENTITY lol "lol">' +
              b"".join(b'<!ENTITY lol%d "%s">' % (i, b"".join(b"&lol%s;" % (b"" if i == 1 else b"%d" % (i - 1))
                                                              for _ in range(10))) for i in range(1, 10)) +
              b']>\n<emails><email><OPFMessageCopySubject>&lol9;</OPFMessageCopySubject></email></emails>')
    external = (b'<?xml version="1.0"?>\n<!DOCTYPE e [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                b"<emails><email><OPFMessageCopySubject>&x;</OPFMessageCopySubject></email></emails>")
    deep = b"<emails><email>" + b"<a>" * 5000 + b"</a>" * 5000 + b"</email></emails>"
    entries = [
        (L + "message_00001.xml", b"<emails><email><OPFMessageCopySubject>cut"),
        (L + "message_00002.xml", laughs),
        (L + "message_00003.xml", external),
        (L + "message_00004.xml", deep),
        (L + "message_00005.xml", b"<emails><email><OPFMessageCopySubject>\xff\xfe bad</OPFMessageCopySubject>"
                                  b"</email></emails>"),
        (L + "message_00006.xml", b"<emails><note>no email here</note></emails>"),
        (L + "message_00007.xml", ok),
        (L + "message_00008.xml", ok.replace(b"ok@x", b"damaged@x")),
    ]
    path = out / "bad.olm"
    write(path, entries, zipfile.ZIP_STORED)
    # Damage the stored data of the last entry: its checksum no longer fits.
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(entries[-1][0])
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    at = data.index(b"Still here", start)
    data[at] ^= 0x20  # "still here": still well-formed XML
    path.write_bytes(bytes(data))


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    good(out)
    bad(out)
    write(out / "notolm.olm", [("readme.txt", b"not an archive of mail"), ("Local/", b"")])
    (out / "garbage.olm").write_bytes(b"this is not a zip archive\n" * 10)
    result = {}
    for name in ("good", "bad", "notolm"):
        result[name] = expected(out / (name + ".olm"))
    (out / "expected.json").write_text(json.dumps(result, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
