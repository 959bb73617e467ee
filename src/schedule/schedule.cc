#include "schedule/schedule.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace zc::schedule {
namespace {

// launchctl answers at once; one that hangs must not hold the command.
constexpr std::chrono::milliseconds kLaunchctlTimeLimit{15000};
constexpr size_t kLaunchctlMaxOutput = 64 * 1024;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The character of a numeric character reference's text between '&' and
// ';' ("#38", "#x26"), when it names one XML allows; nothing otherwise.
std::optional<uint32_t> characterReference(std::string_view ent) {
  if (ent.size() < 2 || ent[0] != '#') return std::nullopt;
  const bool hex = ent[1] == 'x';
  const std::string_view digits = ent.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t c = 0;
  for (const char d : digits) {
    const int v = hex ? util::HexDigit(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
    if (v < 0) return std::nullopt;
    c = c * (hex ? 16 : 10) + static_cast<uint32_t>(v);
  }
  const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                       (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  return c;
}

// The text of the entities xmlEscape writes, and of the numeric ones a
// property-list editor may have written, turned back into characters. An
// entity it does not know stays as it stands.
std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (const std::optional<uint32_t> c = characterReference(ent)) {
      util::AppendUTF8(&out, *c);
    } else {
      out += s.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

util::CommandResult launchctl(const std::vector<std::string>& args) {
  util::CommandOptions opts;
  opts.CombineStderr = true;
  opts.TimeLimit = kLaunchctlTimeLimit;
  opts.MaxOutput = kLaunchctlMaxOutput;
  return util::RunCommand("launchctl", args, opts);
}

std::string domain(uid_t uid) { return "gui/" + std::to_string(uid); }

// How long to wait for launchd to let the label go after bootout: a few
// seconds, shortened for tests alone through ZELVAR_TEST_LAUNCHD_WAIT_MS.
std::chrono::milliseconds unloadWait() {
  const char* v = std::getenv("ZELVAR_TEST_LAUNCHD_WAIT_MS");
  if (v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(10000);
}

constexpr std::chrono::milliseconds kPollEvery{100};

// launchctl's own "Operation now in progress": bootout of a job that is
// still stopping.
constexpr int kInProgress = 36;

// launchctl's error 5 and the one of a session without a desktop.
constexpr int kIOError = 5;
constexpr int kNoGUIDomain = 125;

// Every line launchctl printed, joined with " / ", cut to a length a
// message can carry.
std::string launchctlSaid(const util::CommandResult& r) {
  std::string said;
  std::string_view rest = r.Output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = util::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      if (!said.empty()) said += " / ";
      said += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return util::CutText(said, 1000);
}

// The failure of a launchctl call with everything it said.
Error launchctlError(const std::string& step, const util::CommandResult& r) {
  const std::string said = launchctlSaid(r);
  std::string msg = r.Failure;
  if (!said.empty()) msg += " (" + util::Shown(said) + ")";
  return Error::Wrap(step, Error(msg));
}

std::string label(uid_t uid) { return domain(uid) + "/" + kLabel; }

// What usually lies behind a failed bootstrap, for the user to check.
std::string bootstrapCauses(const util::CommandResult& r, uid_t uid, const std::string& program) {
  const bool io = r.ExitStatus == kIOError || r.Output.find(": 5: ") != std::string::npos;
  if (io) {
    return " — error 5 usually means the agent is still loaded (`launchctl bootout " + label(uid) +
           "`, then set the schedule again), the label is disabled (`launchctl enable " + label(uid) +
           "`), or its program " + util::Quote(program) + " is missing or cannot be run";
  }
  if (r.ExitStatus == kNoGUIDomain || r.Output.find(": 125: ") != std::string::npos) {
    return " — there is no desktop session for this user (over SSH, say); set the schedule from a terminal "
           "on "
           "the Mac itself";
  }
  return "";
}
// Writes `content` to `path` whole (see util::ReplaceFile); any failure but
// the writing itself reads as "write <path>: <cause>".
ErrorOr<void> writeReplacing(const std::string& path, const std::string& content) {
  auto r = util::ReplaceFile(path, content, 0644);
  if (r || r.error().Message().starts_with("write ")) return r;
  return Fail(ErrnoError("write " + path, r.error().Code().value()));
}

}  // namespace

std::string AgentPath(const std::string& home) { return home + "/Library/LaunchAgents/" + kLabel + ".plist"; }

std::string LogPath(const std::string& home) { return home + "/Library/Logs/Zelvar/collect.log"; }

ErrorOr<void> CheckArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (!util::IsValidUTF8(a))
      return Err("argument " + util::Quote(a) + " cannot be scheduled: it is not UTF-8");
    for (const char c : a) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return Err("argument " + util::Quote(a) + " cannot be scheduled: it holds a control character");
      }
    }
  }
  return {};
}

