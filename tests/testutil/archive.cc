/*
 * Turns a list of test entries into a tar or zip file through libarchive's streaming writer. One
 * pass sets format and filter, opens the file, then writes a header and any content for each entry
 * in list order. The first error is reported to the running test and ends the work, so a partial
 * file may remain.
 */
#include "testutil/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>

namespace zc::testutil {

void WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, ArchiveFormat format,
                  bool gzip) {
  // The deleter frees the writer on the early returns too.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  // Format and filter have to be chosen before the open below, which starts the output.
  switch (format) {
    case ArchiveFormat::kGnuTar:
      archive_write_set_format_gnutar(a.get());
      break;
    case ArchiveFormat::kPaxTar:
      archive_write_set_format_pax_restricted(a.get());
      break;
    case ArchiveFormat::kUstarTar:
      archive_write_set_format_ustar(a.get());
      break;
    case ArchiveFormat::kZip:
      archive_write_set_format_zip(a.get());
      break;
  }
  if (gzip) archive_write_add_filter_gzip(a.get());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    ADD_FAILURE() << "open " << path << ": " << archive_error_string(a.get());
    return;
  }
  for (const ArchiveEntry& t : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), t.name.c_str());
    // A fixed time keeps stored dates independent of when the test runs.
    archive_entry_set_mtime(e.get(), 1765792210, 0);
    switch (t.kind) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // The header goes out before the content and carries this size, so it must equal the bytes
        // written later.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(t.data.size()));
        break;
      case ArchiveEntry::kFolder:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), t.target.c_str());
        break;
      case ArchiveEntry::kHardlink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // A hard link carries only its target's name: no size is set and no content follows.
        archive_entry_set_hardlink(e.get(), t.target.c_str());
        break;
    }
    // libarchive's codes fall below zero as they get worse, so a mere warning passes here and only
    // a failed or fatal header stops the work.
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
      ADD_FAILURE() << "write header " << t.name << ": " << archive_error_string(a.get());
      return;
    }
    // Links, folders and empty files have no content to write. A short count is a failure as well
    // as a negative one.
    if (t.kind == ArchiveEntry::kFile && !t.data.empty() &&
        archive_write_data(a.get(), t.data.data(), t.data.size()) != static_cast<la_ssize_t>(t.data.size())) {
      ADD_FAILURE() << "write " << t.name << ": " << archive_error_string(a.get());
      return;
    }
  }
  // Closing writes the archive's trailer and flushes the filter, so errors can still surface here.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    ADD_FAILURE() << "close " << path << ": " << archive_error_string(a.get());
}

}  // namespace zc::testutil
