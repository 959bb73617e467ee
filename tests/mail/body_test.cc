/*
 * Checks what Parse makes of a message body: the text it picks, the attachment names it lists and
 * the flag that goes with them. Tables of raw messages go through mustParse and cover the choice
 * between plain text and HTML, transfer encodings, charsets, empty parts and damage. Two helpers
 * build the larger input, nested() for deep multiparts and base64() for encoded text. The tests
 * also pin down the limits, eight multipart levels and kTextCap bytes of text, and show that
 * damaged input still parses and keeps what could be read.
 */
#include "mail/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/parse.h"

namespace zc::mail {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_view_literals;

// EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
// gets an empty Parsed and runs on, so its own checks may fail as well.
Parsed mustParse(std::string_view raw) {
  auto p = Parse(raw);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : Parsed{};
}

std::string base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for an input of less than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter for bytes from 0x80 up: where char is signed they would be sign-extended,
    // and the extra one bits would spoil the bytes placed above them.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    // i / 3 numbers the groups from zero, so a line break follows groups 18, 37 and so on. That
    // makes lines of 19 groups, or 76 characters, as encoded mail has them.
    if ((i / 3) % 19 == 18) out += "\r\n";
  }
  // One or two bytes are left over. A single "M" (0x4D) gives the values 19 and 16 and so "TQ==";
  // with a second byte, the first "=" becomes a character of the alphabet.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