std::string AgentPlist(const Agent& agent) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += "\t<key>Label</key>\n\t<string>" + xmlEscape(kLabel) + "</string>\n";
  out += "\t<key>ProgramArguments</key>\n\t<array>\n";
  for (const std::string& a : agent.Args) out += "\t\t<string>" + xmlEscape(a) + "</string>\n";
  out += "\t</array>\n";
  out += "\t<key>StartInterval</key>\n\t<integer>" + std::to_string(agent.EverySeconds) + "</integer>\n";
  out += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  out += "\t<key>LowPriorityIO</key>\n\t<true/>\n";
  out += "\t<key>ProcessType</key>\n\t<string>Background</string>\n";
  out += "\t<key>StandardOutPath</key>\n\t<string>" + xmlEscape(agent.LogPath) + "</string>\n";
  out += "\t<key>StandardErrorPath</key>\n\t<string>" + xmlEscape(agent.LogPath) + "</string>\n";
  out += "\t<key>EnvironmentVariables</key>\n\t<dict>\n\t\t<key>" + std::string(kScheduledEnv) +
         "</key>\n\t\t<string>" + kScheduledValue + "</string>\n\t</dict>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

namespace {

// The text of the first <tag>…</tag> at or after `from`, with `from` moved
// past it; false when there is none.
bool nextElement(std::string_view text, std::string_view tag, size_t& from, std::string_view& body) {
  // Piece by piece: GCC 12 at -O3 takes `"<" + string` for an overlapping
  // copy (-Wrestrict) and fails the build.
  std::string open(1, '<');
  open.append(tag).push_back('>');
  std::string close("</");
  close.append(tag).push_back('>');
  const size_t b = text.find(open, from);
  if (b == std::string_view::npos) return false;
  const size_t e = text.find(close, b + open.size());
  if (e == std::string_view::npos) return false;
  body = text.substr(b + open.size(), e - b - open.size());
  from = e + close.size();
  return true;
}

// The position just past "<key>name</key>", or npos.
size_t afterKey(std::string_view text, std::string_view name) {
  const std::string key = "<key>" + std::string(name) + "</key>";
  const size_t at = text.find(key);
  return at == std::string_view::npos ? at : at + key.size();
}

}  // namespace

ErrorOr<Agent> ParseAgentPlist(std::string_view text) {
  const std::string_view kBad = "not a schedule this program wrote: ";
  Agent agent;
  size_t at = afterKey(text, "ProgramArguments");
  if (at == std::string_view::npos) return Err(std::string(kBad) + "no ProgramArguments");
  const size_t array_end = text.find("</array>", at);
  if (array_end == std::string_view::npos) return Err(std::string(kBad) + "ProgramArguments is not a list");
  const std::string_view array = text.substr(0, array_end);
  std::string_view body;
  while (nextElement(array, "string", at, body)) agent.Args.push_back(xmlUnescape(body));
  if (agent.Args.size() < 2) return Err(std::string(kBad) + "no command in ProgramArguments");

  at = afterKey(text, "StartInterval");
  if (at == std::string_view::npos || !nextElement(text, "integer", at, body)) {
    return Err(std::string(kBad) + "no StartInterval");
  }
  const std::string digits(util::TrimSpace(body));
  char* end = nullptr;
  errno = 0;
  const long long secs = std::strtoll(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || errno != 0 || secs <= 0) {
    return Err(std::string(kBad) + "StartInterval " + util::Quote(digits) + " is not a number of seconds");
  }
  agent.EverySeconds = secs;

  at = afterKey(text, "StandardOutPath");
  if (at != std::string_view::npos && nextElement(text, "string", at, body))
    agent.LogPath = xmlUnescape(body);
  return agent;
}

