#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "cli/usage.h"
#include "diag/diag.h"
#include "util/error.h"
#include "util/text.h"

namespace zc::cli {

namespace {

// Writes all of `data` to `fd`; the error names the path.
ErrorOr<void> writeAll(int fd, const std::string& path, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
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
  const bool* full = fs.Bool("full", "include folder names (operator asks for this explicitly)");
  const bool* to_stdout = fs.Bool("stdout", "print to the terminal instead of writing the Desktop file");
  fs.Parse(args);  // no reordering: whatever follows the first positional is ignored

  if (*to_stdout) {
    diag::Bundle(std::cout, kVersion, *full);
    std::cout.flush();
    return;
  }

  const std::string path = diag::BundlePath();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::ostringstream report;
  if (fd < 0) {
    const Error err = ErrnoError("open " + path, errno);
    diag::Bundle(report, kVersion, *full);
    printInstead(path, err, report.str());
    return;
  }
  diag::Bundle(report, kVersion, *full);
  auto written = writeAll(fd, path, report.str());
  // A report that did not reach the disk whole is not claimed as written.
  if (close(fd) != 0 && written) written = Fail(ErrnoError("close " + path, errno));
  if (!written) {
    printInstead(path, written.error(), report.str());
    return;
  }
  const std::string done =
      "Diagnostics written to " + util::Shown(path) +
      "\nIt's a small plain-text file \u2014 read it first, then send it to us however you "
      "like.\nNothing was sent anywhere by this tool.\n";
  std::fwrite(done.data(), 1, done.size(), stdout);
}

}  // namespace zc::cli
