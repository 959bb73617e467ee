#include "doctor/doctor.h"
#include "store/store.h"

namespace zc::doctor {

Assessment Assess(const std::string& server) {
  Assessment a;
  a.ThunderbirdInstalled = thunderbirdInstalled();
  a.ClaudeInstalled = claudeDesktopInstalled();
  a.DiskFreeGB = diskFreeGB();
  a.MacOS = MacOSVersion();
  a.Admin = isAdminDarwin();
  a.MDM = mdmStatus();
  if (a.ClaudeInstalled) a.ClaudeVersion = claudeDesktopVersion();
  a.Profiles = discoverProfiles(server);
  for (const Profile& p : a.Profiles) {
    for (const MailStore& s : p.Stores) {
      if (!s.Collected()) continue;
      a.SyncedBytes += s.Bytes;
      if (s.IsSent) ++a.SentStores;
      a.RouteAReady = true;
    }
  }
  if (auto path = store::DefaultDBPath()) {
    a.StorePath = *path;
    a.StoreExists = exists(a.StorePath);
  }
  return a;
}

}  // namespace zc::doctor
