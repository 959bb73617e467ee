#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tbdrop/discover.h"

// The machine checks: the probes (system tools run with a time limit, the
// installed applications, the stores on disk), the assessment they make
// together, and the doctor report that recommends a route.
namespace zc::doctor {

using tbdrop::MailStore;
using tbdrop::Profile;

// What the file drop (`zelvar-collect drop`) reads; the report, the usage
// and every help text name the formats with this one list.
inline constexpr char kDropFormats[] =
    "mbox, takeout .zip/.tgz, Outlook .pst/.ost, Outlook for Mac .olm, Apple Mail exports (.mbox folders), "
    ".eml/.emlx";

// What the machine checks found; every field has a fallback, so the record
// is always complete.
struct Assessment {
  bool RouteAReady = false;     // some profile has an ingestible store
  bool RouteBPossible = false;  // never on this platform
  bool ThunderbirdInstalled = false;
  std::vector<Profile> Profiles;
  int64_t SyncedBytes = 0;  // over all ingestible stores
  int SentStores = 0;       // ingestible sent-class stores
  bool ClaudeInstalled = false;
  std::string ClaudeVersion;  // empty when not installed or unreadable
  // Apple Mail's store: "readable", "denied" (listing refused: no Full Disk
  // Access) or "none" (no library folder), and the library folder.
  std::string AppleMail = "none";
  std::string AppleMailPath;
  bool StoreExists = false;
  bool StoreLeftOpen = false;  // left in WAL mode by a collection that did not end
  std::string StorePath;       // empty when there is no home directory
  double DiskFreeGB = 0;       // 0 when unreadable
  std::string MacOS;           // "unknown" when the probe fails
  bool Admin = false;
  std::string MDM;  // "none", "enrolled" or "unknown"
};

// Each probe runs its system tool once, within this time limit (15 seconds
// unless a test shortens it); a tool that fails, is missing or runs past
// the limit gives the probe's fallback.
std::chrono::milliseconds ProbeTimeLimit();
void SetProbeTimeLimit(std::chrono::milliseconds limit);

// `sw_vers -productVersion`, trimmed; "unknown" when it fails.
std::string MacOSVersion();
// Available 1024-byte blocks of `df -k /` (fourth field of the last line)
// divided by 1,000,000; 0 when it fails or the output has no such field.
double diskFreeGB();
// Whether "admin" is one of the group names `id -Gn` prints, or the user
// is root (`id -u` prints 0).
bool isAdminDarwin();
// From `profiles status -type enrollment` (standard output and error):
// "none", "enrolled" or "unknown".
std::string mdmStatus();
// Claude Desktop's CFBundleShortVersionString read with `defaults`,
// trimmed; empty when it fails.
std::string claudeDesktopVersion();

// The application bundles the checks look for.
inline constexpr char kThunderbirdApp[] = "Thunderbird.app";
inline constexpr char kClaudeApp[] = "Claude.app";
inline constexpr char kOutlookApp[] = "Microsoft Outlook.app";

// Whether Thunderbird.app is in the Applications folder or in the home
// folder's own Applications folder.
bool thunderbirdInstalled();
bool claudeDesktopInstalled();
// Whether the path's file information can be read (links followed).
bool exists(const std::string& path);

// Runs every probe and discovery (with `server` as the IMAP server filter,
// without the local folders) and gathers the answers.
Assessment Assess(const std::string& server);
// The same with Thunderbird's discovery already made: `profiles`.
Assessment AssessWith(std::vector<Profile> profiles);

// The doctor report for `server`; returns the recommended route text (the
// report's last line without its label). Write errors are ignored.
std::string Run(std::ostream& out, const std::string& server);

// The report itself, from what Run gathered: the profiles of its own
// discovery and whether Thunderbird and Outlook are installed. The routes
// are written and flushed first; `assess` (the machine probes, which take
// a while) is called only then.
std::string WriteReport(std::ostream& out, const std::string& server, const std::vector<Profile>& profiles,
                        bool thunderbird_installed, bool outlook_installed,
                        const std::function<Assessment()>& assess);

}  // namespace zc::doctor
