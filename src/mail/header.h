#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zc::mail {

// The header fields the parser reads. A header block keeps only the first
// occurrence of each of these, so a block of millions of other fields costs
// no memory beyond the message itself.
inline constexpr std::array<std::string_view, 11> kHeaderFields = {"From",
                                                                   "To",
                                                                   "Cc",
                                                                   "Subject",
                                                                   "Message-ID",
                                                                   "Date",
                                                                   "References",
                                                                   "In-Reply-To",
                                                                   "Content-Type",
                                                                   "Content-Transfer-Encoding",
                                                                   "Content-Disposition"};

// A message's or a MIME part's header block. Values are views into the raw
// message where possible; folded values are joined into owned strings.
class Header {
 public:
  Header() = default;
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
  Header(Header&&) = default;
  Header& operator=(Header&&) = default;

  // The value of the first field named `name` (ASCII case-blind), or empty
  // text when absent. Only the names in kHeaderFields are kept; any other
  // name reads as absent.
  std::string_view Get(std::string_view name) const;

 private:
  friend ErrorOr<Header> readHeaderBlock(std::string_view raw, bool need_blank_line, std::string_view* body,
                                         bool body_may_follow);
  std::array<std::string_view, kHeaderFields.size()> values_{};
  std::array<bool, kHeaderFields.size()> seen_{};
  // Folded values, each on the heap so that views stay valid when the
  // header is moved.
  std::vector<std::unique_ptr<std::string>> joined_;
  size_t count_ = 0;  // fields read, all names, kept or not
};

// Reads the header block at the start of `raw`: every line up to the first
// empty line (LF or CRLF endings), folded lines joined with one blank.
// Sets `body` to what follows the empty line. Fails with
// "malformed initial line: <line>" when the first line is folded and with
// "malformed header line: <line>" for a line without a colon; the line is
// cut to 256 bytes at a character boundary, with "…" when it was cut. When the
// input ends before an empty line, the block is accepted (with an empty
// body) only if a field was read and either `need_blank_line` is false or
// the input ends with a line break (a sub-part whose header runs up to the
// next delimiter line).
// With `body_may_follow` (a MIME part or a message inside one) nothing
// fails: a header that runs straight into its body, with no empty line, ends
// at the first line that opens no field (a line of base64, text without a
// colon), and that line begins the body; a part without a header is all body.
ErrorOr<Header> readHeaderBlock(std::string_view raw, bool need_blank_line, std::string_view* body,
                                bool body_may_follow = false);

}  // namespace zc::mail