bool LaunchctlAvailable() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/launchctl");
    if (util::InfoOf(candidate).IsRegular() && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

ErrorOr<void> Unload(uid_t uid) {
  if (!Loaded(uid)) return {};
  const auto deadline = std::chrono::steady_clock::now() + unloadWait();
  util::CommandResult out = launchctl({"bootout", label(uid)});
  while (out.ExitStatus == kInProgress) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(launchctlError("launchctl bootout", out));
    }
    std::this_thread::sleep_for(kPollEvery);
    out = launchctl({"bootout", label(uid)});
  }
  // bootout returns before launchd has let the label go; a bootout that
  // failed may still have taken it away, which is all that counts.
  while (Loaded(uid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(unloadWait()).count();
      char waited[32];
      std::snprintf(waited, sizeof waited, "%g", secs);
      std::string msg = "launchd still lists " + label(uid) + " " + waited + " s after bootout";
      if (!out.ok()) return Err(msg + " (" + launchctlError("launchctl bootout", out).Message() + ")");
      return Err(msg);
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  return {};
}

ErrorOr<void> Install(const std::string& home, uid_t uid, const Agent& agent) {
  const std::string path = AgentPath(home);
  if (auto r = util::MakeDirs(std::string(path, 0, path.rfind('/'))); !r) return Fail(r.error());
  if (auto r = util::MakeDirs(std::string(agent.LogPath, 0, agent.LogPath.rfind('/')), 0700); !r)
    return Fail(r.error());
  // launchd would create the log as its umask says, readable by every user;
  // what a run writes there (folder and file names) is the user's alone.
  // Made first, it is kept as it is; a link at its name is refused.
  util::Fd log(::open(agent.LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) return Err("refusing " + agent.LogPath + " as the log: " + errnoText(errno));
  ::fchmod(log.get(), 0600);
  // An agent of the same label that is loaded keeps its old arguments until
  // it is unloaded, and a new one cannot be loaded beside it.
  if (auto r = Unload(uid); !r) return r;
  if (auto r = writeReplacing(path, AgentPlist(agent)); !r) return Fail(r.error());
  // A label left disabled (by launchctl disable, or switched off under
  // Login Items) fails to load with the same error 5 as a loaded one. What
  // enable says matters only when loading fails, which says it all.
  (void)launchctl({"enable", label(uid)});
  const util::CommandResult boot = launchctl({"bootstrap", domain(uid), path});
  if (!boot.ok()) {
    Error err = launchctlError("launchctl bootstrap", boot);
    return Err(err.Message() + bootstrapCauses(boot, uid, agent.Args.empty() ? "" : agent.Args[0]));
  }
  return {};
}

ErrorOr<void> Remove(const std::string& home, uid_t uid, bool* removed) {
  const std::string path = AgentPath(home);
  *removed = false;
  // The file goes first and whatever launchd says: an agent whose file is
  // left comes back at the next login.
  if (::unlink(path.c_str()) == 0) {
    *removed = true;
  } else if (errno != ENOENT) {
    const int err = errno;
    return Fail(ErrnoError("remove " + path, err));
  }
  if (Loaded(uid)) {
    *removed = true;
    if (auto r = Unload(uid); !r) return r;
  }
  return {};
}

bool Loaded(uid_t uid) { return launchctl({"print", label(uid)}).ok(); }

namespace {

// Whether a group holds anyone but `uid` and root, as a listed member or
// by their own primary group. A group that cannot be read counts as one
// that does.
bool groupHasOthers(gid_t gid, uid_t uid) {
  const struct passwd* me = ::getpwuid(uid);
  const std::string my_name = me != nullptr ? me->pw_name : "";
  const struct group* g = ::getgrgid(gid);
  if (g == nullptr) return true;
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (*m != my_name && std::string_view(*m) != "root") return true;
  }
  bool others = false;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid && pw->pw_uid != uid && pw->pw_uid != 0) {
      others = true;
      break;
    }
  }
  ::endpwent();
  return others;
}

