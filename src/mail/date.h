#pragma once

#include <string_view>

#include "util/time.h"

namespace zc::mail {

// Parses an RFC 5322 date: optional day of week (with or without its
// comma), day, English month, four- or two-digit year, hh:mm[:ss], and a
// zone (+hhmm/-hhmm, or a name: RFC 5322's obsolete names have their fixed
// offsets, military letters offset zero, other names the local zone's
// offset for them or zero), optionally with a comment before it. Days and
// months are three-letter abbreviations or full English names. Damaged
// forms seen in real mail are read for what is plain in them: a zero before
// the day ("029"), the month before the day ("April 09, 2003"), a
// twelve-hour clock ("9:00 AM"), a zone in three digits ("-600") or without
// its sign ("0500"); a zone that is missing or not understood is offset
// zero, and text after the zone is not looked at. The clock reading is kept
// as written; the result carries the zone's offset. Returns false when the
// day, month, year or time cannot be read.
bool parseDate(std::string_view value, util::Time* out);

}  // namespace zc::mail
