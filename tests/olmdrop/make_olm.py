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

import email.parser as email_parser
from email import policy as email_policy
import json
import pathlib
import re
import struct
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
            html_body=None, has_html=None, outgoing=None, attachments=None, in_reply_to=None, references=None,
            source=None):
    """One message file as Outlook for Mac writes it; None leaves a field out."""
    f = []
    if source is not None:
        f.append("<OPFMessageCopySource>%s</OPFMessageCopySource>" % esc(source))
    if in_reply_to is not None:
        f.append("<OPFMessageCopyInReplyTo>%s</OPFMessageCopyInReplyTo>" % esc(in_reply_to))
    if references is not None:
        f.append("<OPFMessageCopyReferences>%s</OPFMessageCopyReferences>" % esc(references))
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

def namespaced(subject, msgid, sent, sender, to, body, attachment_names, references=None):
    """One message file of the older form: the root is <email> in Outlook's
    namespace, the sender address is text, attachment names are elements."""
    f = ["<OPFMessageCopySubject>%s</OPFMessageCopySubject>" % esc(subject),
         "<OPFMessageCopyMessageID>%s</OPFMessageCopyMessageID>" % esc(msgid),
         "<OPFMessageCopySentTime>%s</OPFMessageCopySentTime>" % sent,
         "<OPFMessageCopySenderAddress>%s</OPFMessageCopySenderAddress>" % esc(sender),
         "<OPFMessageCopyToAddresses>%s</OPFMessageCopyToAddresses>" % "".join(
             "<emailAddress><OPFContactEmailAddressAddress>%s</OPFContactEmailAddressAddress>"
             "<OPFContactEmailAddressName>x</OPFContactEmailAddressName></emailAddress>" % esc(a) for a in to),
         "<OPFMessageCopyBody>%s</OPFMessageCopyBody>" % esc(body),
         "<OPFMessageCopyAttachmentList>%s</OPFMessageCopyAttachmentList>" % "".join(
             "<messageAttachment><OPFAttachmentName>%s</OPFAttachmentName>"
             "<OPFAttachmentContentType>text/plain</OPFAttachmentContentType></messageAttachment>" % esc(n)
             for n in attachment_names)]
    if references is not None:
        f.append("<OPFMessageCopyReferences>%s</OPFMessageCopyReferences>" % esc(references))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<email xmlns="http://schemas.microsoft.com/outlook/mac/2011">' +
            "\n".join(f) + "</email>\n").encode("utf-8")

