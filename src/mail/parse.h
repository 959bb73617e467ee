#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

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

// Addresses of an address-list header value, lower-case, in order.
std::vector<std::string> parseAddrs(std::string_view value);
// The first <id> of a value without brackets, or the trimmed value.
std::string firstMsgID(std::string_view value);
// The root of the reply chain, the message's own id, or "subj:" + subject.
std::string threadKey(std::string_view references, std::string_view in_reply_to, std::string_view subject,
                      std::string_view message_id);
// Subject without reply prefixes, lower-case, white space folded.
std::string normalizeSubject(std::string_view subject);

}  // namespace zc::mail
