#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mbox/source.h"
#include "util/error.h"

namespace zc::mbox {

// One mbox stream of a drop: the whole file, or one entry of a zip archive.
struct Stream {
  // The zip entry's name exactly as stored (case and folders kept); empty
  // for a plain mbox file.
  std::string Name;
  // Opens the stream from its beginning (decompressing a zip entry on the
  // fly). The caller owns and closes what it returns.
  std::function<ErrorOr<std::unique_ptr<ByteSource>>()> Open;
};

// A dropped export file: one mbox file or a takeout zip of mbox files.
struct Drop {
  std::string Path;           // as the caller gave it
  std::string ContainerHash;  // SHA-256 of the file, 64 lower-case hex digits
  std::vector<Stream> Streams;

  // The provenance reference of the message at `offset` of stream `name`:
  // "<hash>#<offset>" for a plain file, "<hash>#<name>#<offset>" for a zip
  // entry. Nothing in the name is escaped.
  std::string RawRef(std::string_view name, int64_t offset) const;
};

// SHA-256 of the file's bytes as 64 lower-case hex digits. The file is
// streamed, never held in memory. Errors: "open <path>: <cause>",
// "read <path>: <cause>".
ErrorOr<std::string> HashFile(const std::string& path);

// Hashes the file, then lists its mbox streams: a path ending in ".zip"
// (any letter case) is read as a zip archive whose entries ending in
// ".mbox" are the streams, in the order of its central directory; any other
// path is one plain stream. Errors: those of HashFile; "open takeout zip:
// <cause>"; "no .mbox entries inside <path>".
ErrorOr<Drop> OpenDrop(const std::string& path);

}  // namespace zc::mbox
