/*
 * Turns an address-list value into mailboxes in a left-to-right pass, using one cursor that the
 * reading methods share and move. The list method reads the entries, address chooses between a
 * bare address, an angle address and a group, and the smaller methods read words, domains and
 * comments. A method that fails returns false and may leave the cursor partway through its input,
 * so a caller that wants to try another form has to restore it. Both address and phrase save the
 * cursor for this; a failure they do not absorb ends the whole parse.
 */
#include "mail/address.h"

#include "mail/decode_header.h"

namespace zc::mail {
namespace {

// Length of the valid UTF-8 sequence at s[i] (a byte at 0x80 or above), or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  // Bounds for the second byte only. The narrowed cases below shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4): E0 80 80 gives 0 because 80 is below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a truncated
  // sequence.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// The dot is not listed here because atextAt accepts or refuses it according to its caller.
bool isSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
      return true;
    default:
      return false;
  }
}

// Visible ASCII (0x21-0x7E).
bool isVisible(char c) { return c > 0x20 && c < 0x7F; }
bool isWSP(char c) { return c == ' ' || c == '\t'; }

// A recursive-descent reader without recursion on input: groups cannot nest
// and comments are counted, not recursed.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool list(std::vector<Mailbox>* out) {
    while (true) {
      if (!cfws()) return false;
      if (done()) return true;
      if (consume(',')) continue;  // empty entry
      if (!address(true, out)) return false;
      if (!cfws()) return false;
      if (done()) return true;
      if (!consume(',')) return false;
    }
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  // A NUL in the input looks the same as the end, so code that must tell them apart also asks
  // done().
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool consume(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // White space (line breaks left by unfolding included) and comments.
  // Returns false for a comment that never closes.
  bool cfws() {
    while (!done()) {
      char c = s_[i_];
      if (isWSP(c) || c == '\r' || c == '\n') {
        ++i_;
        continue;
      }
      if (c != '(') return true;
      ++i_;
      // Counting the open parentheses keeps stack use constant however deep comments nest. A
      // backslash hides the next character from the count, so "(a\)b)" is one comment.
      size_t depth = 1;
      while (depth > 0) {
        if (done()) return false;
        char d = s_[i_++];
        if (d == '\\') {
          if (done()) return false;
          ++i_;
        } else if (d == '(') {
          ++depth;
        } else if (d == ')') {
          --depth;
        }
      }
    }
    return true;
  }

  // One atext character (or a dot when `dot`); returns its length or 0.
  size_t atextAt(size_t at, bool dot) const {
    if (at >= s_.size()) return 0;
    char c = s_[at];
    if (static_cast<unsigned char>(c) >= 0x80) return utf8Len(s_, at);
    if (c == '.') return dot ? 1 : 0;
    return isVisible(c) && !isSpecial(c) ? 1 : 0;
  }

  // An atom (a dot-atom when `dot`). `strict` refuses leading, trailing
  // and doubled dots, as an addr-spec requires; display names allow them.
  bool atom(bool dot, bool strict, std::string* out) {
    size_t start = i_;
    while (size_t n = atextAt(i_, dot)) i_ += n;
    std::string_view a = s_.substr(start, i_ - start);
    if (a.empty()) return false;
    if (strict && (a.front() == '.' || a.back() == '.' || a.find("..") != std::string_view::npos)) {
      return false;
    }
    out->assign(a);
    return true;
  }

  // Stores the text without its quotes and escaping backslashes. Line breaks and other control
  // characters are refused, even after a backslash.
  bool quotedString(std::string* out) {
    if (!consume('"')) return false;
    out->clear();
    while (true) {
      if (done()) return false;
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (done()) return false;
        c = s_[i_];
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        size_t n = utf8Len(s_, i_);
        if (n == 0) return false;
        out->append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      if (!isVisible(c) && !isWSP(c)) return false;
      out->push_back(c);
      ++i_;
    }
  }

  // The brackets stay in the result; blanks and non-ASCII bytes inside them are refused.
  bool domainLiteral(std::string* out) {
    size_t start = i_;
    if (!consume('[')) return false;
    while (!done() && s_[i_] != ']') {
      char c = s_[i_];
      if (!isVisible(c) || c == '[' || c == '\\') return false;
      ++i_;
    }
    if (!consume(']')) return false;
    out->assign(s_.substr(start, i_ - start));
    return true;
  }

  // Blanks and comments around the "@" are accepted but not stored: "a (x) @ b" gives "a@b".
  // `*out` is written only on success.
  bool addrSpec(std::string* out) {
    std::string local, domain;
    if (!cfws()) return false;
    if (peek() == '"') {
      if (!quotedString(&local) || local.empty()) return false;
    } else if (!atom(true, true, &local)) {
      return false;
    }
    if (!cfws() || !consume('@') || !cfws()) return false;
    if (peek() == '[') {
      if (!domainLiteral(&domain)) return false;
    } else if (!atom(true, true, &domain)) {
      return false;
    }
    *out = local + "@" + domain;
    return true;
  }

  // A display name: one or more words (atoms, dots allowed, or quoted
  // strings) joined with one blank.
  bool phrase(std::string* out) {
    out->clear();
    size_t words = 0;
    while (true) {
      size_t save = i_;
      if (!cfws()) return false;
      std::string word;
      bool ok = peek() == '"' ? quotedString(&word) : atom(true, false, &word);
      if (!ok) {
        // Gives back the blanks and any half-read word, so the caller resumes right after the last
        // good word.
        i_ = save;
        break;
      }
      // Words are counted because a quoted string may be empty: `""` is a valid phrase although it
      // adds no text.
      if (words++ > 0) out->push_back(' ');
      out->append(word);
    }
    return words > 0;
  }

  bool angleAddr(std::string* out) {
    if (!consume('<')) return false;
    if (!addrSpec(out) || !cfws()) return false;
    return consume('>');
  }

  bool address(bool allow_group, std::vector<Mailbox>* out) {
    size_t start = i_;
    Mailbox m;
    // A bare addr-spec is the common, stricter form: try it first.
    if (addrSpec(&m.Address)) {
      size_t after = i_;
      if (!cfws()) return false;
      char c = peek();
      // The address stands only if a separator or the end follows. In "Ann <a@b>" addrSpec already
      // fails at "<", and the text is read again as a name. A ";" is accepted only inside a group,
      // which it closes.
      if (done() || c == ',' || (c == ';' && !allow_group)) {
        i_ = after;
        out->push_back(std::move(m));
        return true;
      }
      m.Address.clear();
    }
    i_ = start;
    if (!cfws()) return false;
    std::string name;
    if (peek() != '<' && !phrase(&name)) return false;
    if (!cfws()) return false;
    // The group's name has been read by phrase and is dropped. Members are read with `allow_group`
    // false, so a ":" after a member's name fails and the recursion stops at one level.
    if (allow_group && consume(':')) {
      // A group: its members, possibly none, then ';'.
      while (true) {
        if (!cfws()) return false;
        if (consume(';')) return true;
        if (consume(',')) continue;
        if (!address(false, out)) return false;
        if (!cfws()) return false;
        if (consume(';')) return true;
        if (!consume(',')) return false;
      }
    }
    if (!angleAddr(&m.Address)) return false;
    // Only names that may hold an encoded word are passed to decodeHeader; others are moved as
    // they are.
    m.Name = name.find("=?") != std::string::npos ? decodeHeader(name) : std::move(name);
    out->push_back(std::move(m));
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<Mailbox>> parseAddressList(std::string_view value) {
  std::vector<Mailbox> out;
  Parser p(value);
  // A late failure can leave earlier mailboxes in `out`; they are discarded. An empty value, or
  // one of only commas, blanks and comments, succeeds with an empty vector.
  if (!p.list(&out)) return std::nullopt;
  return out;
}

}  // namespace zc::mail
