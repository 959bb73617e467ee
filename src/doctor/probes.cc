#include <cmath>
#include <cstdlib>
#include <string>

#include "doctor/doctor.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace zc::doctor {

namespace {

std::chrono::milliseconds g_probe_time_limit{15000};

// What a probe reads of a tool's output; the answers are a line or two.
constexpr size_t kProbeMaxOutput = 64 * 1024;

ErrorOr<std::string> probe(const std::string& name, const std::vector<std::string>& args,
                           bool combine_stderr = false) {
  util::CommandOptions opts;
  opts.CombineStderr = combine_stderr;
  opts.TimeLimit = g_probe_time_limit;
  opts.MaxOutput = kProbeMaxOutput;
  return util::CommandOutput(name, args, opts);
}

// A decimal floating-point number that takes up the whole text; 0 otherwise
// (also for infinities and NaN, which no real disk reports).
double parseNumber(std::string_view text) {
  if (text.empty()) return 0;
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return 0;
  // Hexadecimal forms are not decimal numbers.
  if (s.find_first_of("xX") != std::string::npos) return 0;
  return v;
}

}  // namespace

std::chrono::milliseconds ProbeTimeLimit() { return g_probe_time_limit; }
void SetProbeTimeLimit(std::chrono::milliseconds limit) { g_probe_time_limit = limit; }

std::string MacOSVersion() {
  auto out = probe("sw_vers", {"-productVersion"});
  if (!out) return "unknown";
  return std::string(util::TrimSpace(*out));
}

double diskFreeGB() {
  auto out = probe("df", {"-k", "/"});
  if (!out) return 0;
  const std::vector<std::string_view> lines = util::Split(util::TrimSpace(*out), '\n');
  if (lines.size() < 2) return 0;
  const std::vector<std::string_view> fields = util::Fields(lines.back());
  if (fields.size() < 4) return 0;
  return parseNumber(fields[3]) / 1e6;
}

bool isAdminDarwin() {
  auto out = probe("id", {"-Gn"});
  if (!out) return false;
  for (std::string_view group : util::Fields(*out)) {
    if (group == "admin") return true;
  }
  // Root may install into /Applications as an administrator does.
  auto uid = probe("id", {"-u"});
  return uid && util::TrimSpace(*uid) == "0";
}

std::string mdmStatus() {
  auto out = probe("profiles", {"status", "-type", "enrollment"}, /*combine_stderr=*/true);
  if (!out) return "unknown";
  const std::string text = util::ToLower(*out);
  if (text.find("mdm enrollment: no") != std::string::npos && text.find("dep: no") != std::string::npos) {
    return "none";
  }
  if (text.find("mdm enrollment") != std::string::npos) return "enrolled";
  return "unknown";
}

std::string claudeDesktopVersion() {
  auto out = probe("defaults", {"read", util::ApplicationPath(kClaudeApp) + "/Contents/Info",
                                "CFBundleShortVersionString"});
  if (!out) return "";
  return std::string(util::TrimSpace(*out));
}

bool exists(const std::string& path) { return util::Exists(path); }
bool thunderbirdInstalled() {
  // Where onboarding installs it and opens it from: the system's
  // Applications folder, else the user's own.
  for (const std::string& app : util::ApplicationCandidates(kThunderbirdApp)) {
    if (exists(app)) return true;
  }
  return false;
}
bool claudeDesktopInstalled() { return exists(util::ApplicationPath(kClaudeApp)); }

}  // namespace zc::doctor
