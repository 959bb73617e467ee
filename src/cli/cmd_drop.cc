#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "store/store.h"
#include "util/text.h"

namespace zc::cli {
namespace {

// The last element of a path, as the user would name the file.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a base name, from its last "." on, lower-cased.
std::string extension(const std::string& base) {
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : util::ASCIILower(base.substr(dot));
}

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void cmdDrop(const std::vector<std::string>& args) {
#if defined(M_MMAP_THRESHOLD)
  // Buffers of large messages and attachments-heavy bodies come and go; on
  // glibc they would otherwise raise the mmap threshold and stay in the
  // heap, so memory would creep up over a long takeout.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  FlagSet fs("drop");
  const std::string* db = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  const std::string* source = fs.String(
      "source", "",
      "source id, e.g. gmail:" + std::string(kExampleAddr) + " (default: <kind>:<first --self addr>)");
  const std::string* kind =
      fs.String("kind", "gmail", "source kind: gmail | outlook | thunderbird | applemail");
  const std::string* self =
      fs.String("self", "",
                "comma-separated addresses that are YOU (direction inference); required on a source's first "
                "drop");
  const std::string* name = fs.String("name", "", "human display name for the source");
  fs.Parse(flagsFirst(args));

  if (fs.Args().size() != 1) {
    Fatal("drop needs exactly one export file (got " + std::to_string(fs.Args().size()) + ")");
  }
  const std::string path = fs.Args()[0];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Fatal("cannot read " + path + ": " + ErrnoError("stat " + path, errno).Message());
  }

  const std::vector<std::string> self_addrs = splitSelf(*self);
  std::string source_id = *source;
  if (source_id.empty()) {
    if (self_addrs.empty()) Fatal("pass --source, or --self so the source id can be derived");
    source_id = *kind + ":" + util::ToLower(self_addrs[0]);
  }

  auto opened = store::Open(resolveDB(*db));
  if (!opened) Fatal("open store: " + opened.error().Message());
  store::Store& s = *opened;

  auto own_list = store::EnsureSource(s, source_id, *kind, "file-drop", *name, self_addrs);
  if (!own_list) Fatal(own_list.error().Message());
  const std::set<std::string> own(own_list->begin(), own_list->end());

  const std::string base = baseName(path);
  writeErr("hashing " + base + "…\n");

  const std::string ext = extension(base);
  if (ext == ".pst" || ext == ".ost") {
    // Refused before a run is begun, so no run record is left open.
    Fatal("PST import is not available yet in this build");
  }

  auto drop = mbox::OpenDrop(path);
  if (!drop) Fatal(drop.error().Message());
  auto run_id = store::BeginRun(s, source_id, path + "#sha256:" + drop->ContainerHash);
  if (!run_id) Fatal("begin run: " + run_id.error().Message());

  // Each report overwrites the previous one on a terminal.
  const ingest::Progress progress = [](int64_t n, int64_t d) {
    writeErr("  …" + std::to_string(n) + " new, " + std::to_string(d) + " dup\r");
  };
  ingest::Result res;
  if (auto r = ingest::Run(s, *drop, source_id, own, progress, res); !r) {
    (void)store::FinishRun(s, *run_id, res.New, res.Dup, "failed", r.error().Message());
    Fatal(r.error().Message());
  }

  const std::string status = (res.Skipped > 0 || !res.FirstErr.empty()) ? "partial" : "ok";
  if (auto r = store::FinishRun(s, *run_id, res.New, res.Dup, status, res.FirstErr); !r) {
    Fatal("finish run: " + r.error().Message());
  }

  std::string out = "dropped " + base + " → " + s.Path + "\n";
  out += "  source:   " + source_id + "\n";
  out += "  messages: " + std::to_string(res.New) + " new, " + std::to_string(res.Dup) + " duplicate, " +
         std::to_string(res.Skipped) + " skipped\n";
  if (!res.FirstErr.empty()) out += "  note:     " + res.FirstErr + " (run recorded as partial)\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  (void)s.Close();
}

}  // namespace zc::cli
