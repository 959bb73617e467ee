#include "folders/message_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>

namespace zc::folders {
namespace {

// A mail program writes a message into a folder in pieces while it syncs,
// so a file touched this recently may end inside a message.
constexpr int64_t kQuietSeconds = 10;

// The quiet period; the test suites shorten it through the environment
// variable ZELVAR_TEST_QUIET_SECONDS, which exists for them alone.
int64_t quietSeconds() {
  const char* v = std::getenv("ZELVAR_TEST_QUIET_SECONDS");
  if (v == nullptr || *v == '\0') return kQuietSeconds;
  int64_t n = 0;
  const char* end = v + std::char_traits<char>::length(v);
  auto [stop, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || stop != end || n < 0) return kQuietSeconds;
  return n;
}

}  // namespace

bool Settled(const std::optional<util::FileStamp>& before, const std::optional<util::FileStamp>& after) {
  if (!before || !after || *before != *after) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = static_cast<int64_t>(now.tv_sec) - after->MtimeNs / 1'000'000'000;
  return age >= quietSeconds() || age < -3600;
}

ErrorOr<MessageFile> ReadMessage(const std::string& path, size_t cap, util::Links links) {
  auto fd = util::OpenRegularAt(AT_FDCWD, path, links);
  if (!fd) return Fail(fd.error());
  const std::optional<util::FileStamp> before = util::StampOfOpen(fd->get());
  if (!before) return Fail(ErrnoError("stat " + path, errno));
  std::string buf(static_cast<size_t>(std::min<int64_t>(before->Size, static_cast<int64_t>(cap))), '\0');
  auto got = util::ReadFull(*fd, buf.data(), buf.size(), path);
  if (!got) return Fail(got.error());
  // A file that shrank while it was read keeps what was there.
  buf.resize(*got);
  // One byte more tells a file read to its end from one that grew.
  char more = 0;
  auto extra = util::ReadSome(*fd, &more, 1, path);
  const bool same = Settled(before, util::StampOfOpen(fd->get()));
  return MessageFile{std::move(buf), extra && *extra == 0, same};
}

bool NotAMessageFile(const Error& err) {
  // Gone since the listing, a link (refused, not followed), a pipe, a
  // device or a socket: nothing a mail program wrote as a message.
  for (const std::errc code : {std::errc::no_such_file_or_directory, std::errc::too_many_symbolic_link_levels,
                               std::errc::invalid_argument, std::errc::no_such_device_or_address}) {
    if (Is(err, code)) return true;
  }
  return false;
}

}  // namespace zc::folders
