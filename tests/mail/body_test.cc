#include "mail/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/parse.h"

namespace zc::mail {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_view_literals;

Parsed mustParse(std::string_view raw) {
  auto p = Parse(raw);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : Parsed{};
}

std::string base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    if ((i / 3) % 19 == 18) out += "\r\n";
  }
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
    Strings attachments;
  };
  const Case cases[] = {
      {"no content type passes bytes unchanged", "Subject: x\r\n\r\n  caf\xe9 ok \r\n", "caf\xe9 ok", {}},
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
       {"résumé.pdf", "Jörg.pdf", "from-type.pdf"}},
      {"multipart without a boundary adds nothing",
       "Content-Type: multipart/mixed\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhidden\r\n--b--\r\n",
       "",
       {}},
      {"a broken parameter list reads as plain text",
       "Content-Type: multipart/mixed; boundary=b; junk\r\n\r\n--b\r\n\r\nx\r\n--b--",
       "--b\r\n\r\nx\r\n--b--",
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
      {"unknown charset leaves the bytes",
       "Content-Type: text/plain; charset=x-no-such\r\n\r\ncaf\xe9",
       "caf\xe9",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = mustParse(c.raw);
    EXPECT_EQ(p.BodyText, c.body);
    EXPECT_EQ(p.AttachmentNames, c.attachments);
    EXPECT_EQ(p.HasAttachments, !c.attachments.empty());
  }
}

// A message whose text and attachment sit `levels` multipart levels below
// the top. With `shared`, every level uses the same boundary.
std::string nested(int levels, bool shared = false) {
  std::string head = "Subject: deep\r\n";
  std::string tail;
  for (int k = 0; k < levels; ++k) {
    std::string b = shared ? "b" : "b" + std::to_string(k);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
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
  Parsed nine = mustParse(nested(8));
  EXPECT_EQ(nine.BodyText, "");
  EXPECT_TRUE(nine.AttachmentNames.empty());
  EXPECT_FALSE(nine.HasAttachments);
}

TEST(BodyTest, TenThousandLevelsAreCheap) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one boundary" : "a boundary per level");
    Parsed p = mustParse(nested(10000, shared));
    EXPECT_EQ(p.Subject, "deep");
    EXPECT_EQ(p.BodyText, "");
  }
}

TEST(BodyTest, TextIsCappedAtTwoMebibytes) {
  // The cut may split a character: 'x' puts every "é" at an odd offset.
  std::string text = "x";
  while (text.size() < 3 * kTextCap) text += "é";
  std::string got = readText(base64(text), " BASE64 ", "utf-8");
  ASSERT_EQ(got.size(), kTextCap);
  EXPECT_EQ(got, text.substr(0, kTextCap));

  std::string raw = "Content-Type: text/plain\r\n\r\n" + std::string(100 * 1000 * 1000, 'a');
  Parsed p = mustParse(raw);
  EXPECT_EQ(p.BodyText.size(), kTextCap);
}

TEST(BodyTest, DamagedBodiesKeepWhatWasRead) {
  struct Case {
    std::string_view name, raw, body_prefix;
    Strings attachments;
  };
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
      {"sub-part header without a colon stops the walk",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nkept\r\n"
       "--b\r\nnot a header\r\n\r\nx\r\n--b\r\nContent-Disposition: attachment; filename=a\r\n\r\n\r\n--b--",
       "kept",
       {}},
      {"invalid UTF-8 and NUL in headers",
       "From: J\xff\xfe <a@x.com>\r\nSubject: =?utf-8?q?=FF=FE?= \xc3\r\n"
       "Content-Type: text/plain; charset=\"utf\0-8\"\r\n\r\nbody"sv,
       "body",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = mustParse(c.raw);
    EXPECT_EQ(p.BodyText.substr(0, c.body_prefix.size()), c.body_prefix);
    EXPECT_EQ(p.AttachmentNames, c.attachments);
  }
}

}  // namespace
}  // namespace zc::mail