class Unseekable:
    """A file zipfile cannot seek in: it then writes each entry's sizes and
    checksum after its data, as streaming zip writers do."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()

def write(path, entries, method=zipfile.ZIP_DEFLATED, streamed=False):
    if streamed:
        with open(path, "wb") as raw, zipfile.ZipFile(Unseekable(raw), "w", method) as z:
            for name, data in entries:
                with z.open(name, "w") as w:
                    w.write(data)
        return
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
    for e in root.iter():
        e.tag = e.tag.split("}")[-1]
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
        got = []
        for a in e.findall("emailAddress"):
            v = a.get("OPFContactEmailAddressAddress")
            if v is None:
                v = a.findtext("OPFContactEmailAddressAddress") or ""
            if v.strip():
                got.append(v.strip().lower())
        if not got and e.text and e.text.strip():
            got.append(e.text.strip().lower())
        return got

    subject = text("OPFMessageCopySubject").strip()
    frm = (addrs("OPFMessageCopyFromAddresses") or addrs("OPFMessageCopySenderAddress") or [""])[0]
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
    to = addrs("OPFMessageCopyToAddresses")
    cc = addrs("OPFMessageCopyCCAddresses")
    refs = text("OPFMessageCopyReferences").split() + text("OPFMessageCopyInReplyTo").split()
    source = text("OPFMessageCopySource")
    if source.strip():
        # The raw message wins; the fields fill in what it lacks.
        m = email_parser.Parser(policy=email_policy.default).parsestr(source)
        if m["subject"]:
            subject = str(m["subject"]).strip()
        if m["from"]:
            frm = m["from"].addresses[0].addr_spec.lower()
        if m["to"]:
            to = [a.addr_spec.lower() for a in m["to"].addresses]
        if m["cc"]:
            cc = [a.addr_spec.lower() for a in m["cc"].addresses]
        if m["message-id"]:
            msgid = str(m["message-id"]).strip().strip("<>")
        if m["date"]:
            d = m["date"].datetime
            ts = d.strftime("%Y-%m-%dT%H:%M:%S") + ("Z" if d.utcoffset().total_seconds() == 0 else
                                                    d.strftime("%z")[:3] + ":" + d.strftime("%z")[3:])
        part = m.get_body(("plain",))
        if part is not None and part.get_content().strip():
            body = part.get_content().strip()
        src_refs = str(m.get("references", "")).split() + str(m.get("in-reply-to", "")).split()
        if src_refs:
            refs = src_refs
    refs = [r.strip("<>") for r in refs]
    if not (frm or subject or body or msgid):
        out["outcome"] = "skipped"
        out["why"] = "empty message"
        return out
    if refs:
        thread = refs[0]
    elif msgid:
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
    names = [] if atl is None else [a.get("OPFAttachmentName", a.findtext("OPFAttachmentName"))
                                    for a in atl.findall("messageAttachment")]
    names = [n for n in names if n]
    outgoing = float(text("OPFMessageIsOutgoing") or "0") != 0
    out_folder = bool(path) and bool(SENT.match(path[-1]) or DRAFTS.match(path[-1]))
    out.update({
        "outcome": "stored",
        "direction": "out" if outgoing or out_folder or frm == ME else "in",
        "ts": ts,
        "from": frm,
        "to": to,
        "cc": cc,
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

def threads(out):
    """Replies that carry In-Reply-To and References, messages that keep
    their raw source (alone or beside the fields) and the older namespaced
    form."""
    L = "Local/" + MSGS + "/Inbox/"
    A = "Accounts/" + ME + "/" + MSGS + "/Inbox/"
    alice = ("Alice", "alice@example.com")
    me = ("Me", ME)
    source_only = ("From: Dana <Dana@Example.NET>\r\nTo: me@example.com, Eve <eve@example.org>\r\n"
                   "Cc: carol@example.net\r\nSubject: Raw only\r\nDate: Tue, 02 Mar 2021 10:00:00 +0100\r\n"
                   "Message-ID: <src1@example.net>\r\nReferences: <root@example.com> <r1@example.com>\r\n"
                   "In-Reply-To: <r1@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                   "The body of the raw message.\r\n")
    # The raw message lacks a date and an id: the fields give them. Its
    # own subject and body win over the fields'.
    source_and_fields = ("From: frank@example.org\nTo: me@example.com\nSubject: =?utf-8?q?Caf=C3=A9?= from source\n"
                         "\nRaw body wins.\n")
    entries = [
        (L + "message_00001.xml", message(subject="Plans", msgid="root@example.com", sent="2021-03-01T09:00:00",
                                          frm=[alice], to=[me], body="Shall we?")),
        (L + "message_00002.xml", message(subject="Re: Plans", msgid="r1@example.com", sent="2021-03-01T10:00:00",
                                          frm=[me], to=[alice], body="Yes.", in_reply_to="root@example.com",
                                          references="root@example.com")),
        (L + "message_00003.xml", message(subject="Re: Re: Plans", msgid="r2@example.com",
                                          sent="2021-03-01T11:00:00", frm=[alice], to=[me], body="Good.",
                                          in_reply_to="r1@example.com",
                                          references="root@example.com r1@example.com")),
        # A reply with In-Reply-To alone, and another subject.
        (L + "message_00004.xml", message(subject="Different words", msgid="r3@example.com",
                                          sent="2021-03-01T12:00:00", frm=[alice], to=[me], body="Late.",
                                          in_reply_to="r2@example.com")),
        (L + "message_00005.xml", message(source=source_only)),
        (L + "message_00006.xml", message(subject="From the fields", msgid="filled@example.org",
                                          sent="2021-04-05T06:07:08", frm=[("F", "other@example.org")], to=[me],
                                          body="Fields body.", source=source_and_fields)),
        (A + "message_00007.xml", namespaced("Old form", "old@example.com", "2019-07-08T09:10:11",
                                             " Grace@Example.com ", ["me@example.com", "heidi@example.org"],
                                             "Older archive text.", ["notes.txt", "photo.jpg"],
                                             references="root@example.com")),
        (A + "message_00008.xml", namespaced("Old form, no thread", "old2@example.com", "2019-07-08T09:10:12",
                                             "grace@example.com", ["me@example.com"], "More text.", [])),
    ]
    write(out / "threads.olm", entries)


def many(out, count=3000):
    """More entries than one read of the directory holds, each message with
    an attachment entry beside it."""
    L = "Local/" + MSGS + "/Inbox/"
    entries = []
    for i in range(1, count + 1):
        entries.append((L + "message_%05d.xml" % i, message(
            subject="Note %d" % i, msgid="n%d@example.org" % i, sent="2022-01-01T00:00:00",
            frm=[("N", "n@example.org")], to=[("Me", ME)], body="Body %d" % i,
            attachments=[("a%d.txt" % i, L + "com.microsoft.__Attachments/a%d.txt" % i)])))
        entries.append((L + "com.microsoft.__Attachments/a%d.txt" % i, b"attachment %d" % i))
    # Written with the zip64 records (an end record, offsets in the extra
    # field) that archives past 4 GB or 65,535 entries carry.
    limits = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 1 << 20, 1000
    try:
        write(out / "many.olm", entries, zipfile.ZIP_STORED)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = limits


def cut(out):
    """Copies cut at 90% of their size: no directory, most entries whole.
    Writes <name>.whole.json: the message entries whose data ends before
    the cut, from Python's reading of the whole archive."""
    L = "Local/" + MSGS + "/Inbox/"
    for name, streamed in (("cut", False), ("cut-streamed", True)):
        entries = [(L + "message_%05d.xml" % i, message(
            subject="Cut %d" % i, msgid="%s.%d@example.org" % (name, i), sent="2022-02-02T00:00:00",
            frm=[("C", "c@example.org")], to=[("Me", ME)], body="Text %d " % i + "x" * (i * 37 % 500)))
            for i in range(1, 41)]
        whole = out / (name + ".whole.zip")
        write(whole, entries, streamed=streamed)
        data = whole.read_bytes()
        ends, starts = {}, {}
        with zipfile.ZipFile(whole) as z:
            for info in z.infolist():
                end = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra) + info.compress_size
                if streamed:
                    end += 16  # the data descriptor with its signature
                ends[info.filename] = end
                starts[info.filename] = info.header_offset + 30 + len(info.filename.encode())
        # Cut inside the entries, at 90% of their data.
        at = max(ends.values()) * 9 // 10
        (out / (name + ".olm")).write_bytes(data[:at])
        complete = [n for n, end in ends.items() if end <= at]
        # Entries whose header is whole but whose data is cut.
        started = [n for n, end in ends.items() if end > at and starts[n] <= at]
        whole.unlink()
        (out / (name + ".whole.json")).write_text(json.dumps({"complete": complete, "cut": started}))


