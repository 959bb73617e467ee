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

// Puts the report at `path` whole or not at all, for the user alone.
ErrorOr<void> replaceFile(const std::string& path, const std::string& data) {
  // A folder at the name is no place for the report, and renaming over it
  // would fail only after the work.
  if (util::InfoOf(path, util::Links::NoFollow).IsDirectory())
    return Fail(ErrnoError("open " + path, EISDIR));
  return util::ReplaceFile(path, data, 0600);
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
