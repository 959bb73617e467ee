/*
 * Writes the plain-text diagnostics report that a user can send on. Bundle works from top to
 * bottom: a preamble, the environment taken from one doctor assessment, the store through
 * writeStore, the folder list when asked for, and the end of the step log. Lines go out as they
 * are made, so a part that fails costs its own lines and leaves the earlier ones standing.
 * BundlePath only works out where such a report belongs and creates nothing.
 */
#include <cstdlib>
#include <filesystem>

#include "diag/diag.h"
#include "doctor/doctor.h"
#include "store/store.h"
#include "tbdrop/discover.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/time.h"

namespace zc::diag {

namespace {

using util::Shown;

constexpr char kBundleName[] = "zelvar-diagnostics.txt";

void line(std::ostream& out, const std::string& text) { out << text << '\n'; }

const char* truth(bool v) { return v ? "true" : "false"; }

// The offset is looked up for this very instant, so the one in force now is used where clocks
// change during the year.
std::string localNow() {
  util::Time t = util::Now();
  t.offset = util::LocalOffsetAt(t.unix_secs);
  return util::FormatRFC3339(t);
}

// The macOS product version, as the machine checks read it.
std::string macOSVersion() { return doctor::MacOSVersion(); }

// Each stage needs the one before it: no file ends the section, a store that will not open leaves
// just its size, and one whose status cannot be read is still closed.
void writeStore(std::ostream& out, const doctor::Assessment& a) {
  line(out, "store:");
  if (!a.StoreExists) {
    line(out, "  no store yet (nothing has been collected)");
    return;
  }
  if (const util::FileInfo info = util::InfoOf(a.StorePath); info.Exists()) {
    line(out, "  orvel.db: " + util::Megabytes(static_cast<uint64_t>(info.Size)) + " MB");
  }
  auto s = store::OpenReadOnly(a.StorePath);
  if (!s) return;
  if (auto status = store::ReadStatus(*s)) {
    line(out, "  messages: " + std::to_string(status->Messages) +
                  " (fts rows: " + std::to_string(status->FTSRows) + ")");
    for (const store::SourceStatus& src : status->Sources) {
      // Ten characters keep just the date of a timestamp written like 2024-03-05T08:00:00Z.
      line(out, "  source " + Shown(src.SourceID) + ": " + std::to_string(src.In) + " in / " +
                    std::to_string(src.Out) + " out / " + std::to_string(src.Threads) + " threads, span " +
                    Shown(util::FirstChars(src.FirstTS, 10)) + " \u2192 " +
                    Shown(util::FirstChars(src.LastTS, 10)) + ", last run " + Shown(src.LastRunAt) + " (" +
                    Shown(src.LastRunOK) + ")");
    }
  }
  (void)s->Close();
}

}  // namespace

std::string BundlePath() {
  const std::optional<std::string> home = util::HomeDir();
  // Without a home folder the name stays relative, so it resolves against the working directory.
  if (!home) return kBundleName;
  const std::filesystem::path desktop = std::filesystem::path(*home) / "Desktop";
  if (util::InfoOf(desktop.string()).IsDirectory())
    return (desktop / kBundleName).lexically_normal().string();
  return (std::filesystem::path(*home) / kBundleName).lexically_normal().string();
}

void Bundle(std::ostream& out, const std::string& version, bool full) {
  line(out, "Zelvar companion \u2014 diagnostics");
  line(out, "generated: " + localNow() + "   tool: " + version + "   os: " + util::kBuildOS + "/" +
                util::kBuildArch + " " + Shown(macOSVersion()));
  line(out, "");
  line(out, "Everything in this file is readable on purpose \u2014 look it over before sending.");
  line(out, "It contains counts, states, and the tool's own step log (which includes your");
  line(out, "email address) \u2014 never message content, never credentials.");
  line(out, "");

  // Several probes behind this call each wait for a system tool, up to the probe time limit, so it
  // can take a while.
  const doctor::Assessment a = doctor::Assess("");
  line(out, "environment:");
  line(out, std::string("  thunderbird installed:   ") + truth(a.ThunderbirdInstalled));
  line(out, "  thunderbird stores:      " + std::to_string(a.Profiles.size()) + " profiles, " +
                util::Megabytes(static_cast<uint64_t>(a.SyncedBytes)) +
                " MB synced, sent-folder present: " + truth(a.SentStores > 0));
  line(out, std::string("  claude desktop:          ") + truth(a.ClaudeInstalled));
  line(out, std::string("  route A (bridge) ready:  ") + truth(a.RouteAReady));
  line(out, std::string("  route B (pst) possible:  ") + truth(a.RouteBPossible));
  line(out, "");
  writeStore(out, a);

  if (full) {
    line(out, "");
    line(out, "thunderbird stores (--full):");
    for (const doctor::Profile& p : a.Profiles) {
      // Stores that Collected() turns down are listed too, so these sizes can add up to more than
      // the synced total above.
      for (const doctor::MailStore& s : p.Stores) {
        line(out, "  " + util::PadRight(tbdrop::KindName(s.Kind), 7) + " " + Shown(s.Folder) + " (" +
                      util::Megabytes(static_cast<uint64_t>(s.Bytes)) + " MB)");
      }
    }
  }

  line(out, "");
  line(out, "recent steps (onboard.log tail):");
  auto log_path = LogPath();
  if (!log_path) return;
  std::vector<std::string> tail;
  if (!ReadLogTail(*log_path, kLogTailLines, &tail)) {
    line(out, "  (no onboard.log yet)");
    return;
  }
  // The tail comes oldest line first: of a log with 100 lines, the 61st to the 100th are shown.
  for (const std::string& l : tail) line(out, "  " + Shown(l));
}

}  // namespace zc::diag
