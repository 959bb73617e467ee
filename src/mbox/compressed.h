#pragma once

// Single mbox files compressed whole (gzip, bzip2, xz, zstd). Internal to
// the mbox module: OpenDrop is the way in.

#include <string>
#include <string_view>

#include "mbox/drop.h"
#include "util/error.h"

namespace zc::mbox {

// True for a path ending in ".gz", ".bz2", ".xz" or ".zst" (any letter
// case) that is not a tar archive.
bool isCompressedPath(std::string_view path);

// Hashes the compressed file (the file the user has) and takes its
// decompressed content as one plain mbox stream, decompressed as it is read
// and never held whole. Data that is not compressed at all is read as it
// is. Errors: those of util::HashFile; a damaged stream fails when it is read.
ErrorOr<Drop> openCompressedDrop(const std::string& path);

}  // namespace zc::mbox
