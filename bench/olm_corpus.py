#!/usr/bin/env python3
"""Builds an Outlook for Mac archive (.olm) of the messages of an mbox file.

Usage: olm_corpus.py MBOX OLM

Each message becomes one XML file Local/com.microsoft.__Messages/<folder>/
message_NNNNN.xml in the layout Outlook for Mac writes: subject, Message-ID
(without angle brackets), sent time in UTC without a zone, the address
lists, the plain body and, for HTML mail, the HTML body (also kept in the
plain body field, as Outlook does). Attachments become entries of the
folder's com.microsoft.__Attachments/ folder, named in the attachment list.
Every tenth message goes to Sent Items, so both directions occur.
"""
import email
import email.policy
import email.utils
import mailbox
import sys
import zipfile
from datetime import timezone
from xml.sax.saxutils import escape, quoteattr

MSGS = "Local/com.microsoft.__Messages/"


def addresses(tag, value):
    pairs = email.utils.getaddresses([str(value)]) if value else []
    inner = "".join("<emailAddress OPFContactEmailAddressAddress=%s OPFContactEmailAddressName=%s "
                    "OPFContactEmailAddressType=\"0\"/>" % (quoteattr(a), quoteattr(n))
                    for n, a in pairs if a)
    return "<%s>%s</%s>" % (tag, inner, tag)


def text(part):
    try:
        return part.get_content()
    except (LookupError, ValueError, AssertionError):
        payload = part.get_payload(decode=True) or b""
        return payload.decode("utf-8", "replace")


def clean(s):
    # XML 1.0 has no place for most control characters.
    return "".join(c for c in s if c in "\t\n\r" or ord(c) >= 0x20)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    box = mailbox.mbox(src, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default))
    with zipfile.ZipFile(dst + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr("Categories.xml", '<?xml version="1.0" encoding="UTF-8"?><categories/>')
        for i, msg in enumerate(box):
            folder = "Sent Items/" if i % 10 == 9 else "Inbox/"
            fields = []
            subject = msg.get("Subject", "")
            fields.append("<OPFMessageCopySubject>%s</OPFMessageCopySubject>" % escape(clean(str(subject))))
            mid = str(msg.get("Message-ID", "")).strip().strip("<>")
            fields.append("<OPFMessageCopyMessageID>%s</OPFMessageCopyMessageID>" % escape(clean(mid)))
            try:
                when = email.utils.parsedate_to_datetime(str(msg.get("Date", "")))
                if when.tzinfo is not None:
                    when = when.astimezone(timezone.utc)
                fields.append("<OPFMessageCopySentTime>%s</OPFMessageCopySentTime>" % when.strftime("%Y-%m-%dT%H:%M:%S"))
            except (TypeError, ValueError, IndexError):
                pass
            for tag, hdr in (("OPFMessageCopyFromAddresses", "From"), ("OPFMessageCopyToAddresses", "To"),
                             ("OPFMessageCopyCCAddresses", "Cc")):
                try:
                    fields.append(addresses(tag, msg.get(hdr, "")))
                except (TypeError, ValueError, IndexError):
                    fields.append("<%s/>" % tag)
            html = plain = None
            atts = []
            for part in msg.walk():
                if part.is_multipart():
                    continue
                name = part.get_filename()
                if name or part.get_content_disposition() == "attachment":
                    atts.append((name or "", part.get_payload(decode=True) or b""))
                elif part.get_content_type() == "text/html" and html is None:
                    html = text(part)
                elif part.get_content_type() == "text/plain" and plain is None:
                    plain = text(part)
            if html is not None:
                fields.append("<OPFMessageCopyBody>%s</OPFMessageCopyBody>" % escape(clean(html)))
                fields.append("<OPFMessageCopyHTMLBody>%s</OPFMessageCopyHTMLBody>" % escape(clean(html)))
                fields.append("<OPFMessageGetHasHTML>1E0</OPFMessageGetHasHTML>")
            else:
                fields.append("<OPFMessageCopyBody>%s</OPFMessageCopyBody>" % escape(clean(plain or "")))
                fields.append("<OPFMessageGetHasHTML>0E0</OPFMessageGetHasHTML>")
            fields.append("<OPFMessageIsOutgoing>%s</OPFMessageIsOutgoing>" % ("1E0" if folder == "Sent Items/" else "0E0"))
            if atts:
                listed = []
                for k, (name, data) in enumerate(atts):
                    entry = "%s%scom.microsoft.__Attachments/%05d-%d" % (MSGS, folder, i, k)
                    z.writestr(entry, data)
                    listed.append("<messageAttachment OPFAttachmentName=%s OPFAttachmentURL=%s/>" % (
                        quoteattr(clean(name)), quoteattr(entry)))
                fields.append("<OPFMessageCopyAttachmentList>%s</OPFMessageCopyAttachmentList>" % "".join(listed))
            xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<emails elementCount="1"><email>' + "".join(fields) +
                   "</email></emails>\n")
            z.writestr("%s%smessage_%05d.xml" % (MSGS, folder, i), xml.encode("utf-8"))
    import os
    os.replace(dst + ".tmp", dst)


if __name__ == "__main__":
    main()
