#include "mail/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "util/time.h"

namespace zc::mail {
namespace {

std::string formatDate(std::string_view value) {
  util::Time t;
  if (!parseDate(value, &t)) return "(none)";
  return util::FormatRFC3339(t);
}

// Sets the process's local zone for one test and restores it after.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(DateTest, FormsYearsAndNumericZones) {
  LocalZone zone("UTC");
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"01 Jul 2003 10:52 -0700", "2003-07-01T10:52:00-07:00"},
      {"Fri, 21 Nov 1997 09:55:06 +0000", "1997-11-21T09:55:06Z"},
      {"Fri, 21 Nov 1997 09:55:06 -0000", "1997-11-21T09:55:06Z"},
      {"21 Nov 99 09:55:06 +0000", "1999-11-21T09:55:06Z"},
      {"21 Nov 05 09:55:06 +0000", "2005-11-21T09:55:06Z"},
      {"21 Nov 69 09:55:06 +0000", "1969-11-21T09:55:06Z"},
      {"21 Nov 68 09:55:06 +0000", "2068-11-21T09:55:06Z"},
      {"thu, 13 feb 1969 23:32:54 -0330 (Newfoundland (NST) Time)", "1969-02-13T23:32:54-03:30"},
      {"  Mon,  3  Jan  2011  7:05:09  +0545  ", "2011-01-03T07:05:09+05:45"},
      {"Mon, 3 Jan 2011 07:05:09.123 +0100", "2011-01-03T07:05:09+01:00"},
      {"Tue, 1 Jul 2003\r\n 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"29 Feb 2004 00:00 +0000", "2004-02-29T00:00:00Z"},
      // Not dates.
      {"Tue, 1 Jul 2003\r 10:52:37 +0200", "(none)"},
      // Near-misses whose instant is plain (Python's email reads them alike).
      {"Tue 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"Tuesday, 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"1 July 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"Thursday, 2 September 2021 14:05:00 -0700", "2021-09-02T14:05:00-07:00"},
      {"Mon, 3 Jun 2019 10:00:00 (EDT) -0400", "2019-06-03T10:00:00-04:00"},
      // Damaged forms read for what is plain in them; a zone that is missing
      // or not understood is offset zero with the clock kept, and text after
      // the zone is not looked at (Python's email reads them alike).
      {"Tue, 029 Apr 2003 10:00:00 +0000", "2003-04-29T10:00:00Z"},
      {"Mon, 3 Jun 2019 10:00:00 -600", "2019-06-03T10:00:00-06:00"},
      {"1 Jul 2003 10:52:37 +200", "2003-07-01T10:52:37+02:00"},
      {"Tue, 29 Apr 2003 10:00:00 0500", "2003-04-29T10:00:00+05:00"},
      {"Mon, 3 Jun 2019 10:00:00 H0500", "2019-06-03T10:00:00Z"},
      {"Tue, 1 Jul 2003 10:52:37", "2003-07-01T10:52:37Z"},
      {"1 Jul 2003 10:52:37 +0200 trailing", "2003-07-01T10:52:37+02:00"},
      {"Tue, 29 Apr 2003 10:00:00 -0600 foo bar", "2003-04-29T10:00:00-06:00"},
      {"Tue 1 Jul 2003 10:52:37 +0200 (unclosed", "2003-07-01T10:52:37+02:00"},
      {"Thursday, April 09, 2003 9:00 AM", "2003-04-09T09:00:00Z"},
      // A twelve-hour clock after noon (Python's reader drops the "PM"; the
      // expected values are the clock's own reading).
      {"Thursday, April 09, 2003 9:00 PM", "2003-04-09T21:00:00Z"},
      {"April 9, 2003 12:30 AM", "2003-04-09T00:30:00Z"},
      {"April 9, 2003 12:30 PM -0500", "2003-04-09T12:30:00-05:00"},
      // Not dates.
      {"Tues, 1 Jul 2003 10:52:37 +0200", "(none)"},
      {"1 Jul 203 10:52:37 +0200", "(none)"},
      {"Tue, 1 Jul 2003 10:52:37 +2500", "(none)"},
      {"Tue, 1234 Jul 2003 10:52:37 +0000", "(none)"},
      {"29 Feb 2003 00:00 +0000", "(none)"},
      {"1 Jul 2003 24:00 +0000", "(none)"},
      {"1 Jul 2003 10:60 +0000", "(none)"},
      {"2003-07-01T10:52:37Z", "(none)"},
      {"", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatDate(c.in), c.want);
  }
}

// RFC 5322's obsolete zone names mean their offsets wherever the message is
// read (the expected values are Python's email.utils.parsedate_to_datetime).
TEST(DateTest, ObsoleteZoneNamesHaveFixedOffsets) {
  for (const char* tz : {"UTC", "America/New_York", "Europe/Berlin"}) {
    LocalZone zone(tz);
    struct Case {
      std::string_view in, want;
    };
    const Case cases[] = {
        {"Wed, 15 Jul 2020 10:00:00 EDT", "2020-07-15T10:00:00-04:00"},
        {"Wed, 15 Jan 2020 10:00:00 EST", "2020-01-15T10:00:00-05:00"},
        {"Wed, 15 Jan 2020 10:00:00 CST", "2020-01-15T10:00:00-06:00"},
        {"Wed, 15 Jul 2020 10:00:00 cdt", "2020-07-15T10:00:00-05:00"},
        {"Wed, 15 Jul 2020 10:00:00 MST", "2020-07-15T10:00:00-07:00"},
        {"Wed, 15 Jul 2020 10:00:00 MDT", "2020-07-15T10:00:00-06:00"},
        {"Wed, 15 Jan 2020 10:00:00 PST", "2020-01-15T10:00:00-08:00"},
        {"Wed, 15 Jul 2020 10:00:00 PDT (Pacific)", "2020-07-15T10:00:00-07:00"},
        {"Wed, 15 Jul 2020 10:00:00 Z", "2020-07-15T10:00:00Z"},
        {"Wed, 15 Jul 2020 10:00:00 A", "2020-07-15T10:00:00Z"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tz) + ": " + std::string(c.in));
      EXPECT_EQ(formatDate(c.in), c.want);
    }
  }
}

