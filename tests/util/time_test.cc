/*
 * Checks RFC 3339 formatting, month lengths and the lookup of local zone abbreviations. The zone
 * tests run under a fixture that switches the process-wide TZ to New York and puts it back
 * afterwards, so later tests see the original zone.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zc::util {
namespace {

TEST(FormatRFC3339Test, WallClockWithOffset) {
  struct Case {
    Time t;
    std::string_view want;
  };
  // Rows shift the instant opposite to their offset, keeping one wall clock: base - 3600 is
  // 08:12:44 UTC, and +01:00 brings it back to 09:12:44.
  const int64_t base = UnixFromCivil(2025, 3, 13, 9, 12, 44);  // as if UTC
  const Case cases[] = {
      {Time{base, 0, true}, "2025-03-13T09:12:44Z"},
      {Time{base - 3600, 3600, true}, "2025-03-13T09:12:44+01:00"},
      {Time{base + 7 * 3600, -7 * 3600, true}, "2025-03-13T09:12:44-07:00"},
      {Time{base - 19800, 19800, true}, "2025-03-13T09:12:44+05:30"},
      {Time{UnixFromCivil(1969, 12, 31, 23, 59, 59), 0, true}, "1969-12-31T23:59:59Z"},
      {Time{UnixFromCivil(2000, 2, 29, 0, 0, 0), 0, true}, "2000-02-29T00:00:00Z"},
      {Time{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
  }
}

TEST(DaysInMonthTest, LeapYears) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  // Century years are leap only when divisible by 400, so 1900 has 28 days and 2000 has 29.
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2025, 4), 30);
}

class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      // An unset TZ differs from an empty one, hence had_tz_.
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalZoneTest, AbbreviationsOfTheLocalZone) {
  int32_t off = 0;
  const int64_t winter = UnixFromCivil(2025, 1, 15, 12, 0, 0);
  const int64_t summer = UnixFromCivil(2025, 7, 15, 12, 0, 0);
  ASSERT_TRUE(LocalZoneOffset("EST", winter, &off));
  EXPECT_EQ(off, -5 * 3600);
  ASSERT_TRUE(LocalZoneOffset("EDT", summer, &off));
  EXPECT_EQ(off, -4 * 3600);
  // A summer-time name on a winter date still names that offset.
  ASSERT_TRUE(LocalZoneOffset("EDT", winter, &off));
  EXPECT_EQ(off, -4 * 3600);
  // Real abbreviations fail too when New York doesn't use them.
  EXPECT_FALSE(LocalZoneOffset("PST", winter, &off));
  EXPECT_FALSE(LocalZoneOffset("CEST", summer, &off));
}

}  // namespace
}  // namespace zc::util