TEST(BodyTest, PicksTextAndAttachments) {
  struct Case {
    std::string_view name, raw, body;
    // One entry for each attachment, in the order of the parts. An attachment without a name gives
    // an empty string, so it still shows in the list.
    Strings attachments;
  };
  // Plain text wins even when the HTML comes first, and the first plain part that holds text wins
  // over later ones. Two rows watch when decoding happens: "a=3D41" must end as "a=41", which a
  // second pass would turn into "aA", and the delimiter "--in", split by a soft line break,
  // appears only once the multipart body has been decoded. A filename in Content-Disposition goes
  // before the name in Content-Type.
  const Case cases[] = {
      {"no content type: us-ascii, a stray byte is mended",
       "Subject: x\r\n\r\n  caf\xe9 ok \r\n",
       "caf\uFFFD ok",
       {}},
      {"plain wins over html",
       "Content-Type: multipart/alternative; boundary=\"=_b\"\r\n\r\n"
       "--=_b\r\nContent-Type: text/html\r\n\r\n<p>HTML</p>\r\n"
       "--=_b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain\r\n--=_b--\r\n",
       "Plain",
       {}},
      {"html alone is converted",
       "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/html\r\n\r\n<style>p{}</style><p>One &amp; two</p><p>Three</p>\r\n"
       "--b--\r\n",
       "One & two\nThree",
       {}},
      {"an empty first plain part does not block the second",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nthird\r\n--b--\r\n",
       "second",
       {}},
      {"inline image with a name and a nameless attachment",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nsee pictures\r\n"
       "--b\r\nContent-Type: image/png; name=\"photo.png\"\r\nContent-Disposition: inline\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
       "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nxx\r\n"
       "--b--\r\n",
       "see pictures",
       {"photo.png", ""}},
      {"attachment names are decoded",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Disposition: attachment; filename=\"=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=\"\r\n\r\nx\r\n"
       "--b\r\nContent-Disposition: attachment; filename*=utf-8''J%C3%B6rg.pdf\r\n\r\nx\r\n"
       "--b\r\nContent-Type: application/pdf; name=from-type.pdf\r\n"
       "Content-Disposition: attachment; filename=Jörg.pdf\r\n\r\nx\r\n--b--\r\n",
       "",
       {"résumé.pdf", "Jörg.pdf", "Jörg.pdf"}},
      {"multipart without a boundary adds nothing",
       "Content-Type: multipart/mixed\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhidden\r\n--b--\r\n",
       "",
       {}},
      {"a broken parameter list keeps the type and the boundary",
       "Content-Type: multipart/mixed; boundary=b; junk\r\n\r\n--b\r\n\r\nx\r\n--b--",
       "x",
       {}},
      {"other types are skipped",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: application/json\r\n\r\n{}\r\n--b\r\nContent-Type: "
       "text/plain\r\n\r\nyes\r\n--b--",
       "yes",
       {}},
      {"base64 windows-1251",
       "Content-Type: text/plain; charset=windows-1251\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "z/Do4uXyLCDs6PAh\r\n",
       "Привет, мир!",
       {}},
      {"quoted-printable sub-part is decoded exactly once",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
       "a=3D41 caf=C3=A9 soft=\r\nbreak\r\n--b--\r\n",
       "a=41 café softbreak",
       {}},
      {"quoted-printable multipart body is decoded before it is split",
       "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
       "--outer\r\nContent-Type: multipart/alternative; boundary=in\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "--i=\r\nn\r\nContent-Type: text/plain\r\n\r\ninner =3D text\r\n--in--\r\n--outer--\r\n",
       "inner = text",
       {}},
      {"unknown charset leaves the bytes, which are then mended",
       "Content-Type: text/plain; charset=x-no-such\r\n\r\ncaf\xe9",
       "caf\uFFFD",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = mustParse(c.raw);
    EXPECT_EQ(p.BodyText, c.body);
    EXPECT_EQ(p.AttachmentNames, c.attachments);
    // The flag has to agree with the list in each row, so a part that adds no entry must not set
    // it.
    EXPECT_EQ(p.HasAttachments, !c.attachments.empty());
  }
}

// Shapes of real mail: parts with no body at all (the header runs up to
// the next delimiter), plain parts of white space beside the HTML, and a
// type without a subtype. Each is read with LF and with CR LF line ends.
TEST(BodyTest, EmptyAndBlankPartsKeepTheWalkGoing) {
  struct Case {
    std::string_view name, raw, body;
    Strings attachments;
  };
  // In several rows the blank line that ends a part's header is also the line break in front of
  // the next delimiter. The reader must not take that delimiter for body text, or the parts after
  // it would be lost. A plain part of white space counts as empty and leaves the choice open for a
  // later part or the HTML. The message/external-body part adds no attachment, while "empty.txt"
  // does although it has no content.
  const Case cases[] = {
      {"empty plain part before the html and an attachment",
       "Content-Type: multipart/mixed; boundary=\"BB\"\n\n"
       "--BB\nContent-Type: text/plain\n\n"
       "--BB\nContent-Type: text/html\n\n<p>html text</p>\n"
       "--BB\nContent-Type: application/pdf; name=\"a.pdf\"\n\nJVBE\n--BB--\n",
       "html text",
       {"a.pdf"}},
      {"image-only message: empty plain alternative, html, inline image",
       "Content-Type: multipart/related; boundary=rel\n\n"
       "--rel\nContent-Type: multipart/alternative; boundary=alt\n\n"
       "--alt\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
       "--alt\nContent-Type: text/html; charset=utf-8\n\n<img src=\"cid:1\"><p>see the photo</p>\n--alt--\n"
       "--rel\nContent-Type: image/jpeg; name=\"photo.jpg\"\nContent-Transfer-Encoding: base64\n\n/9j/\n"
       "--rel--\n",
       "see the photo",
       {"photo.jpg"}},
      {"empty attachment before a real one",
       "Content-Type: multipart/mixed; boundary=b\n\n"
       "--b\nContent-Type: text/plain\n\nannouncement\n"
       "--b\nContent-Type: message/external-body; access-type=URL\n\n"
       "--b\nContent-Type: text/plain; name=\"empty.txt\"\nContent-Disposition: attachment\n\n"
       "--b\nContent-Disposition: attachment; filename=\"agenda.pdf\"\n\nJVBE\n--b--\n",
       "announcement",
       {"empty.txt", "agenda.pdf"}},
      {"first plain part decodes to nothing, the second holds text",
       "Content-Type: multipart/mixed; boundary=b\n\n"
       "--b\nContent-Type: text/plain\n\n"
       "--b\nContent-Type: text/plain\n\nsecond\n--b--\n",
       "second",
       {}},
      {"a part with neither header nor body",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--b\nContent-Type: text/plain\n\nafter\n--b--\n",
       "after",
       {}},
      {"blank plain part hides no html",
       "Content-Type: multipart/alternative; boundary=b\n\n"
       "--b\nContent-Type: text/plain; charset=utf-8\n\n\n\n"
       "--b\nContent-Type: text/html; charset=utf-8\n\n<div>Hello <b>there</b></div>\n--b--\n",
       "Hello there",
       {}},
      {"blank plain part does not block a later plain part",
       "Content-Type: multipart/mixed; boundary=b\n\n"
       "--b\nContent-Type: text/plain\n\n \t\n\n"
       "--b\nContent-Type: text/plain\n\nreal text\n--b--\n",
       "real text",
       {}},
      {"empty last part before the closing delimiter",
       "Content-Type: multipart/mixed; boundary=b\n\n"
       "--b\nContent-Type: text/plain\n\nbody\n"
       "--b\nContent-Type: image/gif; name=\"dot.gif\"\n\n--b--\n",
       "body",
       {"dot.gif"}},
      {"type without a subtype is plain text", "Content-Type: text\n\njust text\n", "just text", {}},
      {"type without a subtype keeps its charset",
       "Content-Type: text; charset=windows-1251\nContent-Transfer-Encoding: base64\n\nz/Do4uXyLCDs6PAh\n",
       "Привет, мир!",
       {}},
      {"sub-part without a subtype",
       "Content-Type: multipart/alternative; boundary=b\n\n"
       "--b\nContent-Type: text\n\nbare type\n"
       "--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n",
       "bare type",
       {}},
  };
  for (const Case& c : cases) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (crlf ? " (CR LF)" : " (LF)"));
      std::string raw(c.raw);
      if (crlf) {
        std::string converted;
        // The table uses bare LF throughout, so one CR before each LF gives input with CR LF line
        // ends only.
        for (char ch : raw) {
          if (ch == '\n') converted.push_back('\r');
          converted.push_back(ch);
        }
        raw = converted;
      }
      Parsed p = mustParse(raw);
      EXPECT_EQ(p.BodyText, c.body);
      EXPECT_EQ(p.AttachmentNames, c.attachments);
      EXPECT_EQ(p.HasAttachments, !c.attachments.empty());
    }
  }
}

