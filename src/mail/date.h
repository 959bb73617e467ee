#pragma once

#include <string_view>

#include "util/time.h"

namespace zc::mail {

// Parses an RFC 5322 date: optional day of week and comma, day, English
// month abbreviation, four- or two-digit year, hh:mm[:ss], and a zone
// (+hhmm/-hhmm, UT or an alphabetic abbreviation), optionally followed by a
// comment. The clock reading is kept as written; the result carries the
// zone's offset. Returns false for anything else.
bool parseDate(std::string_view value, util::Time* out);

}  // namespace zc::mail
