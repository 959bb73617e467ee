#include "collect/collect.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "util/files.h"
#include "util/interrupt.h"
#include "util/paths.h"
#include "util/text.h"

namespace zc::collect {

namespace {

constexpr int kFolderWidth = 40;

// The error of an input file in which no message was found.
class NothingFoundCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "no messages"; }
  std::string message(int /*ev*/) const override { return "no messages found"; }
};

const std::error_category& nothingFoundCategory() {
  static const NothingFoundCategory category;
  return category;
}

}  // namespace

ErrorOr<std::string> StorePath(const std::string& db_flag) {
  if (db_flag.empty()) return store::DefaultDBPath();
  // A "~" the shell left as it was (after "--db=", or quoted) means the
  // home folder, as it would have in the shell; a folder named "~" in the
  // working folder is never what was meant.
  if (db_flag == "~" || db_flag.starts_with("~/")) {
    const std::optional<std::string> home = util::HomeDir();
    if (!home) return Err("$HOME is not defined");
    return *home + db_flag.substr(1);
  }
  return db_flag;
}

ErrorOr<std::string> SourceID(const std::string& source_flag, std::string_view prefix,
                              const std::vector<std::string>& self_addrs) {
  if (!source_flag.empty()) return source_flag;
  if (self_addrs.empty()) return Err("pass --source, or --self so the source id can be derived");
  return std::string(prefix) + util::ToLower(self_addrs[0]);
}

ErrorOr<void> RequireRegularFile(const std::string& path) {
  const util::FileInfo info = util::InfoOf(path);
  if (!info.Exists()) {
    return Err("cannot read " + util::Shown(path) + ": " + std::generic_category().message(info.Errno));
  }
  if (!info.IsRegular()) {
    return Err(util::Shown(path) +
               " is not a regular file: it is read twice (for its hash, then for its messages), so save it "
               "to a file first and pass that");
  }
  return {};
}

ErrorOr<Collection> Register(store::Store st, const std::string& source_id, const std::string& kind,
                             const std::string& channel, const std::string& display_name,
                             const std::vector<std::string>& self_addrs) {
  Collection c{std::move(st), source_id, {}};
  auto known = store::HasSource(c.st, source_id);
  if (!known) return Fail(known.error());
  c.new_source = !*known;
  auto own = store::EnsureSource(c.st, source_id, kind, channel, display_name, self_addrs);
  if (!own) return Fail(own.error());
  c.own = std::set<std::string>(own->begin(), own->end());
  return c;
}

bool IsStoreFile(const Collection& c, const std::string& path) {
  return util::InfoOf(path).SameFile(util::InfoOf(c.st.Path));
}

Reader RefusingEmptyFile(const std::string& path, Reader read) {
  return [path, read = std::move(read)](store::Store& s, int64_t run_id, const std::set<std::string>& own,
                                        const ingest::Progress& p, ingest::Result& res) -> ErrorOr<void> {
    auto r = read(s, run_id, own, p, res);
    if (r && res.New + res.Dup + res.Skipped == 0 && util::InfoOf(path).Size > 0) {
      // The reader's own notes (a stream it could not open) say more.
      const std::string why = res.FirstErr.empty() ? "" : " (" + res.FirstErr + ")";
      return Err("no messages found in " + util::ValidUTF8(util::BaseName(path)) + why,
                 std::error_code(1, nothingFoundCategory()));
    }
    return r;
  };
}

bool IsNothingFound(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code().category() == nothingFoundCategory()) return true;
  }
  return false;
}

