#pragma once

#include <string>

#include "onboard/console.h"
#include "util/error.h"

// Installing Thunderbird and opening applications and files with the
// system's own tools.
namespace zc::onboard {

// Mozilla's download service: the latest release, macOS build, US English.
inline constexpr char kThunderbirdDownloadURL[] =
    "https://download.mozilla.org/?product=thunderbird-latest&os=osx&lang=en-US";

// The code requirement Thunderbird's signature must meet: an Apple-issued
// certificate chain whose leaf is Mozilla Corporation's Developer ID (Team
// ID 43AQ936H96). A bare verification would accept any valid signature, an
// ad-hoc one included.
inline constexpr char kThunderbirdRequirement[] =
    "=anchor apple generic and certificate leaf[subject.OU] = \"43AQ936H96\"";

// Downloads the Thunderbird disk image (curl), mounts it (hdiutil), checks
// that the application is signed by Mozilla (codesign with the requirement
// above; nothing is copied otherwise) and copies it into the
// Applications folder, or the home folder's own when that copy fails.
// Everything temporary lives in a private folder inside TMPDIR that is
// removed again. Returns the installed application's path. Errors:
// "download failed: …", "mount failed: …", "Thunderbird.app not found in
// the disk image", "Thunderbird.app failed signature verification: …",
// "copy failed: …".
ErrorOr<std::string> installThunderbird(flow& f);

// Opens Thunderbird: `path` when given, else the Applications folder's copy,
// then the home folder's. Prints a hint when none could be opened.
void openTB(flow& f, const std::string& path);

// Opens a file with its application; prints a hint naming the file when
// that fails.
void openPath(flow& f, const std::string& path);

// The first zelvar.mcpb in the kit folder (when given), beside the
// executable, then in the working directory; empty when there is none.
std::string findMcpb(const std::string& kit_dir);

}  // namespace zc::onboard
