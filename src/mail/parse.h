#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

// One message: RFC 5322 headers and MIME parts, in whatever charset and
// transfer encoding they came in, become one parsed record of valid UTF-8
// text. This module reads bytes handed to it; it never opens a file.
namespace zc::mail {

// One message, parsed. Every text in it is valid UTF-8: a byte of the
// message that is not becomes U+FFFD.
struct Parsed {
  std::string MessageID;
  std::string TS;
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string Subject;
  std::string BodyText;
  std::string ThreadKey;
  bool HasAttachments = false;
  std::vector<std::string> AttachmentNames;
};

// Parses one raw message. Fails only when the header block cannot be read:
// "malformed initial line: ..." or "malformed header line: ...".
// `fallback` (the mbox envelope date) is used when the Date field is unusable.
ErrorOr<Parsed> Parse(std::string_view raw, const util::Time& fallback = {});

// Parses a text that holds only header lines (no body).
std::optional<Parsed> ParseHeaderBlock(std::string_view text);

}  // namespace zc::mail
