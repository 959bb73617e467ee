#include "mail/date.h"

#include <algorithm>
#include <array>
#include <string>

#include "util/text.h"

namespace zc::mail {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// Full names, which some mail programs write; the instant stays plain.
constexpr std::array<std::string_view, 7> kDayNames = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};

// RFC 5322's obsolete zone names, which mean the same offset wherever the
// message is read; hours east of UTC.
struct NamedZone {
  std::string_view name;
  int hours;
};
constexpr std::array<NamedZone, 11> kNamedZones = {{{"UT", 0},
                                                    {"UTC", 0},
                                                    {"GMT", 0},
                                                    {"EST", -5},
                                                    {"EDT", -4},
                                                    {"CST", -6},
                                                    {"CDT", -5},
                                                    {"MST", -7},
                                                    {"MDT", -6},
                                                    {"PST", -8},
                                                    {"PDT", -7}}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }

  // Skips blanks and tabs; returns whether any were skipped.
  bool space() {
    size_t start = i_;
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    return i_ != start;
  }
  bool consume(char c) {
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  // Reads between `min` and `max` digits, not followed by another digit.
  bool number(size_t min, size_t max, int* out) {
    size_t start = i_;
    int v = 0;
    while (!done() && isDigit(s_[i_]) && i_ - start < max) v = v * 10 + (s_[i_++] - '0');
    size_t n = i_ - start;
    if (n < min || isDigit(peek())) return false;
    *out = v;
    return true;
  }
  std::string_view letters() {
    size_t start = i_;
    while (!done() && isAlpha(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // One comment (nested, with quoted pairs) at the cursor.
  bool skipComment() {
    if (peek() != '(') return false;
    size_t depth = 0;
    while (!done()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (done()) return false;
        ++i_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The index of `word` (any letter case) in the three-letter `names` or in
// the full `long_names`, or -1.
template <size_t N>
int lookupName(std::string_view word, const std::array<std::string_view, N>& names,
               const std::array<std::string_view, N>& long_names) {
  if (word.size() < 3 || word.size() > 9) return -1;
  const std::string low = util::ASCIILower(word);
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == low || long_names[i] == low) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool parseDate(std::string_view value, util::Time* out) {
  // Folding may leave CRLF pairs inside the value; a lone CR is no date.
  std::string unfolded;
  if (value.find('\r') != std::string_view::npos) {
    unfolded.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\r') {
        if (i + 1 < value.size() && value[i + 1] == '\n') {
          ++i;
          continue;
        }
        return false;
      }
      unfolded.push_back(value[i]);
    }
    value = unfolded;
  }

  Cursor c(value);
  c.space();
  if (Cursor probe = c; isAlpha(c.peek()) && lookupName(probe.letters(), kMonths, kMonthNames) < 0) {
    // The comma after the day of the week is often left out.
    if (lookupName(c.letters(), kDays, kDayNames) < 0) return false;
    const bool spaced = c.space();
    if (!c.consume(',') && !spaced) return false;
    c.space();
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, month = 0;
  if (isAlpha(c.peek())) {
    // "April 09, 2003": the month first, the day after it (with a comma).
    month = lookupName(c.letters(), kMonths, kMonthNames) + 1;
    if (month == 0 || !c.space() || !c.number(1, 2, &day)) return false;
    const bool spaced = c.space();
    if (!c.consume(',') && !spaced) return false;
    c.space();
  } else {
    // A zero before the day ("029 Apr") leaves the day plain.
    if (!c.number(1, 3, &day) || !c.space()) return false;
    month = lookupName(c.letters(), kMonths, kMonthNames) + 1;
    if (month == 0 || !c.space()) return false;
  }
  Cursor year_probe = c;
  if (year_probe.number(4, 4, &year)) {
    c = year_probe;
  } else if (c.number(2, 2, &year)) {
    year += year >= 69 ? 1900 : 2000;
  } else {
    return false;
  }
  if (!c.space()) return false;
  if (!c.number(1, 2, &hour) || !c.consume(':') || !c.number(2, 2, &minute)) return false;
  if (c.consume(':')) {
    if (!c.number(2, 2, &second)) return false;
    if (c.consume('.')) {  // fractional seconds are dropped
      int ignored = 0;
      if (!c.number(1, 9, &ignored)) return false;
    }
  }
  const bool spaced = c.space();
  // A twelve-hour clock: "9:00 AM", "12:30 PM".
  {
    Cursor probe = c;
    const std::string half = util::ASCIILower(probe.letters());
    if ((half == "am" || half == "pm") && hour >= 1 && hour <= 12 && (probe.done() || probe.space())) {
      hour = hour % 12 + (half == "pm" ? 12 : 0);
      c = probe;
    }
  }
  if (day < 1 || day > util::DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  if (!c.done() && !spaced) return false;

  int64_t wall = util::UnixFromCivil(year, month, day, hour, minute, second);
  // "10:00:00 (EDT) -0400": a comment may stand before the zone too.
  if (c.peek() == '(') {
    Cursor probe = c;
    if (probe.skipComment() && probe.space()) c = probe;
  }
  // The zone. One that is missing or not understood means offset zero, the
  // clock reading kept; whatever follows a zone is not looked at.
  int32_t offset = 0;
  char sign = c.peek();
  if (sign == '+' || sign == '-' || isDigit(sign)) {
    // "+0200", and the damaged forms "-600" (hours in one digit) and
    // "0500" (no sign, read as east of UTC).
    const bool signed_zone = !isDigit(sign);
    if (signed_zone) c.consume(sign);
    int hhmm = 0;
    if (!c.number(signed_zone ? 3 : 4, 4, &hhmm)) return false;
    int hh = hhmm / 100, mm = hhmm % 100;
    if (hh > 23 || mm > 59) return false;
    offset = (hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1);
    // Four digits with no sign past any real offset (a year after the
    // time) are no zone.
    if (!signed_zone && hh > 14) offset = 0;
  } else if (std::string_view zone = c.letters(); !zone.empty()) {
    std::string abbr;
    for (char z : zone) abbr.push_back(static_cast<char>(z >= 'a' && z <= 'z' ? z - 'a' + 'A' : z));
    // RFC 5322's names have their fixed offsets, and its military letters
    // mean an unknown zone (-0000, read as offset zero). Another name that
    // the local zone uses at that date takes its offset; names it does not
    // know read as offset zero.
    const auto named = std::find_if(kNamedZones.begin(), kNamedZones.end(),
                                    [&](const NamedZone& z) { return z.name == abbr; });
    if (named != kNamedZones.end()) {
      offset = named->hours * 3600;
    } else if ((abbr.size() > 1 || abbr == "J") && abbr.size() <= 5) {
      int32_t local = 0;
      if (util::LocalZoneOffset(abbr, wall, &local)) offset = local;
    }
  }
  out->unix_secs = wall - offset;
  out->offset = offset;
  out->valid = true;
  return true;
}

}  // namespace zc::mail
