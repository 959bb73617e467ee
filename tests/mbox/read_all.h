#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mbox/drop.h"

namespace zc::mbox {

// Reads a whole stream of a drop; `read_err` gets the error that ended it.
inline std::string readAll(const Stream& s, std::string* read_err = nullptr) {
  auto src = s.Open();
  EXPECT_TRUE(src.has_value()) << (src ? "" : src.error().Message());
  if (!src) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = (*src)->Read(buf, sizeof buf);
    if (!got) {
      if (read_err != nullptr) *read_err = got.error().Message();
      break;
    }
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

}  // namespace zc::mbox
