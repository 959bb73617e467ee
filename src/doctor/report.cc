
/*
 * Writes the doctor report and picks the recommended route. Run makes the Thunderbird discovery
 * once and hands it both to WriteReport and, through a callback, to the later assessment.
 * WriteReport has writeRoutes print the route parts, flushes, and only then calls the slow machine
 * probes for writeMachine. The readiness found by writeRoutes is carried into writeMachine, so the
 * verdict and the closing recommendation rest on the same value.
 */
#include <cstdio>

#include "doctor/doctor.h"
#include "store/store.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/platform.h"
#include "util/text.h"

namespace zc::doctor {

namespace {

using util::Shown;

// 1024 * 1024 bytes; a profile whose collected stores hold less than this in total gets the
// offline sync warning.
constexpr int64_t kNearlyEmptyBytes = 1048576;
constexpr double kTightDiskGB = 10;

constexpr char kRouteA[] = "A (Thunderbird bridge)";
// Without a synced Thunderbird the file drop is the way in: an export the
// user has, or one Outlook for Mac makes.
constexpr char kDropOutlook[] = "file drop \u2014 export an .olm from Outlook, then drop it";
constexpr char kDropExport[] = "file drop \u2014 drop an export (see above), or set up Thunderbird";
constexpr size_t kWidth = 80;

// `text` in lines of at most 80 code points, the first after `first`, the
// others after `rest`.
void wrapped(std::ostream& out, const std::string& first, const std::string& rest, const std::string& text) {
  // The line is built up here and written only when the next word does not fit, or at the end.
  std::string line = first;
  size_t cols = 0;
  auto width = [](const std::string& s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a three-byte
    // arrow counts as one column.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  cols = width(line);
  bool empty = true;
  for (std::string_view word : util::Split(text, ' ')) {
    const std::string w(word);
    // The 1 is the space before the word: at 75 columns a word of 4 still fits (80), while one of
    // 5 makes 81 and starts a new line. A line that holds only its prefix is never broken, so a
    // word too long for any line is written whole instead of leaving a bare prefix behind.
    if (!empty && cols + 1 + width(w) > kWidth) {
      out << line << '\n';
      line = rest;
      cols = width(line);
      empty = true;
    }
    if (!empty) {
      line += ' ';
      ++cols;
    }
    line += w;
    cols += width(w);
    empty = false;
  }
  // The last line is still pending after the loop.
  out << line << '\n';
}

void p(std::ostream& out, const std::string& line) { out << line << '\n'; }

const char* mark(bool ok) { return ok ? "\u2713" : "\u2717"; }

// The leading space lets the caller append the note directly; without a filter it adds nothing.
std::string filterNote(const std::string& server) {
  if (server.empty()) return "";
  return " matching --server " + Shown(server);
}

std::string sentNote(int sent) {
  if (sent <= 0) return "";
  return " incl. " + std::to_string(sent) + " Sent-class";
}

std::string verdict(bool ready) {
  if (ready) return "GO \u2014 `zelvar-collect drop-thunderbird --self <their@addr>` will ingest now";
  return "NO-GO yet \u2014 needs Thunderbird account + finished offline sync (see above)";
}

// Rounds to a whole number, so 41.7 becomes "42"; the fixed buffer is bounded by snprintf.
std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The two route parts; returns whether route A is ready.
bool writeRoutes(std::ostream& out, const std::string& server, const std::vector<Profile>& profiles,
                 bool thunderbird_installed, bool outlook_installed) {
  // No probe runs in this part: it uses just what the caller passed in, which is why it can be
  // shown before the slow checks.
  p(out, std::string("zelvar-collect doctor \u2014 local preflight (") + util::kBuildOS + "/" +
             util::kBuildArch + ", no network calls)");
  p(out, "");
  p(out, "Route A \u2014 Thunderbird bridge");
  p(out, std::string("  ") + mark(thunderbird_installed) + " Thunderbird installed");
  bool ready = false;
  if (profiles.empty()) {
    p(out, "  \u2717 no Thunderbird profile with mail stores found");
    if (!thunderbird_installed) {
      p(out, "    \u2192 not installed: install Thunderbird only if Route B below is NO-GO.");
    } else {
      p(out, "    \u2192 Thunderbird is installed but has no synced account yet: add the M365");
      p(out, "      account, tick 'keep messages on this computer', let folders sync.");
    }
  }
  for (const Profile& prof : profiles) {
    p(out, "  \u2713 profile " + Shown(util::BaseName(prof.Dir)));
    if (prof.Servers.empty()) p(out, "      (no IMAP servers" + filterNote(server) + ")");
    for (const std::string& s : prof.Servers) p(out, "      server " + Shown(s));
    // The counters start afresh for each profile, so the warnings below judge every profile by
    // itself and a well-filled one does not hide an empty one.
    int n = 0;
    int sent = 0;
    int64_t bytes = 0;
    for (const MailStore& st : prof.Stores) {
      if (!st.Collected()) continue;
      ++n;
      if (st.IsSent) ++sent;
      bytes += st.Bytes;
    }
    p(out, "      stores: " + std::to_string(n) + " ingestible (" +
               util::Megabytes(static_cast<uint64_t>(bytes)) + " MB)" + sentNote(sent));
    // One profile with a collected store is enough; later profiles without any do not take it
    // back.
    if (n > 0) ready = true;
    // Both warnings need n > 0, since a profile without collected stores already shows 0
    // ingestible. They do not change the verdict.
    if (n > 0 && bytes < kNearlyEmptyBytes) {
      p(out, "      \u26a0 stores look nearly empty \u2014 offline sync may still be running or is");
      p(out, "        disabled; check Synchronization & Storage, then re-run doctor.");
    }
    if (n > 0 && sent == 0) {
      p(out, "      \u26a0 no Sent-class store found \u2014 sent mail (the user's own voice) would be");
      p(out, "        missing; enable sync on the Sent folder before dropping.");
    }
  }
  p(out, "  Route A verdict: " + verdict(ready));
  p(out, "");
  p(out, "Route B \u2014 Outlook PST export");
  p(out, std::string("  ") + mark(outlook_installed) + " Outlook for Mac " +
             (outlook_installed ? "installed" : "not installed"));
  p(out, "  \u2717 PST export DOES NOT EXIST on macOS \u2014 Outlook for Mac exports .olm, which");
  p(out, "    the file drop below reads (Outlook: File \u2192 Export).");
  p(out, "  Route B verdict: NO-GO on this machine");
  p(out, "");
  p(out, "File drop \u2014 an export you already have");
  p(out, "  \u00b7 `zelvar-collect drop <file> --self <their@addr>` reads:");
  wrapped(out, "    ", "    ", kDropFormats);
  p(out, "");
  return ready;
}

// The machine and store parts and the closing line; returns the route.
std::string writeMachine(std::ostream& out, const Assessment& a, bool ready, bool outlook_installed) {
  p(out, "Machine");
  if (!a.MacOS.empty()) p(out, "  \u00b7 macOS " + Shown(a.MacOS));
  // 0 stands for an unreadable value, so the line is left out instead of reporting a full disk.
  if (a.DiskFreeGB > 0) {
    // The unrounded value is compared: exactly 10 passes, anything below gets the warning.
    const bool roomy = a.DiskFreeGB >= kTightDiskGB;
    p(out, std::string("  ") + mark(roomy) + " disk free: " + fixed0(a.DiskFreeGB) + " GB" +
               (roomy ? "" : "  \u26a0 tight for a large mailbox sync \u2014 check before starting"));
  }
  p(out, std::string("  ") + mark(a.Admin) +
             " admin user (needed for /Applications installs; ~/Applications fallback exists)");
  // The remaining answer, "unknown", prints nothing, so the report claims neither presence nor
  // absence of management.
  if (a.MDM == "none") {
    p(out, "  \u2713 no device management detected");
  } else if (a.MDM == "enrolled") {
    p(out, "  \u26a0 this Mac is under device management (MDM) \u2014 unsigned tools and new apps");
    p(out, "    may be blocked by policy; expect surprises, have the IT one-pager ready");
  }
  p(out, "");
  p(out, "Store & serve");
  if (!a.StorePath.empty()) {
    // The file is looked up again here because its size is needed too. An empty path, when there
    // is no home directory, skips the store lines altogether.
    if (const util::FileInfo store = util::InfoOf(a.StorePath); !store.Exists()) {
      p(out, "  \u00b7 no orvel store yet (will be created at " + Shown(a.StorePath) + " on first drop)");
    } else {
      p(out, "  \u2713 orvel store exists: " + Shown(a.StorePath) + " (" +
                 util::Megabytes(static_cast<uint64_t>(store.Size)) + " MB)");
      if (a.StoreLeftOpen) {
        p(out, std::string("    ") + store::kLeftInWalMode);
        p(out, std::string("    ") + store::kLeftInWalModeHint);
      }
    }
  }
  if (a.AppleMail == "readable") {
    p(out, "  \u2713 Apple Mail store readable: " + Shown(a.AppleMailPath) +
               " (`zelvar-collect drop-applemail --self <their@addr>`)");
  } else if (a.AppleMail == "denied") {
    p(out,
      "  \u2717 Apple Mail store not readable \u2014 give the terminal Full Disk Access in System Settings "
      "\u2192 Privacy & Security");
  } else {
    p(out, "  \u00b7 no Apple Mail store (~/Library/Mail)");
  }
  std::string claude = std::string("  ") + mark(a.ClaudeInstalled) + " Claude Desktop ";
  if (a.ClaudeInstalled) {
    claude += "installed";
    if (!a.ClaudeVersion.empty()) {
      // Appended piece by piece: GCC 12 at -O2 takes `" " + text` appended
      // in place for an overlapping copy (-Wrestrict) and fails the build.
      claude += ' ';
      claude += Shown(a.ClaudeVersion);
    }
  } else {
    claude += "not installed \u2014 install it before the extension step";
  }
  p(out, claude);
  p(out, "");
  // A ready route A wins even when Outlook is installed; Outlook only decides which file drop
  // advice is given otherwise.
  const std::string route = ready ? kRouteA : outlook_installed ? kDropOutlook : kDropExport;
  p(out, "Recommended route: " + route);
  return route;
}

}  // namespace

// The order matters: assess() may block for several probe time limits, so the routes must be
// written and flushed before it is called.
std::string WriteReport(std::ostream& out, const std::string& server, const std::vector<Profile>& profiles,
                        bool thunderbird_installed, bool outlook_installed,
                        const std::function<Assessment()>& assess) {
  const bool ready = writeRoutes(out, server, profiles, thunderbird_installed, outlook_installed);
  // The machine probes may each take up to their time limit; show the routes meanwhile.
  out.flush();
  return writeMachine(out, assess(), ready, outlook_installed);
}

std::string Run(std::ostream& out, const std::string& server) {
  const std::vector<Profile> profiles = tbdrop::Discover(server, tbdrop::LocalFolders::Skip);
  // The callback holds `profiles` by reference, which is sound because WriteReport calls it before
  // returning. AssessWith takes its argument by value, so it gets a copy and the list passed to
  // WriteReport stays intact.
  return WriteReport(out, server, profiles, thunderbirdInstalled(),
                     exists(util::ApplicationPath(kOutlookApp)), [&] { return AssessWith(profiles); });
}

}  // namespace zc::doctor
