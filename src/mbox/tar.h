#pragma once

// Takeout archives in tar form, gzipped or not. Internal to the mbox module:
// OpenDrop is the way in.

#include <string>
#include <string_view>

#include "mbox/drop.h"
#include "util/error.h"

namespace zc::mbox {

// True for an archive entry name that holds an mbox: at least five
// characters ending in ".mbox", in any letter case.
bool isMboxEntry(std::string_view name);

// True for a path ending in ".tgz", ".tar.gz" or ".tar" (any letter case).
bool isTarPath(std::string_view path);

// Hashes the file and lists its regular-file .mbox entries in one pass
// over it (a tar has no index: listing means reading it through). Streams
// opened in archive order share one reader, so the ingest reads the
// archive once more, front to back; each entry is decompressed as it is
// read and never extracted. Errors: those of util::HashFile; "open takeout
// archive: <cause>" when the file is no archive, or is damaged before its
// first .mbox entry; "no .mbox entries inside <path>". Damage after the
// first .mbox entry keeps the streams listed before it and leaves the
// Drop's Note.
ErrorOr<Drop> openTarDrop(const std::string& path);

}  // namespace zc::mbox
