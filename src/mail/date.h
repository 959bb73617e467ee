#pragma once

#include <string_view>

#include "util/time.h"

namespace zc::mail {

// Parses an RFC 5322 date: optional day of week (with or without its
// comma), day, English month, four- or two-digit year, hh:mm[:ss], and a
// zone (+hhmm/-hhmm, or a name: RFC 5322's obsolete names have their fixed
// offsets, military letters offset zero, other names the local zone's
// offset for them or zero), optionally with a comment before or after it.
// Days and months are three-letter abbreviations or full English names. The
// clock reading is kept as written; the result carries the zone's offset.
// Returns false for anything else.
bool parseDate(std::string_view value, util::Time* out);

}  // namespace zc::mail
