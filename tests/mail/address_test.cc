/*
 * Checks the two readers of address headers. parseAddressList is strict: it gives names and
 * addresses for a value that is a list as a whole, and nothing otherwise. parseAddrs gives bare
 * addresses in lower case and, where the value is no proper list, scans it for whatever looks like
 * an address, so a damaged header can still yield some.
 */
#include "mail/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/fields.h"

namespace zc::mail {
namespace {

using Strings = std::vector<std::string>;

TEST(AddressTest, ParsesAddressLists) {
  struct Case {
    std::string in;
    Strings want;
  };
  // Groups are flattened, comments dropped and repeats kept. The quotes around a local part go,
  // while the brackets of a domain literal stay.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"Alice@Example.COM", {"alice@example.com"}},
      {"Alice Smith <Alice@Example.COM>", {"alice@example.com"}},
      {R"("Doe, John" <jd@x.com>, Bob <BOB@x.org>)", {"jd@x.com", "bob@x.org"}},
      {"jd@x.com (John (the) Doe), <bare@x.com>", {"jd@x.com", "bare@x.com"}},
      {"(only a comment)", {}},
      {"undisclosed-recipients:;", {}},
      {"team: a@x.com, B <b@y.com>;, c@z.com", {"a@x.com", "b@y.com", "c@z.com"}},
      {"a@x.com,, ,b@y.com,", {"a@x.com", "b@y.com"}},
      {"a@x.com, A@X.com", {"a@x.com", "a@x.com"}},
      {"=?utf-8?q?J=C3=B6rg?= <JOERG@x.de>", {"joerg@x.de"}},
      {"Jörg Müller <JÖRG@Bücher.DE>", {"jörg@bücher.de"}},
      {R"("john doe"@x.com)", {"john doe@x.com"}},
      {"user@[192.168.0.1]", {"user@[192.168.0.1]"}},
      {"John Q. Public <jqp@x.com>", {"jqp@x.com"}},
      // Not address lists as a whole: the scan takes over.
      {R"("Unbalanced <A@X.com>, b@y.com)", {"a@x.com", "b@y.com"}},
      {"John Smith john@x.com.", {"john@x.com"}},
      {"a@x.com b@y.com", {"a@x.com", "b@y.com"}},
      {"<..Dots@x.com..>, broken <", {"dots@x.com"}},
      {"J\xff <a@x.com>", {"a@x.com"}},
      {"no address here", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseAddrs(c.in), c.want);
  }
}

TEST(AddressTest, KeepsDisplayNames) {
  // The comment inside Ann's name goes and the spaces around it fold into one. White space between
  // two encoded words is dropped, so the space in "Jörg M" comes from the underscore.
  auto list = parseAddressList(
      R"("Doe, John" <jd@x.com>, Ann  (middle) Lee <ann@x.com>, x@y.z, =?utf-8?q?J=C3=B6rg?= =?utf-8?q?_M?= <j@x>)");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Name, "Doe, John");
  EXPECT_EQ((*list)[1].Name, "Ann Lee");
  EXPECT_EQ((*list)[2].Name, "");
  EXPECT_EQ((*list)[3].Name, "Jörg M");
  EXPECT_EQ((*list)[3].Address, "j@x");
}

TEST(AddressTest, RejectsWhatIsNotAWholeList) {
  const std::string_view bad[] = {
      R"("unterminated <a@x.com>)",
      "a@x.com (open comment",
      "<a@x.com",
      "name only",
      "a@x.com; b@y.com",
      "g1: g2: a@x.com;;",
      "a@@x.com",
      ".a@x.com",
      "a..b@x.com",
      "J\xff <a@x.com>",
      "a\x01@x.com",
  };
  for (std::string_view v : bad) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(parseAddressList(v).has_value());
  }
}

TEST(AddressTest, DeepCommentsAndLongListsStayFlat) {
  // Nesting is counted, not recursed: neither of these may exhaust the stack.
  std::string deep = std::string(300000, '(') + std::string(300000, ')') + " a@x.com";
  EXPECT_EQ(parseAddrs(deep), Strings{"a@x.com"});
  // The comment is never closed, so this is no list and the scan has to find the address.
  std::string open = std::string(300000, '(') + " b@x.com";
  EXPECT_EQ(parseAddrs(open), Strings{"b@x.com"});

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "u" + std::to_string(i) + "@x.com, ";
  // The text ends in a comma, which must not add an empty entry.
  auto got = parseAddrs(many);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.back(), "u99999@x.com");
}

}  // namespace
}  // namespace zc::mail
