/*
 * Converts between epoch seconds and calendar dates in integer arithmetic, and asks the C library
 * for the clock and the local zone. CivilFromDays and DaysFromCivil are inverses that count years
 * from 1 March, which puts the leap day last. FormatRFC3339 adds the offset first, then splits the
 * result into day and time.
 */
#include "util/time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace zc::util {

namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Day 0 is now 1 March of year 0. For 1970-01-01 the steps give era 4, yoe 369, doy 306 and mp
  // 10: January, so the year 1969 goes up by one.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2 ? 1 : 0);
}

// Rounds down where C++ rounds towards zero: -1 / 86400 is 0, but FloorDiv gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool LocalTm(int64_t unix, struct tm* out) {
  time_t t = static_cast<time_t>(unix);
  return localtime_r(&t, out) != nullptr;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before. The inner division needs y - 399 to round down
  // for negative years.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Nothing is range-checked: hour 24 simply gives the next midnight.
int64_t UnixFromCivil(int64_t y, int mon, int day, int h, int min, int sec) {
  return DaysFromCivil(y, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + h * 3600 +
         min * 60 + sec;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

Time Now() {
  Time t;
  t.unix = static_cast<int64_t>(std::time(nullptr));
  t.offset = 0;
  t.valid = true;
  return t;
}

std::string FormatRFC3339(const Time& t) {
  if (t.IsZero()) return "";
  const int64_t wall = t.unix + t.offset;
  // One second before the epoch is day -1 with 86399 seconds left, hence 23:59:59 on 1969-12-31.
  const int64_t days = FloorDiv(wall, 86400);
  const int64_t secs = wall - days * 86400;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before the split: -12600 seconds are -210 minutes, printed as -03:30.
    int off = t.offset / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

int32_t LocalOffsetAt(int64_t unix) {
  struct tm tm {};
  if (!LocalTm(unix, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

bool LocalZoneOffset(const std::string& abbr, int64_t wall_unix, int32_t* offset) {
  if (abbr.empty()) return false;
  struct tm tm {};
  // First: the zone in effect at that wall-clock reading, if it has this name.
  if (LocalTm(wall_unix, &tm)) {
    // The first lookup reads the wall time as UTC to get an approximate offset; taking that away
    // gives the real instant to check.
    if (LocalTm(wall_unix - tm.tm_gmtoff, &tm) && tm.tm_zone != nullptr && abbr == tm.tm_zone) {
      *offset = static_cast<int32_t>(tm.tm_gmtoff);
      return true;
    }
  }
  // Otherwise any time around that date when the local zone used the name
  // (a summer-time name written on a winter date still means that offset).
  for (int64_t step = -24; step <= 24; ++step) {
    // Steps of 15 days, 360 days to either side. The search starts at the early end, so the
    // earliest match wins, not the nearest.
    int64_t probe = wall_unix + step * 30 * 86400 / 2;
    if (LocalTm(probe, &tm) && tm.tm_zone != nullptr && abbr == tm.tm_zone) {
      *offset = static_cast<int32_t>(tm.tm_gmtoff);
      return true;
    }
  }
  return false;
}

}  // namespace zc::util