// An error when someone but the user and root can change what `path` (a
// folder on the way or the program) holds or is.
ErrorOr<void> checkOwnedSafely(const std::string& path, const struct stat& st, uid_t uid) {
  const std::string shown = util::Quote(path);
  if (st.st_uid != uid && st.st_uid != 0) {
    return Err(shown + " belongs to another user (uid " + std::to_string(st.st_uid) +
               "), who could replace the program");
  }
  if (S_ISLNK(st.st_mode)) return {};  // a link's own mode means nothing
  // In a sticky folder no one may rename or remove what another owns; what
  // lies inside is checked in turn.
  const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & S_IWOTH) != 0 && !sticky_dir) {
    return Err(shown + " is writable by every user, who could replace the program");
  }
  if ((st.st_mode & S_IWGRP) != 0 && !sticky_dir && groupHasOthers(st.st_gid, uid)) {
    const struct group* g = ::getgrgid(st.st_gid);
    const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    return Err(shown + " is writable by the group " + util::Quote(name) +
               ", whose other members could replace the program");
  }
  return {};
}

// Follows `path` one name at a time from the root, checking each folder,
// link and the last entry; returns the path with every link resolved.
ErrorOr<std::string> walkChecked(const std::string& path, uid_t uid, int& links) {
  if (path.empty() || path[0] != '/') return Err("not an absolute path: " + util::Quote(path));
  struct stat st {};
  if (::lstat("/", &st) != 0) return Err("/: " + errnoText(errno));
  if (auto r = checkOwnedSafely("/", st, uid); !r) return Fail(r.error());
  std::string cur = "/";
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      const size_t slash = cur.rfind('/');
      cur = slash == 0 ? "/" : cur.substr(0, slash);
      continue;
    }
    const std::string next = (cur == "/" ? "" : cur) + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) return Err(next + ": " + errnoText(errno));
    if (auto r = checkOwnedSafely(next, st, uid); !r) return Fail(r.error());
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    if (++links > 40) return Err(path + ": too many levels of symbolic links");
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return Err(next + ": " + errnoText(errno));
    target.resize(static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') target = (cur == "/" ? "" : cur) + "/" + target;
    auto resolved = walkChecked(target, uid, links);
    if (!resolved) return resolved;
    cur = *resolved;
  }
  return cur;
}

}  // namespace

ErrorOr<void> CheckProgramSafe(const std::string& path, uid_t uid) {
  int links = 0;
  auto r = walkChecked(path, uid, links);
  if (!r) return Fail(r.error());
  return {};
}

std::string ProgramProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "does not exist" : errnoText(errno);
  if (!S_ISREG(st.st_mode)) return "is not a file";
  if (::access(path.c_str(), X_OK) != 0) return "is not executable";
  return "";
}

ErrorOr<void> CutLog(int fd, const std::string& path, int64_t max, int64_t keep) {
  const util::FileInfo by_fd = util::InfoOfFd(fd);
  if (!by_fd.IsRegular() || !by_fd.SameFile(util::InfoOf(path))) return {};
  if (by_fd.Size <= max) return {};

  util::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return Err("cut log " + path + ": " + errnoText(errno));
  const int64_t from = by_fd.Size - keep;
  std::string tail(static_cast<size_t>(keep), '\0');
  auto got = util::ReadFullAt(in.get(), tail.data(), tail.size(), from, path);
  if (!got) return Err("cut log " + path + ": " + errnoText(got.error().Code().value()));
  tail.resize(*got);
  // Start at a whole line.
  const size_t nl = tail.find('\n');
  if (nl != std::string::npos) tail.erase(0, nl + 1);
  // The log is open for appending (launchd opens it so), so what is written
  // after the cut lands after the kept tail.
  if (::ftruncate(fd, 0) != 0) return Err("cut log " + path + ": " + errnoText(errno));
  size_t done = 0;
  while (done < tail.size()) {
    const ssize_t n = ::pwrite(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("cut log " + path + ": " + errnoText(errno));
    done += static_cast<size_t>(n);
  }
  // A log opened without O_APPEND would go on writing at its old offset,
  // leaving a hole: move it to the end of what was kept.
  (void)::lseek(fd, static_cast<off_t>(tail.size()), SEEK_SET);
  return {};
}

}  // namespace zc::schedule
