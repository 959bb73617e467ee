#include "onboard/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace zc::onboard {
namespace {

// Runs a command with its standard output and error captured together.
util::CommandResult runCaptured(const std::string& name, const std::vector<std::string>& args) {
  util::CommandOptions opts;
  opts.CombineStderr = true;
  return util::RunCommand(name, args, opts);
}

// "<failure> (<trimmed output>)", the way a failed step quotes its command.
std::string failureText(const util::CommandResult& r) {
  return r.Failure + " (" + std::string(util::TrimSpace(r.Output)) + ")";
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with `mode` for every folder it creates.
bool makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = dirName(dir);
  if (parent != dir && !makeDirs(parent, mode)) return false;
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// Runs `fn` when the scope ends, on every way out.
template <class Fn>
class Deferred {
 public:
  explicit Deferred(Fn fn) : fn_(std::move(fn)) {}
  ~Deferred() { fn_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  Fn fn_;
};

}  // namespace

ErrorOr<std::string> installThunderbird(flow& f) {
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
  Deferred remove_work([&] {
    (void)::unlink(image.c_str());
    (void)::rmdir(mount.c_str());
    (void)::rmdir(work.c_str());
  });

  auto dl = runCaptured("curl", {"-fsSL", "--max-time", "300", "-o", image, kThunderbirdDownloadURL});
  if (!dl.ok()) return Err("download failed: " + failureText(dl));

  // Not -quiet: that closes hdiutil's standard error too, and a failed
  // attach would not say why. Its standard output (the mounted devices) is
  // of no use here.
  util::CommandOptions attach_opts;
  attach_opts.StderrOnly = true;
  auto att = util::RunCommand("hdiutil", {"attach", image, "-nobrowse", "-mountpoint", mount}, attach_opts);
  if (!att.ok()) return Err("mount failed: " + failureText(att));
  Deferred detach([&] { (void)runCaptured("hdiutil", {"detach", mount, "-quiet"}); });

  const std::string app = mount + "/Thunderbird.app";
  if (!util::Exists(app)) return Err("Thunderbird.app not found in the disk image");

  auto sig = runCaptured(
      "codesign", {"--verify", "--deep", "--strict", std::string("-R") + kThunderbirdRequirement, app});
  if (!sig.ok()) return Err("Thunderbird.app failed signature verification: " + failureText(sig));

  f.say("  installing to Applications…");
  std::string dest = util::ApplicationsDir();
  auto cp = runCaptured("cp", {"-R", app, dest + "/"});
  if (!cp.ok()) {
    const std::string home = homeDir();
    if (home.empty()) return Err("copy failed: " + failureText(cp));
    dest = home + "/Applications";
    if (!makeDirs(dest, 0755)) return Err("copy failed: " + failureText(cp));
    f.say("  (/Applications isn't writable here — using your own Applications folder)");
    auto cp2 = runCaptured("cp", {"-R", app, dest + "/"});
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
  f.say("  (Couldn't open it automatically — double-click " + util::Shown(baseName(path)) + " yourself.)");
}

std::string findMcpb(const std::string& kit_dir) {
  std::vector<std::string> candidates;
  if (!kit_dir.empty()) candidates.push_back(kit_dir + "/zelvar.mcpb");
  if (auto exe = executablePath()) candidates.push_back(dirName(*exe) + "/zelvar.mcpb");
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) candidates.push_back(std::string(cwd) + "/zelvar.mcpb");
  for (const std::string& c : candidates) {
    if (util::Exists(c)) return c;
  }
  return "";
}

}  // namespace zc::onboard
