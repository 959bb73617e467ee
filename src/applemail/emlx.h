#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

// One message file of Apple Mail (".emlx", ".partial.emlx"): a line with
// the message's length in bytes, the message, then a property list whose
// only key read here is "flags".
namespace zc::applemail {

// The longest message a file may announce, as the mbox route keeps of one
// message.
inline constexpr size_t kEmlxMessageCap = 64 << 20;

// Bits of the "flags" value.
inline constexpr uint64_t kFlagRead = 1u << 0;
inline constexpr uint64_t kFlagDeleted = 1u << 1;

struct Emlx {
  size_t Offset = 0;   // where the message begins: just past the first line
  size_t Length = 0;   // the message's length in bytes
  uint64_t Flags = 0;  // 0 when the property list is missing or unreadable
  // What is wrong with a byte count the message was read past or short of;
  // empty when the count was right.
  std::string Note;
};

// Reads the frame of one file's bytes. Errors: "empty file", "first line is
// not a byte count", "byte count <n> is over 64 MiB". A missing or broken
// property list is no error: the message stands, with flags 0. A count that
// runs past the end of the file keeps the message as far as the file goes
// (flags 0), noted "byte count <n> runs past the end of the file (<m> bytes
// read)"; a count that ends before the property list does (what follows it
// is no property list) keeps the message up to where the last property list
// begins, or to the end of the file without one, noted "byte count <n> ends
// inside the message (<m> bytes read)".
ErrorOr<Emlx> ParseEmlx(std::string_view file);

// The "flags" integer of a property list's text, or 0 when there is none
// or it is not a plain non-negative integer.
uint64_t PlistFlags(std::string_view plist);

}  // namespace zc::applemail