TEST(DateTest, AbbreviationsTakeTheLocalZonesOffsetKeepingTheClockReading) {
  LocalZone zone("Europe/Berlin");
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Wed, 15 Jan 2020 10:00:00 CET", "2020-01-15T10:00:00+01:00"},
      {"Wed, 15 Jul 2020 10:00:00 CEST", "2020-07-15T10:00:00+02:00"},
      // A winter name on a summer date still means the winter offset.
      {"Wed, 15 Jul 2020 10:00:00 CET", "2020-07-15T10:00:00+01:00"},
      // Names the local zone never uses, and the universal ones: offset zero.
      {"Wed, 15 Jul 2020 10:00:00 BST", "2020-07-15T10:00:00Z"},
      {"Wed, 15 Jul 2020 10:00:00 GMT", "2020-07-15T10:00:00Z"},
      {"Wed, 15 Jul 2020 10:00:00 UT", "2020-07-15T10:00:00Z"},
      {"Wed, 15 Jul 2020 10:00:00 UTC (Coordinated)", "2020-07-15T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatDate(c.in), c.want);
  }
}

TEST(DateTest, AbbreviationUnknownToAnotherLocalZoneIsOffsetZero) {
  LocalZone zone("UTC");
  EXPECT_EQ(formatDate("Wed, 15 Jan 2020 10:00:00 CET"), "2020-01-15T10:00:00Z");
}

TEST(DateTest, DeeplyNestedCommentDoesNotRecurse) {
  std::string v = "1 Jul 2003 10:52:37 +0200 " + std::string(200000, '(') + std::string(200000, ')');
  EXPECT_EQ(formatDate(v), "2003-07-01T10:52:37+02:00");
}

}  // namespace
}  // namespace zc::mail
