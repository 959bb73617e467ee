#pragma once

// The steps of Parse that read single header fields, for Parse, for routes
// that map stored properties (Outlook items) and for tests.

#include <string>
#include <string_view>
#include <vector>

namespace zc::mail {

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
