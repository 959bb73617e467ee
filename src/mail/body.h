#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/header.h"

namespace zc::mail {

// Each text part contributes at most this many bytes of decoded text.
inline constexpr size_t kTextCap = 2097152;
// Parts nested deeper than this below the top level are ignored.
inline constexpr int kMaxDepth = 8;

// What the walk over a message's parts gathers.
struct BodyParts {
  std::string Plain;  // first text/plain part with text
  std::string HTML;   // first text/html part with text
  // The events of the first text/calendar part (an invitation): each
  // event's summary, location and description, for mail with no other text.
  std::string Calendar;
  std::vector<std::string> AttachmentNames;
  // The text of each message forwarded inline (a message/rfc822 part that
  // is no attachment), in the order met.
  std::vector<std::string> Forwarded;
  // Bytes the walk may still spend on decoded copies of quoted-printable
  // multipart bodies (the only bodies it ever copies).
  size_t CopyBudget = 0;
};

// Walks one part: its header, its body (a view into the message), the
// transfer encoding its body is in (its header's Content-Transfer-Encoding)
// and its depth (0 for the message itself). `in_digest`: the part is one of
// a multipart/digest, where a part without a Content-Type is a message.
void walkPart(const Header& header, std::string_view body, std::string_view cte, BodyParts* out, int depth,
              bool in_digest = false);

// Decodes a text body through its transfer encoding and charset into
// UTF-8, stopping after kTextCap bytes; a character that the cut splits is
// dropped. Bytes that the charset passes through unchanged (utf-8 and
// unknown labels) may still be invalid UTF-8: Parse mends them.
std::string readText(std::string_view body, std::string_view cte, std::string_view charset);

// The text a person reads in an iCalendar object: the SUMMARY, LOCATION and
// DESCRIPTION of each event, one per line, events separated by a blank
// line. Folded lines are joined and the text escapes (\n, \, \; \\) undone.
std::string calendarText(std::string_view ics);

}  // namespace zc::mail
