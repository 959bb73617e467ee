#pragma once

// The HTML5 named character references, generated into entities.cc by
// tools/gen_entities.py.

#include <cstddef>
#include <string_view>

namespace zc::mail::entities {

// A name as written after "&" (with its ";" when it has one) and its text.
struct Entity {
  std::string_view name;
  std::string_view text;
};

// Sorted by name.
extern const Entity kEntities[];
extern const size_t kEntityCount;
// The length of the longest name, ";" included.
extern const size_t kLongestName;

}  // namespace zc::mail::entities
