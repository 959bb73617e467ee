#include "applemail/emlx.h"

#include <charconv>
#include <string>

namespace zc::applemail {
namespace {

// The first line is a decimal count, padded with blanks; anything longer
// than this is no count.
constexpr size_t kFirstLineMax = 64;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

bool consume(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

// How the property list after the message may begin, the declaration first.
constexpr std::string_view kPlistStarts[] = {"<?xml", "<!DOCTYPE", "<plist"};

// Whether `s` is empty or begins as a property list does.
bool startsPlist(std::string_view s) {
  if (s.empty()) return true;
  for (const std::string_view start : kPlistStarts) {
    if (s.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

uint64_t PlistFlags(std::string_view plist) {
  constexpr std::string_view kKey = "<key>flags</key>";
  const size_t at = plist.find(kKey);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = skipSpace(plist.substr(at + kKey.size()));
  if (!consume(rest, "<integer>")) return 0;
  rest = skipSpace(rest);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return 0;
  rest = skipSpace(rest.substr(static_cast<size_t>(end - rest.data())));
  return consume(rest, "</integer>") ? value : 0;
}

ErrorOr<Emlx> ParseEmlx(std::string_view file) {
  if (file.empty()) return Err("empty file");
  const size_t nl = file.substr(0, kFirstLineMax).find('\n');
  if (nl == std::string_view::npos) return Err("first line is not a byte count");
  const std::string_view digits = trimBlanks(file.substr(0, nl));
  uint64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Err("first line is not a byte count");
  }
  if (count > kEmlxMessageCap) return Err("byte count " + std::to_string(count) + " is over 64 MiB");
  Emlx out;
  out.Offset = nl + 1;
  const std::string_view rest = file.substr(out.Offset);
  if (count > rest.size()) {
    // Stored as far as the file goes: a cut message still says who wrote
    // what, where skipping it would lose it.
    out.Length = rest.size();
    out.Note = "byte count " + std::to_string(count) + " runs past the end of the file (" +
               std::to_string(out.Length) + " bytes read)";
    return out;
  }
  out.Length = static_cast<size_t>(count);
  const std::string_view tail = rest.substr(out.Length);
  if (!startsPlist(skipSpace(tail))) {
    // The count ends inside the message: the message runs on to where the
    // property list begins (the last one, which ends the file).
    size_t at = std::string_view::npos;
    for (const std::string_view start : kPlistStarts) {
      at = tail.rfind(start);
      if (at != std::string_view::npos) break;
    }
    out.Length += at == std::string_view::npos ? tail.size() : at;
    out.Note = "byte count " + std::to_string(count) + " ends inside the message (" +
               std::to_string(out.Length) + " bytes read)";
  }
  out.Flags = PlistFlags(rest.substr(out.Length));
  return out;
}

}  // namespace zc::applemail
