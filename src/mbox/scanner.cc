#include "mbox/scanner.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "util/text.h"

namespace zc::mbox {

// A buffered reader that hands out lines, split at line feeds only. A line
// longer than the buffer comes in pieces of exactly kReadBuffer bytes (the
// last piece ends the line), so memory stays at one buffer whatever the
// input, a multi-gigabyte file without a single line feed included.
class Scanner::LineReader {
 public:
  explicit LineReader(util::ByteSource& src) : src_(&src), buf_(new char[kReadBuffer]) {}

  // The next piece; `*ends_line` tells whether it finishes its line. The
  // view stays valid until the next call. False at the end of the stream.
  bool Next(std::string_view* out, bool* ends_line) {
    for (;;) {
      if (scan_ < end_) {
        const void* nl = std::memchr(buf_.get() + scan_, '\n', end_ - scan_);
        if (nl != nullptr) {
          size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
          return take(stop, true, out, ends_line);
        }
        scan_ = end_;
      }
      if (end_ - pos_ == kReadBuffer) return take(end_, false, out, ends_line);
      if (eof_) {
        if (pos_ == end_) return false;
        return take(end_, true, out, ends_line);
      }
      if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        scan_ -= pos_;
        pos_ = 0;
      }
      auto got = src_->Read(buf_.get() + end_, kReadBuffer - end_);
      if (!got) {
        err_ = got.error();
        eof_ = true;
      } else if (*got == 0) {
        eof_ = true;
      } else {
        end_ += *got;
      }
    }
  }

  const std::optional<Error>& err() const { return err_; }

 private:
  bool take(size_t stop, bool ends, std::string_view* out, bool* ends_line) {
    *out = std::string_view(buf_.get() + pos_, stop - pos_);
    *ends_line = ends;
    pos_ = scan_ = stop;
    return true;
  }

  util::ByteSource* src_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;   // start of unread bytes
  size_t scan_ = 0;  // bytes before this were searched for a line feed
  size_t end_ = 0;   // end of buffered bytes
  bool eof_ = false;
  std::optional<Error> err_;
};

namespace {

// Above this size a message's buffer is released once the message is done.
constexpr size_t kLargeMessage = 4 * kReadBuffer;

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

bool isSeparator(std::string_view line) { return line.substr(0, kSeparator.size()) == kSeparator; }

// Appends one line of a message. A line made of one or more ">" and then
// "From " had one ">" added when the mailbox was written (so it would not
// split the message); remove it again.
void appendUnquoted(std::string* msg, std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '>') ++n;
  if (n > 0 && line.substr(n, kSeparator.size()) == kSeparator) line.remove_prefix(1);
  msg->append(line);
}

// The blank line that separates a message from the next envelope line
// belongs to the mailbox, not to the message.
void trimTrailingSep(std::string* msg) {
  std::string_view m = *msg;
  if (m.size() >= 4 && m.substr(m.size() - 4) == "\r\n\r\n") {
    msg->resize(m.size() - 2);
  } else if (m.size() >= 2 && m.substr(m.size() - 2) == "\n\n") {
    msg->resize(m.size() - 1);
  }
}

// A cursor over the joined date text of an envelope line.
class DateText {
 public:
  explicit DateText(std::string_view s) : s_(s) {}

