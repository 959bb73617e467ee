#pragma once

namespace zc::util {

// The operating system and processor architecture this binary was built
// for, by the lower-case names the reports print.
#if defined(__APPLE__)
inline constexpr char kBuildOS[] = "darwin";
#elif defined(__linux__)
inline constexpr char kBuildOS[] = "linux";
#elif defined(__FreeBSD__)
inline constexpr char kBuildOS[] = "freebsd";
#elif defined(_WIN32)
inline constexpr char kBuildOS[] = "windows";
#else
inline constexpr char kBuildOS[] = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr char kBuildArch[] = "amd64";
#elif defined(__aarch64__) || defined(__arm64__) || defined(_M_ARM64)
inline constexpr char kBuildArch[] = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr char kBuildArch[] = "386";
#elif defined(__arm__)
inline constexpr char kBuildArch[] = "arm";
#else
inline constexpr char kBuildArch[] = "unknown";
#endif

}  // namespace zc::util
