#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/files.h"
#include "util/stream.h"

// Dropped files: mbox text split into messages, and the containers it comes
// in (a plain or compressed file, a takeout .zip or .tgz). This module owns
// the split and the streams; what becomes of each message is ingest's.
namespace zc::mbox {

// One mbox stream of a drop: the whole file, or one entry of a takeout
// archive.
struct Stream {
  // The archive entry's name exactly as stored (case and folders kept);
  // empty for a plain mbox file. Never used as a path.
  std::string Name;
  // Opens the stream from its beginning (decompressing an archive entry on
  // the fly). The caller owns and closes what it returns.
  std::function<ErrorOr<std::unique_ptr<util::ByteSource>>()> Open;
};

// A dropped export file: one mbox file or a takeout archive (.zip, .tgz,
// .tar.gz, .tar) of mbox files.
struct Drop {
  std::string Path;           // as the caller gave it
  std::string ContainerHash;  // SHA-256 of the file, 64 lower-case hex digits
  std::vector<Stream> Streams;
  // Damage met while a tar archive was listed, past its first .mbox entry
  // ("read <entry>: <cause>"): the streams before it are kept, and the
  // ingest notes this so the run is not taken for complete. Empty
  // otherwise.
  std::string Note;
  // The file's stamp taken before it was hashed, for a drop read as one
  // stream; a later stamp that differs says the file is still being
  // written. Nothing when unknown.
  std::optional<util::FileStamp> Stamp;

  // The provenance reference of the message at `offset` of stream `name`:
  // "<hash>#<offset>" for a plain file, "<hash>#<name>#<offset>" for an
  // archive entry. Nothing in the name is escaped.
  std::string RawRef(std::string_view name, int64_t offset) const;
};

// Hashes the file, then lists its mbox streams: a path ending in ".zip"
// (any letter case) is read as a zip archive whose entries ending in
// ".mbox" are the streams, in the order of its central directory; a path
// ending in ".tgz", ".tar.gz" or ".tar" is read as a tar archive whose
// regular files ending in ".mbox" are the streams, in archive order; a
// path ending in ".gz", ".bz2", ".xz" or ".zst" is one plain stream,
// decompressed as it is read (the hash stays the compressed file's); any
// other path is one plain stream. Errors: those of util::HashFile; "open takeout
// zip: <cause>"; "open takeout archive: <cause>"; "no .mbox entries inside
// <path>".
ErrorOr<Drop> OpenDrop(const std::string& path);

// Hashes the file, then opens it as a zip archive whose streams are the
// entries whose names (as stored) `qualifies` accepts, in the order of its
// central directory; each is decompressed as it is read, never extracted.
// No qualifying entry gives a Drop without streams. Errors: those of
// util::HashFile; "open <what>: <cause>" when the file is no readable zip.
ErrorOr<Drop> OpenZipDrop(const std::string& path, std::string_view what,
                          const std::function<bool(std::string_view)>& qualifies);

// Hashes the file and takes it as one unnamed stream that `open` reads.
// Errors: those of util::HashFile.
ErrorOr<Drop> OneStreamDrop(const std::string& path,
                            std::function<ErrorOr<std::unique_ptr<util::ByteSource>>()> open);

// Hashes the file and takes it as one plain mbox stream, whatever its name:
// a mail client's folder file named "Backup.zip" is still mbox text.
// Errors: those of util::HashFile.
ErrorOr<Drop> OpenMboxFile(const std::string& path);

}  // namespace zc::mbox