// A message whose text and attachment sit `levels` multipart levels below
// the top. With `shared`, every level uses the same boundary.
std::string nested(int levels, bool shared = false) {
  // The multipart with the boundary "last" comes on top of the levels asked for, so nested(7)
  // holds eight multiparts and nested(8) nine. With levels = 2, b0 wraps b1, which wraps "last",
  // and the tail closes b1 and then b0.
  std::string head = "Subject: deep\r\n";
  std::string tail;
  for (int k = 0; k < levels; ++k) {
    std::string b = shared ? "b" : "b" + std::to_string(k);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    // Each new closing delimiter goes in front of the earlier ones, because the innermost level
    // has to close first.
    tail = "\r\n--" + b + "--\r\n" + tail;
  }
  return head +
         "Content-Type: multipart/mixed; boundary=last\r\n\r\n"
         "--last\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n"
         "--last\r\nContent-Disposition: attachment; filename=deep.bin\r\n\r\nx\r\n--last--" +
         tail;
}

TEST(BodyTest, WalksEightLevelsAndIgnoresTheNinth) {
  // The leaf parts sit one level below the innermost multipart.
  Parsed eight = mustParse(nested(7));
  EXPECT_EQ(eight.BodyText, "deep text");
  EXPECT_EQ(eight.AttachmentNames, Strings{"deep.bin"});
  // With b0 to b7 around it, "last" is the ninth multipart. It is passed over without an error:
  // Parse succeeds, but text and attachment are missing.
  Parsed nine = mustParse(nested(8));
  EXPECT_EQ(nine.BodyText, "");
  EXPECT_TRUE(nine.AttachmentNames.empty());
  EXPECT_FALSE(nine.HasAttachments);
}

TEST(BodyTest, TenThousandLevelsAreCheap) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one boundary" : "a boundary per level");
    // With a boundary per level the text lies inside 10,001 multiparts, far past the limit of
    // eight, so the body is empty while the subject is still read.
    Parsed p = mustParse(nested(10000, shared));
    EXPECT_EQ(p.Subject, "deep");
    // With one boundary the delimiters of the inner levels all belong to
    // the top: its parts are 10,000 multiparts with no body and, last, the
    // one with its own boundary, so the text sits two levels down.
    EXPECT_EQ(p.BodyText, shared ? "deep text" : "");
  }
}

