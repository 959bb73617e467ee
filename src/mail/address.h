#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::mail {

// One mailbox of an address list: its display name (RFC 2047 words
// decoded) and its address (local part, "@", domain) as written.
struct Mailbox {
  std::string Name;
  std::string Address;
};

// Parses a whole RFC 5322 address list: mailboxes with or without display
// names, angle addresses, comments, quoted strings, groups (their members
// are listed, an empty group adds nothing), UTF-8 text; empty entries
// between commas are skipped. Returns nothing when the value does not parse
// as a whole.
std::optional<std::vector<Mailbox>> parseAddressList(std::string_view value);

}  // namespace zc::mail
