#pragma once

#include <string>

#include "store/store.h"

namespace zc::cli {

// The status report, as text and as one line of JSON (each ends with "\n").
std::string StatusText(const store::Status& s);
std::string StatusJSON(const store::Status& s);
// What status says when there is no store file at `path`.
std::string NoStoreText(const std::string& path);
std::string NoStoreJSON(const std::string& path);

}  // namespace zc::cli
