#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "diag/diag.h"
#include "util/error.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::cli {

namespace {

// Puts `data` at `path` whole or not at all: it is written to a new file
// beside it, then renamed over the name. Whatever stood at the name before
// (a link planted there, a pipe, an older report) is replaced, never
// written through.
ErrorOr<void> replaceFile(const std::string& path, const std::string& data) {
  // A folder at the name is no place for the report, and renaming over it
  // would fail only after the work.
  if (util::InfoOf(path, /*follow=*/false).IsDirectory()) return Fail(ErrnoError("open " + path, EISDIR));
  std::string tmp;
  int fd = -1;
  for (int i = 0; fd < 0 && i < 100; ++i) {
    tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(i);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);  // for the user alone
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  auto written = util::WriteAll(fd, data, path);
  // A report that did not reach the disk whole is not claimed as written.
  if (close(fd) != 0 && written) written = Fail(ErrnoError("close " + path, errno));
  if (written && rename(tmp.c_str(), path.c_str()) != 0) written = Fail(ErrnoError("rename " + path, errno));
  if (!written) unlink(tmp.c_str());
  return written;
}

void printInstead(const std::string& path, const Error& err, const std::string& report) {
  const std::string note = "couldn't write " + util::Shown(path) + " (" + util::Shown(err.Message()) +
                           ") \u2014 printing instead:\n\n";
  std::fflush(stdout);
  std::fwrite(note.data(), 1, note.size(), stderr);
  std::fwrite(report.data(), 1, report.size(), stdout);
}

}  // namespace

void cmdDiagnose(const std::vector<std::string>& args) {
  FlagSet fs("diagnose");
  defineFlags(fs, "diagnose");
  const bool* full = fs.BoolValue("full");
  const bool* to_stdout = fs.BoolValue("stdout");
  fs.Parse(args);  // no reordering: whatever follows the first positional is ignored

  if (*to_stdout) {
    diag::Bundle(std::cout, kVersion, *full);
    std::cout.flush();
    return;
  }

  const std::string path = diag::BundlePath();
  std::ostringstream report;
  diag::Bundle(report, kVersion, *full);
  if (auto r = replaceFile(path, report.str()); !r) {
    printInstead(path, r.error(), report.str());
    return;
  }
  const std::string done =
      "Diagnostics written to " + util::Shown(path) +
      "\nIt's a small plain-text file \u2014 read it first, then send it to us however you "
      "like.\nNothing was sent anywhere by this tool.\n";
  std::fwrite(done.data(), 1, done.size(), stdout);
}

}  // namespace zc::cli
