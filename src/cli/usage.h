#pragma once

namespace zc::cli {

// The project's version (the top CMakeLists sets it).
inline constexpr char kVersion[] = ZC_VERSION;

}  // namespace zc::cli