ErrorOr<RunOutcome> Run(Collection& c, const std::string& input_ref, const Reader& read,
                        const ingest::Progress& progress) {
  util::IgnoreWriteSignals();
  util::InterruptScope interrupts;
  if (util::Interrupted()) return Err("interrupted");
  auto run_id = store::BeginRun(c.st, c.source_id, input_ref);
  if (!run_id) return Fail(run_id.error());

  RunOutcome out;
  ingest::Result& res = out.Res;
  auto done = read(c.st, *run_id, c.own, progress, res);
  if (util::Interrupted()) {
    // The writer rolled its open batch back; what was committed stays.
    (void)store::FinishRun(c.st, *run_id, res.New, res.Dup, "failed", "interrupted");
    out.ReadErr = Error("interrupted");
    return out;
  }
  if (!done) {
    // The run failed already; a failure to record that changes nothing.
    (void)store::FinishRun(c.st, *run_id, res.New, res.Dup, "failed", done.error().Message());
    out.ReadErr = done.error();
    return out;
  }
  const std::string status = (res.Skipped > 0 || !res.FirstErr.empty()) ? "partial" : "ok";
  if (auto r = store::FinishRun(c.st, *run_id, res.New, res.Dup, status, res.FirstErr); !r) {
    out.FinishErr = r.error();
  }
  return out;
}

ErrorOr<void> RecordFailedRun(const FailedRun& run) {
  auto st = store::Open(run.DB);
  if (!st) return Fail(st.error());
  auto recorded = [&]() -> ErrorOr<void> {
    if (!run.Self.empty()) {
      auto own = store::EnsureSource(*st, run.SourceID, run.Kind, run.Channel, run.DisplayName, run.Self);
      if (!own) return Fail(own.error());
    }
    auto run_id = store::BeginRun(*st, run.SourceID, run.InputRef);
    if (!run_id) return Fail(run_id.error());
    return store::FinishRun(*st, *run_id, 0, 0, "failed", run.Error);
  }();
  auto closed = st->Close();
  if (!recorded) return recorded;
  return closed;
}

std::string ThunderbirdInputRef(const std::vector<tbdrop::Profile>& profiles) {
  std::string ref = kThunderbirdPrefix;
  for (size_t i = 0; i < profiles.size(); ++i) ref += (i == 0 ? "" : ";") + profiles[i].Dir;
  return util::ValidUTF8(ref);
}

Reader ThunderbirdReader(const std::vector<tbdrop::Profile>& profiles, const std::string& source_id,
                         std::vector<tbdrop::StoreResult>& stores) {
  return [&profiles, source_id, &stores](store::Store& s, int64_t run_id, const std::set<std::string>& own,
                                         const ingest::Progress& p, ingest::Result& res) -> ErrorOr<void> {
    auto got = tbdrop::Run(s, run_id, profiles, source_id, own, p, res);
    if (!got) return Fail(got.error());
    stores = std::move(*got);
    return {};
  };
}

std::string FolderLine(std::string_view mark, std::string_view folder, std::string_view outcome) {
  return std::string(mark) + " " + util::PadRight(util::Shown(folder), kFolderWidth) + " " +
         util::Shown(outcome);
}

std::string FolderLine(const tbdrop::StoreResult& s) {
  switch (s.Outcome) {
    case tbdrop::StoreResult::State::Excluded:
      return FolderLine("·", s.Folder, "excluded (" + s.Note + ")");
    case tbdrop::StoreResult::State::OpenFailed:
      return FolderLine("✗", s.Folder, "open failed: " + s.Note);
    case tbdrop::StoreResult::State::Unreadable:
    case tbdrop::StoreResult::State::Collected:
      break;
  }
  // Built piece by piece: GCC 12 at -O2 takes `"+" + number` for an
  // overlapping copy (-Wrestrict) and fails the build.
  std::string added = "+";
  added += std::to_string(s.New);
  added += " messages";
  if (s.Outcome == tbdrop::StoreResult::State::Unreadable) {
    std::string outcome = "cannot read: " + s.Note;
    if (s.ReadSome) outcome += "; " + added;
    return FolderLine("✗", s.Folder, outcome);
  }
  if (s.Left > 0) added += "; " + tbdrop::LeftText(s.Left, s.LeftLastOfFile);
  return FolderLine("✓", s.Folder, added);
}

void TuneAllocator() {
#if defined(M_MMAP_THRESHOLD)
  // Buffers of large messages and attachment-heavy bodies come and go; on
  // glibc they would otherwise raise the mmap threshold and stay in the
  // heap, so memory would creep up over a long collection.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace zc::collect
