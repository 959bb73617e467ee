/*
 * Checks two steps in taking a MIME message apart: reading a Content-Type or Content-Disposition
 * value into a type and its parameters, and cutting a multipart body at its boundary lines. The
 * first returns a status beside the values, so that a damaged list can still give what was
 * readable. The second hands each part to a callback, which decides whether to go on.
 */
#include "mail/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zc::mail {
namespace {

TEST(MediaTypeTest, TypesAndParameters) {
  // An empty expected string stands both for a parameter that is absent and for one given as
  // empty, such as name=""; the checks do not tell them apart.
  struct Case {
    std::string_view in;
    MediaParse status;
    std::string type, charset, boundary, name, filename;
  };
  // Numbered pieces are joined by number, not by place: filename*1=b.txt before filename*0=a gives
  // "ab.txt", and with 0 and 2 alone the gap ends the value at "a". Pieces whose name ends in a
  // star are percent-decoded in the charset that piece 0 names, so utf-8''%C3%A9t%C3%A9 and a
  // plain .txt give "été.txt". A readable extended value wins over a plain one.
  const Case cases[] = {
      {"text/plain; charset=UTF-8", MediaParse::kOk, "text/plain", "UTF-8", "", "", ""},
      {" Text/HTML ;\tCHARSET = \"iso-8859-1\" ", MediaParse::kOk, "text/html", "iso-8859-1", "", "", ""},
      {"multipart/mixed;\r\n boundary=\"----=_Part_1; x\"", MediaParse::kOk, "multipart/mixed", "",
       "----=_Part_1; x", "", ""},
      {"text/plain;", MediaParse::kOk, "text/plain", "", "", "", ""},
      {"attachment", MediaParse::kOk, "attachment", "", "", "", ""},
      {"image/png; name=\"\"", MediaParse::kOk, "image/png", "", "", "", ""},
      {"attachment; filename=\"C:\\dir\\a.txt\"", MediaParse::kOk, "attachment", "", "", "",
       "C:\\dir\\a.txt"},
      {"attachment; filename=\"say \\\"hi\\\".txt\"", MediaParse::kOk, "attachment", "", "", "",
       "say \"hi\".txt"},
      // RFC 2231: extended, continued, and both.
      {"attachment; filename*=UTF-8''J%C3%B6rg%20M.pdf", MediaParse::kOk, "attachment", "", "", "",
       "Jörg M.pdf"},
      {"attachment; filename*=us-ascii'en'a%2Fb.txt", MediaParse::kOk, "attachment", "", "", "", "a/b.txt"},
      {"attachment; filename*0=\"long \"; filename*1=name.txt", MediaParse::kOk, "attachment", "", "", "",
       "long name.txt"},
      {"attachment; filename*1=b.txt; filename*0=a", MediaParse::kOk, "attachment", "", "", "", "ab.txt"},
      {"attachment; filename*0*=utf-8''%C3%A9t%C3%A9; filename*1=.txt", MediaParse::kOk, "attachment", "", "",
       "", "été.txt"},
      {"attachment; filename*0=a; filename*2=c", MediaParse::kOk, "attachment", "", "", "", "a"},
      // Extended and continued values in another charset are decoded in it
      // (expected values: Python's email with its default policy).
      {"attachment; filename*=iso-8859-1''%E9.txt; filename=plain.txt", MediaParse::kOk, "attachment", "", "",
       "", "\u00e9.txt"},
      {"attachment; filename*0*=iso-8859-1''Caf%E9; filename*1*=%20menu.pdf; filename=\"Cafe menu.pdf\"",
       MediaParse::kOk, "attachment", "", "", "", "Caf\u00e9 menu.pdf"},
      {"attachment; filename*0*=windows-1251''%CF%F0; filename*1=.txt", MediaParse::kOk, "attachment", "", "",
       "", "\u041f\u0440.txt"},
      // A charset the standard does not know, or a broken escape: the plain one.
      {"attachment; filename*0*=x-unknown''Caf%E9; filename*1*=%20menu.pdf; filename=\"Cafe menu.pdf\"",
       MediaParse::kOk, "attachment", "", "", "", "Cafe menu.pdf"},
      {"attachment; filename*=UTF-8''bad%zz; filename=plain.txt", MediaParse::kOk, "attachment", "", "", "",
       "plain.txt"},
      {"application/pdf; name=\"x.pdf\"; name=\"x.pdf\"", MediaParse::kOk, "application/pdf", "", "", "x.pdf",
       ""},
      // A parameter given twice: the first value wins and the type stays
      // (Python's email reads them alike).
      {"multipart/mixed; boundary=\"A\"; boundary=\"B\"", MediaParse::kOk, "multipart/mixed", "", "A", "",
       ""},
      {"text/html; charset=utf-8; charset=iso-8859-1", MediaParse::kOk, "text/html", "utf-8", "", "", ""},
      {"attachment; filename=a.txt; filename=b.txt", MediaParse::kOk, "attachment", "", "", "", "a.txt"},
      // A broken parameter list keeps the type and the parameters that can
      // be read (as Python's email reads them).
      {"multipart/mixed; boundary=\"M\"; charset=", MediaParse::kBadParams, "multipart/mixed", "", "M", "",
       ""},
      {"multipart/mixed;; boundary=\"M\"", MediaParse::kBadParams, "multipart/mixed", "", "M", "", ""},
      {"multipart/mixed; boundary=\"M\" charset=utf-8", MediaParse::kBadParams, "multipart/mixed", "utf-8",
       "M", "", ""},
      {"multipart/mixed; boundary=----=_Part_1_2.3", MediaParse::kBadParams, "multipart/mixed", "",
       "----=_Part_1_2.3", "", ""},
      {"multipart/mixed boundary=\"M\"", MediaParse::kBadParams, "multipart/mixed", "", "M", "", ""},
      {"attachment; filename=J\u00f6rg.pdf", MediaParse::kBadParams, "attachment", "", "", "",
       "J\u00f6rg.pdf"},
      {"text/plain; charset", MediaParse::kBadParams, "text/plain", "", "", "", ""},
      {"text/plain; charset=\"utf-8", MediaParse::kBadParams, "text/plain", "", "", "", ""},
      {"text/plain; ; charset=utf-8", MediaParse::kBadParams, "text/plain", "utf-8", "", "", ""},
      {"text/plain; charset=utf-8 format=flowed", MediaParse::kBadParams, "text/plain", "utf-8", "", "", ""},
      // Nothing readable.
      {"", MediaParse::kBad, "", "", "", "", ""},
      {"text/", MediaParse::kBad, "", "", "", "", ""},
      {"text/plain\"x", MediaParse::kBad, "", "", "", "", ""},
      {"/plain", MediaParse::kBad, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A new object for each row, so that no value of an earlier row can meet an expectation. After
    // kBad all five fields must be empty; after kBadParams those that could be read must be there.
    MediaType mt;
    EXPECT_EQ(parseMediaType(c.in, &mt), c.status);
    EXPECT_EQ(mt.Type, c.type);
    EXPECT_EQ(mt.Charset, c.charset);
    EXPECT_EQ(mt.Boundary, c.boundary);
    EXPECT_EQ(mt.Name, c.name);
    EXPECT_EQ(mt.Filename, c.filename);
  }
}

// Runs the splitter to its end, since the callback returns true each time, and copies each view so
// that the result does not depend on the life of body. An empty result means that no part was
// handed out, while a part without content shows as one empty string.
std::vector<std::string> parts(std::string_view body, std::string_view boundary = "b") {
  std::vector<std::string> out;
  readMultipart(body, boundary, [&](std::string_view p) {
    out.emplace_back(p);
    return true;
  });
  return out;
}

using Strings = std::vector<std::string>;

TEST(MultipartTest, SplitsAtDelimiterLines) {
  struct Case {
    std::string_view name, body;
    Strings want;
  };
  // The line break before a delimiter belongs to the delimiter, so "one\r\n--b" gives "one", while
  // a part without header fields keeps the empty line it starts with, as in "\r\ntwo". In
  // "--b\r\n--b" a single break ends the first line and precedes the second, which leaves an empty
  // part between them. What follows the boundary decides the rest: "--bb" is body text, "--b junk"
  // ends the body, and trailing blanks or tabs are allowed.
  const Case cases[] = {
      {"crlf with preamble and epilogue",
       "preamble\r\n--b\r\nA: 1\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\nepilogue\r\n--b\r\n\r\nx",
       {"A: 1\r\n\r\none", "\r\ntwo"}},
      {"bare line feeds", "--b\n\none\n--b\n\ntwo\n--b--\n", {"\none", "\ntwo"}},
      {"padding after delimiters",
       "--b \t\r\n\r\none\r\n--b\t\r\n\r\ntwo\r\n--b-- \r\n",
       {"\r\none", "\r\ntwo"}},
      {"longer look-alikes are body text", "--b\r\n\r\n--bb\r\nx --b\r\n--b--", {"\r\n--bb\r\nx --b"}},
      {"empty part", "--b\r\n--b\r\n\r\nx\r\n--b--", {"", "\r\nx"}},
      {"closing delimiter never comes",
       "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\nand more",
       {"\r\none", "\r\ntwo\r\nand more"}},
      {"malformed delimiter line ends the body",
       "--b\r\n\r\none\r\n--b junk\r\n\r\ntwo\r\n--b--",
       {"\r\none"}},
      {"delimiter at the very end", "--b\r\n\r\none\r\n--b", {"\r\none"}},
      {"no delimiter at all", "just text\r\n--c\r\n", {}},
      {"closing delimiter in the preamble", "--b--\r\n--b\r\n\r\nx", {}},
      {"delimiter not at a line start", "x--b\r\n\r\nno\r\n--b\r\n\r\nyes\r\n--b--", {"\r\nyes"}},
  };
  // An unclosed last part runs to the end of the body, but a "--b" that is itself the last text
  // ends the part before it and opens none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parts(c.body), c.want);
  }
}

TEST(MultipartTest, StopsWhenTheCallerSaysSo) {
  // The body holds two complete parts, so a splitter that ignored the false would count 2.
  int calls = 0;
  readMultipart("--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b--", "b", [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zc::mail
