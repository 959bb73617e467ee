#pragma once

#include <cstdint>
#include <string>

namespace zc::util {

// A point in time with the zone offset it was written in. The zero value
// (valid == false) means "no time".
struct Time {
  int64_t unix_secs = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t offset = 0;     // seconds east of UTC
  bool valid = false;

  bool IsZero() const { return !valid; }
};

// The current time in UTC.
Time Now();

// RFC 3339 with whole seconds: the wall clock at the time's offset, then "Z"
// for offset zero or "+hh:mm"/"-hh:mm". Empty text for the zero time.
std::string FormatRFC3339(const Time& t);

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
// Seconds since the epoch of the given wall-clock reading taken at offset 0.
int64_t UnixFromCivil(int64_t y, int mon, int day, int h, int min, int sec);
// Number of days in a month (1-12) of a year.
int DaysInMonth(int64_t year, int month);

// The offset (seconds east) that the machine's local time zone database
// gives the abbreviation `abbr` around the wall-clock time `wall_unix`
// (a wall reading expressed as if it were UTC). Returns false when the local
// zone does not use that abbreviation then.
bool LocalZoneOffset(const std::string& abbr, int64_t wall_unix, int32_t* offset);
// The local zone's offset at the instant `unix_secs`.
int32_t LocalOffsetAt(int64_t unix_secs);

}  // namespace zc::util