  bool Space() { return Byte(' '); }
  bool Byte(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool End() const { return i_ == s_.size(); }

  // One of the names, three letters, any letter case; its index.
  bool Name(const std::array<std::string_view, 12>& names, size_t count, int* idx) {
    if (s_.size() - i_ < 3) return false;
    std::string_view w = s_.substr(i_, 3);
    for (size_t k = 0; k < count; ++k) {
      if (util::EqualFold(w, names[k])) {
        *idx = static_cast<int>(k);
        i_ += 3;
        return true;
      }
    }
    return false;
  }
  // One or two digits.
  bool Num12(int* v) {
    if (!Digit(v)) return false;
    int d;
    if (Digit(&d)) *v = *v * 10 + d;
    return true;
  }
  // Exactly `n` digits.
  bool NumFixed(int n, int* v) {
    *v = 0;
    for (int k = 0; k < n; ++k) {
      int d;
      if (!Digit(&d)) return false;
      *v = *v * 10 + d;
    }
    return true;
  }
  // A sign and four digits: hours and minutes east of UTC.
  bool NumZone(int32_t* off) {
    if (i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-')) return false;
    bool neg = s_[i_++] == '-';
    int hh, mm;
    if (!NumFixed(2, &hh) || !NumFixed(2, &mm)) return false;
    // Offsets of 24 hours or 60 minutes do occur in the wild.
    if (hh > 24 || mm > 60) return false;
    *off = (hh * 60 + mm) * 60 * (neg ? -1 : 1);
    return true;
  }
  // A zone name: three capital letters, four or five ending in "T", or
  // "GMT" with an optional signed hour count.
  bool ZoneName(std::string* name) {
    size_t start = i_;
    if (s_.substr(i_, 3) == "GMT") {
      i_ += 3;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        size_t j = i_ + 1;
        int v = 0;
        while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9' && v <= 23) v = v * 10 + (s_[j++] - '0');
        if (j > i_ + 1 && v <= 23 && (j == s_.size() || s_[j] < '0' || s_[j] > '9')) i_ = j;
      }
      *name = std::string(s_.substr(start, i_ - start));
      return true;
    }
    size_t n = 0;
    while (i_ + n < s_.size() && n < 6 && s_[i_ + n] >= 'A' && s_[i_ + n] <= 'Z') ++n;
    bool ok = n == 3 || ((n == 4 || n == 5) && s_[i_ + n - 1] == 'T');
    if (!ok) return false;
    i_ += n;
    *name = std::string(s_.substr(start, n));
    return true;
  }

 private:
  bool Digit(int* d) {
    if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      *d = s_[i_++] - '0';
      return true;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::array<std::string_view, 12> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri",
                                                        "Sat", "",    "",    "",    "",    ""};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Shape { kPlain, kNumZoneBeforeYear, kNameBeforeYear, kNumZoneAfterYear };

util::Time tryShape(std::string_view text, Shape shape) {
  DateText p(text);
  int wd, mon, day, hh, mi, ss, year;
  int32_t off = 0;
  std::string zone;
  if (!p.Name(kWeekdays, 7, &wd) || !p.Space() || !p.Name(kMonths, 12, &mon) || !p.Space() ||
      !p.Num12(&day) || !p.Space() || !p.Num12(&hh) || !p.Byte(':') || !p.NumFixed(2, &mi) || !p.Byte(':') ||
      !p.NumFixed(2, &ss) || !p.Space()) {
    return {};
  }
  switch (shape) {
    case Shape::kPlain:
      if (!p.NumFixed(4, &year)) return {};
      break;
    case Shape::kNumZoneBeforeYear:
      if (!p.NumZone(&off) || !p.Space() || !p.NumFixed(4, &year)) return {};
      break;
    case Shape::kNameBeforeYear:
      if (!p.ZoneName(&zone) || !p.Space() || !p.NumFixed(4, &year)) return {};
      break;
    case Shape::kNumZoneAfterYear:
      if (!p.NumFixed(4, &year) || !p.Space() || !p.NumZone(&off)) return {};
      break;
  }
  if (!p.End()) return {};
  ++mon;
  if (day < 1 || day > util::DaysInMonth(year, mon) || hh > 23 || mi > 59 || ss > 59) return {};
  int64_t wall = util::UnixFromCivil(year, mon, day, hh, mi, ss);
  if (shape == Shape::kNameBeforeYear) {
    off = 0;
    int32_t local = 0;
    if (zone == "UTC") {
      off = 0;
    } else if (util::LocalZoneOffset(zone, wall, &local)) {
      off = local;
    } else if (zone.size() > 3) {  // GMT with an hour count
      int v = 0;
      for (size_t k = 4; k < zone.size(); ++k) v = v * 10 + (zone[k] - '0');
      off = (zone[3] == '-' ? -v : v) * 3600;
    }
  }
  util::Time t;
  t.unix_secs = wall - off;
  t.offset = off;
  t.valid = true;
  return t;
}

}  // namespace

util::Time parseEnvelopeDate(std::string_view line) {
  std::vector<std::string_view> fields = util::Fields(line);
  if (fields.size() < 3 || fields[0] != "From") return {};
  std::string text;
  for (size_t k = 2; k < fields.size(); ++k) {
    if (k > 2) text += ' ';
    text.append(fields[k]);
  }
  for (Shape s :
       {Shape::kPlain, Shape::kNumZoneBeforeYear, Shape::kNameBeforeYear, Shape::kNumZoneAfterYear}) {
    util::Time t = tryShape(text, s);
    if (t.valid) return t;
  }
  return {};
}

Scanner::Scanner(util::ByteSource& src) : in_(std::make_unique<LineReader>(src)) {}
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

Scanner NewScanner(util::ByteSource& src) { return Scanner(src); }

const std::optional<Error>& Scanner::ReadErr() const { return in_->err(); }

bool Scanner::piece(std::string_view* out, bool* at_line_start) {
  bool ends = false;
  if (!in_->Next(out, &ends)) return false;
  *at_line_start = next_at_start_;
  next_at_start_ = ends;
  consumed_ += static_cast<int64_t>(out->size());
  return true;
}

bool Scanner::skipRestOfLine(bool line_done) {
  bool blank = true;
  std::string_view p;
  bool start;
  while (!line_done && piece(&p, &start)) {
    for (char c : p) {
      if (!util::IsASCIISpace(c)) blank = false;
    }
    line_done = next_at_start_;
  }
  return blank;
}

bool Scanner::Next(Scanned* out) {
  if (ended_) return false;
  std::string_view line;
  bool start = false;
  if (!pending_) {
    // Whatever comes before the first envelope line (a byte-order mark, a
    // stray header, a single message without an envelope) is no message.
    for (;;) {
      if (!piece(&line, &start)) {
        ended_ = true;
        return false;
      }
      if (start && isSeparator(line)) break;
      // A file saved by an editor may begin with a UTF-8 byte-order mark
      // right before its first envelope line.
      if (consumed_ == static_cast<int64_t>(line.size()) && line.starts_with(kUTF8BOM) &&
          isSeparator(line.substr(kUTF8BOM.size()))) {
        line.remove_prefix(kUTF8BOM.size());
        break;
      }
    }
    pending_offset_ = consumed_ - static_cast<int64_t>(line.size());
    pending_date_ = parseEnvelopeDate(line);
    if (!skipRestOfLine(next_at_start_)) pending_date_ = {};
    pending_ = true;
  }

  // The buffer is reserved once at its largest size (a message is at most
  // the cap plus one piece), so it never grows by copying: a growing copy
  // would hold the old and the new buffer at once. Only the pages written
  // are real memory; after a large message they are handed back.
  if (out->Bytes.size() > kLargeMessage) std::string().swap(out->Bytes);
  out->Bytes.clear();
  if (out->Bytes.capacity() < kMessageCap + kReadBuffer) out->Bytes.reserve(kMessageCap + kReadBuffer);
  out->Offset = pending_offset_;
  out->EnvelopeDate = pending_date_;
  pending_ = false;

  for (;;) {
    if (!piece(&line, &start)) {
      ended_ = true;
      break;
    }
    // No blank line is needed before a separator: real archives often
    // omit it. A header line "From:" is no separator.
    if (start && isSeparator(line)) {
      pending_ = true;
      pending_offset_ = consumed_ - static_cast<int64_t>(line.size());
      pending_date_ = parseEnvelopeDate(line);
      if (!skipRestOfLine(next_at_start_)) pending_date_ = {};
      break;
    }
    // Past the cap the rest of the message is read and thrown away, so one
    // runaway message cannot take the machine's memory.
    if (out->Bytes.size() >= kMessageCap) continue;
    if (start) {
      appendUnquoted(&out->Bytes, line);
    } else {
      out->Bytes.append(line);
    }
  }
  trimTrailingSep(&out->Bytes);
  return true;
}

}  // namespace zc::mbox
