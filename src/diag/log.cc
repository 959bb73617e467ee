#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "diag/diag.h"
#include "store/store.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time.h"

namespace zc::diag {

namespace {

// How much of the log's end the report reads; far more than its lines need.
constexpr int64_t kTailWindow = 256 * 1024;

std::string localNow() {
  util::Time t = util::Now();
  t.offset = util::LocalOffsetAt(t.unix_secs);
  return util::FormatRFC3339(t);
}

}  // namespace

ErrorOr<std::string> LogPath() {
  auto db = store::DefaultDBPath();
  if (!db) return Fail(db.error());
  return (std::filesystem::path(*db).parent_path() / "onboard.log").string();
}

void Log(std::string_view step, std::string_view message) {
  auto path = LogPath();
  if (!path) return;
  // The store's folder, the user's alone (see store::Open).
  if (!util::MakeDirs(std::filesystem::path(*path).parent_path().string(), 0700)) return;
  // Non-blocking, so that a pipe in the log's place cannot hold the caller
  // up; never through a link planted at the log's name (it would append to
  // whatever file the link names); nothing but a regular file is written.
  // It names the user's folders and addresses: readable by the user alone.
  util::Fd fd(open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600));
  if (!fd || !util::InfoOfFd(fd.get()).IsRegular()) return;
  const std::string line =
      util::ValidUTF8(localNow() + " [" + std::string(step) + "] " + std::string(message)) + "\n";
  (void)util::WriteAll(fd.get(), line, *path);
}

bool ReadLogTail(const std::string& path, size_t max_lines, std::vector<std::string>* lines) {
  lines->clear();
  // Non-blocking, so that a pipe put in the log's place cannot hold us up;
  // a link there is not followed, so no other file is quoted.
  util::FileInfo info;
  auto fd = util::OpenRegularAt(AT_FDCWD, path, util::Links::NoFollow, &info);
  if (!fd) return false;
  const int64_t start = info.Size > kTailWindow ? info.Size - kTailWindow : 0;
  // A file that shrank meanwhile gives what is left.
  std::string content(static_cast<size_t>(kTailWindow), '\0');
  auto got = util::ReadFullAt(fd->get(), content.data(), content.size(), start, path);
  if (!got) return false;
  content.resize(*got);

  std::string_view text = content;
  std::string_view trimmed = util::TrimSpace(text);
  if (start > 0) {
    // The window began inside some line: leave that line out unless it is
    // all there is, and trim only the end (this is not the file's start).
    if (size_t nl = text.find('\n'); nl != std::string_view::npos && nl + 1 < text.size()) {
      text.remove_prefix(nl + 1);
    }
    trimmed = util::TrimSpace(text);
    text = trimmed.empty()
               ? std::string_view()
               : text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
  } else {
    text = trimmed;
  }
  const std::vector<std::string_view> all = util::Split(text, '\n');
  const size_t from = all.size() > max_lines ? all.size() - max_lines : 0;
  for (size_t i = from; i < all.size(); ++i) lines->emplace_back(all[i]);
  return true;
}

}  // namespace zc::diag
