#include "collect/collect.h"

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

Route ThunderbirdRoute(std::string kind) {
  return Route{"thunderbird:", std::move(kind), "local-store", "Thunderbird bridge"};
}

Route AppleMailRoute(std::string kind) {
  return Route{"applemail:", std::move(kind), "local-store", "Apple Mail bridge"};
}

Route DropRoute(std::string kind, std::string display_name) {
  std::string prefix = kind + ":";
  return Route{std::move(prefix), std::move(kind), "file-drop", std::move(display_name)};
}

ErrorOr<std::string> SourceID(const std::string& source_flag, const Route& route,
                              const std::vector<std::string>& self_addrs) {
  if (!source_flag.empty()) return source_flag;
  if (self_addrs.empty()) return Err("pass --source, or --self so the source id can be derived");
  return route.Prefix + util::ToLower(self_addrs[0]);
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

ErrorOr<Collection> Register(store::Store st, const std::string& source_id, const Route& route,
                             const std::vector<std::string>& self_addrs) {
  Collection c{std::move(st), source_id, {}};
  auto known = store::HasSource(c.st, source_id);
  if (!known) return Fail(known.error());
  c.new_source = !*known;
  auto own = store::EnsureSource(c.st, source_id, route.Kind, route.Channel, route.DisplayName, self_addrs);
  if (!own) return Fail(own.error());
  c.own = std::set<std::string>(own->begin(), own->end());
  return c;
}

bool IsStoreFile(const Collection& c, const std::string& path) {
  return util::InfoOf(path).SameFile(util::InfoOf(c.st.Path));
}

Reader RefusingEmptyFile(const std::string& path, Reader read) {
  return [path, read = std::move(read)](ingest::Sink& sink) -> ErrorOr<void> {
    auto r = read(sink);
    const ingest::Result& res = sink.Res();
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
                        const ingest::Progress& progress, const LastStep& last) {
  util::IgnoreWriteSignals();
  util::InterruptScope interrupts;
  if (util::Interrupted()) return Err("interrupted");
  auto run_id = store::BeginRun(c.st, c.source_id, input_ref);
  if (!run_id) return Fail(run_id.error());

  ingest::Sink sink(c.st, *run_id, c.source_id, c.own, progress);
  if (last) sink.SetLast([&](store::Tx& tx) { return last(sink.Res(), tx); });
  auto done = read(sink);
  RunOutcome out;
  out.Res = std::move(sink.Res());
  out.Folders = std::move(sink.Folders());
  const ingest::Result& res = out.Res;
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
      auto own = store::EnsureSource(*st, run.SourceID, run.Via.Kind, run.Via.Channel, run.Via.DisplayName,
                                     run.Self);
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

namespace {

// `path` made absolute, so that a file names the same mark from any
// working folder; as given when that fails.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

DroppedFile::DroppedFile(Collection& c, std::string path, std::string mark_path,
                         std::optional<util::FileStamp> stamp, bool marked, bool unchanged)
    : c_(&c),
      path_(std::move(path)),
      mark_path_(std::move(mark_path)),
      stamp_(stamp),
      marked_(marked),
      unchanged_(unchanged) {}

ErrorOr<DroppedFile> DroppedFile::Look(Collection& c, const std::string& path) {
  std::string mark_path = absolutePath(path);
  const std::optional<util::FileStamp> stamp = util::StampOf(path);
  auto mark = store::ReadMark(c.st, c.source_id, mark_path);
  if (!mark) return Wrap("read mark", mark.error());
  // A mark without the hash of what was read is not one a drop wrote.
  const bool unchanged = *mark && stamp && store::Unchanged(**mark, *stamp) && !(*mark)->PrefixHash.empty() &&
                         !IsStoreFile(c, path);
  return DroppedFile(c, path, std::move(mark_path), stamp, mark->has_value(), unchanged);
}

ErrorOr<void> DroppedFile::Forget() {
  if (!marked_) return {};
  if (auto r = store::ForgetMark(c_->st, c_->source_id, mark_path_); !r)
    return Wrap("forget mark", r.error());
  marked_ = false;
  return {};
}

LastStep DroppedFile::MarkWhenClean(std::string hash) const {
  return [c = c_, path = path_, mark_path = mark_path_, stamp = stamp_, hash = std::move(hash)](
             const ingest::Result& r, store::Tx& tx) -> ErrorOr<void> {
    if (r.Notes != 0 || r.Skipped != 0 || !stamp || util::StampOf(path) != stamp) return {};
    return store::WriteMark(tx, c->source_id, store::WholeFileMark(mark_path, *stamp, hash));
  };
}

void UndoEmptyDrop(Collection& c, const std::string& file) {
  // Only a store nobody else has taken to goes: another collector that
  // opened it meanwhile would write on into a file no longer there.
  if (c.new_store && !store::OpenElsewhere(c.st.Path) && store::LastMessageRowid(c.st).value_or(1) == 0) {
    (void)c.st.Close();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((c.st.Path + suffix).c_str());
    if (c.new_folder) ::rmdir(std::filesystem::path(c.st.Path).parent_path().c_str());
    return;
  }
  if (c.new_source || c.new_store) {
    (void)store::RemoveEmptySource(c.st, c.source_id);
    return;
  }
  (void)store::ForgetMark(c.st, c.source_id, absolutePath(file));
}

std::string ThunderbirdInputRef(const std::vector<tbdrop::Profile>& profiles) {
  std::string ref = ThunderbirdRoute().Prefix;
  for (size_t i = 0; i < profiles.size(); ++i) ref += (i == 0 ? "" : ";") + profiles[i].Dir;
  return util::ValidUTF8(ref);
}

Reader ThunderbirdReader(const std::vector<tbdrop::Profile>& profiles) {
  return [&profiles](ingest::Sink& sink) { return tbdrop::Run(sink, profiles); };
}

std::string FolderLine(std::string_view mark, std::string_view folder, std::string_view outcome) {
  return std::string(mark) + " " + util::PadRight(util::Shown(folder), kFolderWidth) + " " +
         util::Shown(outcome);
}

std::string FolderLine(const ingest::FolderResult& s) {
  switch (s.Outcome) {
    case ingest::FolderResult::State::Excluded:
      return FolderLine("·", s.Folder, "excluded (" + s.Note + ")");
    case ingest::FolderResult::State::OpenFailed:
      return FolderLine("✗", s.Folder, "open failed: " + s.Note);
    case ingest::FolderResult::State::Unreadable:
    case ingest::FolderResult::State::Collected:
      break;
  }
  // Built piece by piece: GCC 12 at -O2 takes `"+" + number` for an
  // overlapping copy (-Wrestrict) and fails the build.
  std::string added = "+";
  added += std::to_string(s.New);
  added += " messages";
  if (s.Outcome == ingest::FolderResult::State::Unreadable) {
    std::string outcome = "cannot read: " + s.Note;
    if (s.ReadSome) outcome += "; " + added;
    return FolderLine("✗", s.Folder, outcome);
  }
  if (s.Left > 0) added += "; " + ingest::LeftText(s.Left, s.LeftLastOfFile);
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
