/*
 * Gathers the answers of the probes, the mail discoveries and the store lookup into one
 * Assessment. Assess makes the Thunderbird discovery itself; a caller that already has the
 * profiles goes straight to AssessWith.
 */
#include <utility>

#include "applemail/discover.h"
#include "doctor/doctor.h"
#include "store/store.h"

namespace zc::doctor {

Assessment Assess(const std::string& server) {
  return AssessWith(tbdrop::Discover(server, tbdrop::LocalFolders::Skip));
}

Assessment AssessWith(std::vector<Profile> profiles) {
  Assessment a;
  a.ThunderbirdInstalled = thunderbirdInstalled();
  a.ClaudeInstalled = claudeDesktopInstalled();
  a.DiskFreeGB = diskFreeGB();
  a.MacOS = MacOSVersion();
  a.Admin = isAdminDarwin();
  a.MDM = mdmStatus();
  if (a.ClaudeInstalled) a.ClaudeVersion = claudeDesktopVersion();
  a.Profiles = std::move(profiles);
  for (const Profile& p : a.Profiles) {
    for (const MailStore& s : p.Stores) {
      // Stores that are not collected count for nothing; a single collected one makes route A
      // ready.
      if (!s.Collected()) continue;
      a.SyncedBytes += s.Bytes;
      if (s.IsSent) ++a.SentStores;
      a.RouteAReady = true;
    }
  }
  // Three answers: an error means "denied", an empty path keeps the default "none", and a found
  // library is "readable" only if its discovery succeeds.
  if (auto root = applemail::FindLibrary(applemail::MailDir()); !root) {
    a.AppleMail = "denied";
  } else if (!root->empty()) {
    a.AppleMailPath = *root;
    a.AppleMail = applemail::Discover(*root, "", applemail::LocalMailboxes::Skip) ? "readable" : "denied";
  }
  if (auto path = store::DefaultDBPath()) {
    a.StorePath = *path;
    a.StoreExists = exists(a.StorePath);
    a.StoreLeftOpen = a.StoreExists && store::LeftInWalMode(a.StorePath);
  }
  return a;
}

}  // namespace zc::doctor