TEST(BodyTest, TextIsCappedAtTwoMebibytes) {
  // ASCII bytes in front of a run of one character move the character
  // boundaries against the cap; a character that the cap splits is dropped
  // whole, so the text keeps up to the last boundary at or below the cap.
  struct Case {
    size_t ascii;
    std::string_view ch;
  };
  // Characters of two, three and four bytes, each with every shift below its own length, so the
  // cap falls on each possible place within a character.
  const Case cases[] = {{0, "é"}, {1, "é"}, {0, "€"}, {1, "€"}, {2, "€"},
                        {0, "😀"}, {1, "😀"}, {2, "😀"}, {3, "😀"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ascii) + " + " + std::string(c.ch));
    // The loop runs until the text is at least 8 bytes past the cap, more than the longest
    // character here, so the cut falls inside the run of characters.
    std::string text(c.ascii, 'x');
    while (text.size() < kTextCap + 8) text += c.ch;
    // The integer division drops the split character. For a cap of 2,097,152 bytes and the
    // three-byte "€", no ASCII byte in front gives 699,050 characters or 2,097,150 bytes, one
    // gives 2,097,151, and two let the run end exactly on the cap.
    const size_t want = c.ascii + (kTextCap - c.ascii) / c.ch.size() * c.ch.size();
    // The cap counts decoded bytes, while the encoded input is more than a third longer. The
    // encoding name comes in capitals with spaces around it and has to be recognised all the same.
    std::string got = readText(base64(text), " BASE64 ", "utf-8");
    // A wrong length ends the test here, before a comparison of contents that could print two
    // texts of megabytes.
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got, text.substr(0, want));
  }

  // The same cap through the whole of Parse, with 100 million bytes and no transfer encoding. Each
  // character is one byte, so the text fills the cap exactly.
  std::string raw = "Content-Type: text/plain\r\n\r\n" + std::string(100 * 1000 * 1000, 'a');
  Parsed p = mustParse(raw);
  EXPECT_EQ(p.BodyText.size(), kTextCap);
}

TEST(BodyTest, DamagedBodiesKeepWhatWasRead) {
  struct Case {
    std::string_view name, raw, body_prefix;
    Strings attachments;
  };
  // The last row needs the sv suffix because its charset holds a NUL: built from a plain pointer,
  // the view would end there and lose the body. Parts that the end of the message cuts off still
  // give their text or their attachment name.
  const Case cases[] = {
      {"truncated base64",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8sIHdvcmxkIQ",
       "Hello, world",
       {}},
      {"base64 with garbage", "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8s*&^%$", "Hello,", {}},
      {"truncated quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n\r\nabc=4", "abc", {}},
      {"closing delimiter never comes",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nfirst\r\n"
       "--b\r\nContent-Disposition: attachment; filename=cut.zip\r\n\r\nUEsDBAo",
       "first",
       {"cut.zip"}},
      {"text part cut by the end of the message",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nall of it\r\n",
       "all of it",
       {}},
      // A line without a colon begins the part's body, and the walk goes on
      // (Python's email reads the parts alike).
      {"sub-part line without a colon",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nkept\r\n"
       "--b\r\nnot a header\r\n\r\nx\r\n--b\r\nContent-Disposition: attachment; filename=a\r\n\r\n\r\n--b--",
       "kept",
       {"a"}},
      {"invalid UTF-8 and NUL in headers",
       "From: J\xff\xfe <a@x.com>\r\nSubject: =?utf-8?q?=FF=FE?= \xc3\r\n"
       "Content-Type: text/plain; charset=\"utf\0-8\"\r\n\r\nbody"sv,
       "body",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mustParse also expects Parse to succeed, so in these rows damage is no reason to refuse the
    // message.
    Parsed p = mustParse(c.raw);
    // Compares only as much as the row names and leaves open what becomes of a cut end. The
    // truncated base64 ends in an unpadded "IQ", which stands for "!", and the row passes with or
    // without that character.
    EXPECT_EQ(p.BodyText.substr(0, c.body_prefix.size()), c.body_prefix);
    EXPECT_EQ(p.AttachmentNames, c.attachments);
  }
}

}  // namespace
}  // namespace zc::mail
