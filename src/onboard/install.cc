#include "onboard/install.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "doctor/doctor.h"
#include "util/files.h"
#include "util/interrupt.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/scope.h"
#include "util/self.h"
#include "util/text.h"

namespace zc::onboard {
namespace {

// The download may take long on a slow line (curl's own limit is 300 s);
// copying a large application off a disk image can take minutes on a slow
// disk. Every other tool answers within the probes' limit, or hangs.
constexpr std::chrono::milliseconds kDownloadLimit{330'000};
constexpr std::chrono::milliseconds kCopyLimit{600'000};

// Runs a command with its standard output and error captured together. A
// command that hangs is killed once `limit` has passed (the probes' limit
// when none is given) and counts as failed.
util::CommandResult runCaptured(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = doctor::ProbeTimeLimit()) {
  util::CommandOptions opts;
  opts.CombineStderr = true;
  opts.TimeLimit = limit;
  // Ctrl-C during the installation stops the running tool, so that the
  // clean-up (detach, remove) can run.
  opts.StopOnInterrupt = true;
  return util::RunCommand(name, args, opts);
}

// A clean-up command: it runs to its end (within the probes' limit) even
// after an interrupt.
void runCleanup(const std::string& name, const std::vector<std::string>& args) {
  util::CommandOptions opts;
  opts.CombineStderr = true;
  opts.TimeLimit = doctor::ProbeTimeLimit();
  (void)util::RunCommand(name, args, opts);
}

// How much of a failed command's output its error quotes: the last lines,
// where tools say what went wrong, not a megabyte of progress and noise.
constexpr size_t kOutputTail = 2048;

// "<failure> (<trimmed output>)", the way a failed step quotes its command:
// only the end of a long output ("…" marks the cut, which falls at a line's
// start where one is near). Whoever shows it escapes it for the terminal.
std::string failureText(const util::CommandResult& r) {
  std::string_view out = util::TrimSpace(r.Output);
  std::string cut;
  if (out.size() > kOutputTail) {
    out.remove_prefix(out.size() - kOutputTail);
    if (size_t nl = out.find('\n'); nl != std::string_view::npos && nl + 1 < out.size()) {
      out.remove_prefix(nl + 1);
    }
    cut = "…";
  }
  return r.Failure + " (" + cut + std::string(out) + ")";
}

std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Copies the application into `folder` under a temporary name, then renames
// it into place, so that a copy that fails halfway never leaves a half
// application under the real name (which would then pass for installed);
// the partial copy is removed. An application already there is replaced
// only once the new one is whole.
util::CommandResult copyApp(const std::string& app, const std::string& folder) {
  const std::string partial = folder + "/.Thunderbird.app.zelvar-partial";
  const std::string old = folder + "/.Thunderbird.app.zelvar-old";
  const std::string final_path = folder + "/Thunderbird.app";
  std::error_code ec;
  std::filesystem::remove_all(partial, ec);  // left by a run that was killed
  util::CommandResult r = runCaptured("cp", {"-R", app, partial}, kCopyLimit);
  if (r.ok()) {
    std::filesystem::remove_all(old, ec);
    const bool had = util::Exists(final_path) && ::rename(final_path.c_str(), old.c_str()) == 0;
    if (::rename(partial.c_str(), final_path.c_str()) != 0) {
      r.Failure = ErrnoError("rename " + partial, errno).Message();
      if (had) (void)::rename(old.c_str(), final_path.c_str());
    } else if (had) {
      std::filesystem::remove_all(old, ec);
    }
  }
  if (!r.ok()) std::filesystem::remove_all(partial, ec);
  return r;
}

}  // namespace

ErrorOr<std::string> installThunderbird(flow& f) {
  // Ctrl-C (or SIGTERM, SIGHUP) is caught while installing and stops it
  // through the same ways out as a failure, so the disk image is detached
  // and the temporary files are removed; the caller then stops with
  // "interrupted". It goes away last, after the clean-up.
  util::InterruptScope interrupts;
  const auto stopped = [] { return util::Interrupted(); };
  // A folder of our own inside the temporary folder: fixed names directly in
  // a shared /tmp would let another user plant a link where the image is
  // written or mounted.
  std::string tmpl = tempDir() + "/zelvar-tb-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');

  f.say("  downloading Thunderbird (official Mozilla build)…");
  if (::mkdtemp(buf.data()) == nullptr)
    return Fail(ErrnoError("download failed: create temporary folder", errno));
  const std::string work(buf.data());
  const std::string image = work + "/zelvar-thunderbird.dmg";
  const std::string mount = work + "/zelvar-tb-mount";
  // Removed one by one, never recursively: should the image still be
  // mounted, nothing inside it is touched.
  util::ScopeExit remove_work([&] {
    (void)::unlink(image.c_str());
    (void)::rmdir(mount.c_str());
    (void)::rmdir(work.c_str());
  });

  auto dl = runCaptured("curl", {"-fsSL", "--max-time", "300", "-o", image, kThunderbirdDownloadURL},
                        kDownloadLimit);
  if (stopped()) return Err("interrupted");
  if (!dl.ok()) return Err("download failed: " + failureText(dl));

  // Detached on every way out, also when the attach was stopped midway.
  util::ScopeExit detach([&] {
    if (util::Exists(mount)) runCleanup("hdiutil", {"detach", mount, "-quiet"});
  });
  // Not -quiet: that closes hdiutil's standard error too, and a failed
  // attach would not say why. Its standard output (the mounted devices) is
  // of no use here.
  util::CommandOptions attach_opts;
  attach_opts.StderrOnly = true;
  attach_opts.TimeLimit = doctor::ProbeTimeLimit();
  attach_opts.StopOnInterrupt = true;
  auto att = util::RunCommand("hdiutil", {"attach", image, "-nobrowse", "-mountpoint", mount}, attach_opts);
  if (stopped()) return Err("interrupted");
  if (!att.ok()) return Err("mount failed: " + failureText(att));

  const std::string app = mount + "/Thunderbird.app";
  if (!util::Exists(app)) return Err("Thunderbird.app not found in the disk image");

  auto sig = runCaptured(
      "codesign", {"--verify", "--deep", "--strict", std::string("-R") + kThunderbirdRequirement, app});
  if (stopped()) return Err("interrupted");
  if (!sig.ok()) return Err("Thunderbird.app failed signature verification: " + failureText(sig));

  f.say("  installing to Applications…");
  std::string dest = util::ApplicationsDir();
  auto cp = copyApp(app, dest);
  if (stopped()) return Err("interrupted");
  if (!cp.ok()) {
    const std::optional<std::string> home = util::HomeDir();
    if (!home) return Err("copy failed: " + failureText(cp));
    dest = *home + "/Applications";
    if (!util::MakeDirs(dest, 0755)) return Err("copy failed: " + failureText(cp));
    f.say("  (/Applications isn't writable here — using your own Applications folder)");
    auto cp2 = copyApp(app, dest);
    if (stopped()) return Err("interrupted");
    if (!cp2.ok()) return Err("copy failed: " + failureText(cp2));
  }
  return dest + "/Thunderbird.app";
}

void openTB(flow& f, const std::string& path) {
  const std::vector<std::string> candidates =
      path.empty() ? util::ApplicationCandidates("Thunderbird.app") : std::vector<std::string>{path};
  for (const std::string& c : candidates) {
    if (c.empty() || !util::Exists(c)) continue;
    if (runCaptured("open", {c}).ok()) return;
  }
  f.say("  (Couldn't open it automatically — open Thunderbird from your Applications folder.)");
}

void openPath(flow& f, const std::string& path) {
  if (runCaptured("open", {path}).ok()) return;
  f.say("  (Couldn't open it automatically — double-click " + util::Shown(util::BaseName(path)) +
        " yourself.)");
}

std::string findMcpb(const std::string& kit_dir) {
  std::vector<std::string> candidates;
  if (!kit_dir.empty()) candidates.push_back(kit_dir + "/zelvar.mcpb");
  if (auto exe = util::ExecutablePath()) candidates.push_back(util::DirName(*exe) + "/zelvar.mcpb");
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) candidates.push_back(std::string(cwd) + "/zelvar.mcpb");
  for (const std::string& c : candidates) {
    if (util::Exists(c)) return c;
  }
  return "";
}

}  // namespace zc::onboard
