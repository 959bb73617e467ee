#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"
#include "util/time.h"

namespace zc::mbox {

// The five bytes that open an envelope line, compared at the start of a line.
inline constexpr std::string_view kSeparator = "From ";
// Bytes read from the stream at a time; also the longest piece of one line
// held at once (longer lines are handled piece by piece).
inline constexpr size_t kReadBuffer = 1 << 20;
// Bytes of one message kept; the rest of an oversized message is dropped.
inline constexpr size_t kMessageCap = 64 << 20;

// One message of an mbox stream.
struct Scanned {
  std::string Bytes;        // the message without its envelope line; may be empty
  int64_t Offset = 0;       // byte offset of its envelope line in the stream
  util::Time EnvelopeDate;  // the envelope line's date, or the zero time
};

// Splits an mbox byte stream into messages at "From " lines. Reads the
// stream once, front to back; never closes it.
class Scanner {
 public:
  explicit Scanner(util::ByteSource& src);
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  ~Scanner();

  // Fills `out` with the next message and returns true, or returns false
  // once the stream is exhausted (and on every later call). A read error
  // ends the stream like its end; the message read so far is still given,
  // and ReadErr() then holds the error.
  bool Next(Scanned* out);

  // The read error that ended the stream early, if any.
  const std::optional<Error>& ReadErr() const;

 private:
  class LineReader;
  // Reads one piece of a line; false at the end of the stream.
  bool piece(std::string_view* out, bool* at_line_start);
  // Consumes the rest of an envelope line; returns false when a later piece
  // holds anything but blanks (so the line has no readable date).
  bool skipRestOfLine(bool line_done);

  std::unique_ptr<LineReader> in_;
  int64_t consumed_ = 0;
  bool next_at_start_ = true;
  bool pending_ = false;
  int64_t pending_offset_ = 0;
  util::Time pending_date_;
  bool ended_ = false;
};

// Makes a scanner over `src`, buffered by kReadBuffer bytes.
Scanner NewScanner(util::ByteSource& src);

// The date written on an envelope line ("From sender Thu Mar 13 09:12:44
// 2025" and its variants with a numeric zone or a zone name), or the zero
// time when it holds none.
util::Time parseEnvelopeDate(std::string_view line);

}  // namespace zc::mbox
