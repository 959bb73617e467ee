#pragma once

#include <archive.h>

#include <memory>
#include <string>

// What the readers of tar archives and of compressed mbox files share of
// libarchive: an owned reader handle and its error text.
namespace zc::mbox {

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The reader's last error, or a plain word when it has none.
inline std::string archiveErrorText(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

}  // namespace zc::mbox