def overlap(out, count=500):
    """One message's data under many directory entries (entries made to
    overlap): a few KB that would inflate to count times the message."""
    L = "Local/" + MSGS + "/Inbox/"
    xml = message(subject="Shared", msgid="shared@example.org", frm=[("S", "s@example.org")],
                  body="shared " * 4000)
    import zlib
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    comp = c.compress(xml) + c.flush()
    crc = zlib.crc32(xml)
    name0 = (L + "message_00000.xml").encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(comp), len(xml), len(name0), 0)
    body = local + name0 + comp
    directory = b""
    for i in range(count):
        name = (L + "message_%05d.xml" % i).encode()
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(comp), len(xml),
                                 len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), len(body), 0)
    (out / "overlap.olm").write_bytes(body + directory + end)


def big(out):
    """Fields past their bounds, and an archive that inflates far past its
    size without any overlap."""
    L = "Local/" + MSGS + "/Inbox/"
    # A subject of 64 KiB and more whose bound falls inside a 3-byte
    # character, and an address of 3 MB.
    subject = "s" * 65535 + "\u20ac" + "tail"
    huge = message(subject=subject, msgid="huge@example.org", sent="2022-03-03T00:00:00",
                   frm=[("H", "h" * (3 << 20) + "@example.org")], to=[("Me", ME)], body="big fields")
    write(out / "fields.olm", [(L + "message_00001.xml", huge)])
    (out / "fields.json").write_text(json.dumps({
        "subject": subject.encode()[:65536].decode("utf-8", "ignore"),
    }))
    pad = b"<Padding>" + b" " * (30 << 20) + b"</Padding>"
    entries = []
    for i in range(1, 5):
        xml = message(subject="Bomb %d" % i, msgid="b%d@example.org" % i, frm=[("B", "b@example.org")], body="x")
        entries.append((L + "message_%05d.xml" % i, xml.replace(b"<email>", b"<email>" + pad)))
    write(out / "inflates.olm", entries)


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    good(out)
    bad(out)
    write(out / "notolm.olm", [("readme.txt", b"not an archive of mail"), ("Local/", b"")])
    (out / "garbage.olm").write_bytes(b"this is not a zip archive\n" * 10)
    threads(out)
    many(out)
    cut(out)
    overlap(out)
    big(out)
    result = {}
    for name in ("good", "bad", "notolm", "threads"):
        result[name] = expected(out / (name + ".olm"))
    (out / "expected.json").write_text(json.dumps(result, indent=1, ensure_ascii=False))

if __name__ == "__main__":
    main()
