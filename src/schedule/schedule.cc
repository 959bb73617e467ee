#include "schedule/schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

// The text of the entities xmlEscape writes, and of the numeric ones a
// property-list editor may have written, turned back into characters.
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

// The failure of a launchctl call with the last line of what it said.
Error launchctlError(const std::string& step, const util::CommandResult& r) {
  std::string said(util::TrimSpace(r.Output));
  const size_t nl = said.rfind('\n');
  if (nl != std::string::npos) said = said.substr(nl + 1);
  std::string msg = r.Failure;
  if (!said.empty()) msg += " (" + util::Shown(util::CutText(said, 200)) + ")";
  return Error::Wrap(step, Error(msg));
}

// Writes `content` to `path` through a temporary file beside it, renamed
// over the name: a reader never sees half a file, and a symbolic link at
// the name is replaced, never followed.
ErrorOr<void> writeReplacing(const std::string& path, const std::string& content) {
  std::string tmp = path + ".XXXXXX";
  const int raw = ::mkstemp(tmp.data());
  if (raw < 0)
    return Err("write " + path + ": " + errnoText(errno), std::error_code(errno, std::generic_category()));
  util::Fd fd(raw);
  if (auto w = util::WriteAll(fd.get(), content, path); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  ::fchmod(fd.get(), 0644);
  if (auto r = fd.Close(); !r) {
    ::unlink(tmp.c_str());
    return Wrap("write " + path, r.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err("write " + path + ": " + errnoText(err), std::error_code(err, std::generic_category()));
  }
  return {};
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

ErrorOr<void> Install(const std::string& home, uid_t uid, const Agent& agent) {
  const std::string path = AgentPath(home);
  if (auto r = util::MakeDirs(std::string(path, 0, path.rfind('/'))); !r) return Fail(r.error());
  if (auto r = util::MakeDirs(std::string(agent.LogPath, 0, agent.LogPath.rfind('/'))); !r)
    return Fail(r.error());
  // An agent of the same label that is loaded keeps its old arguments until
  // it is unloaded; one that is not loaded makes bootout fail, which is fine.
  (void)launchctl({"bootout", domain(uid) + "/" + kLabel});
  if (auto r = writeReplacing(path, AgentPlist(agent)); !r) return Fail(r.error());
  const util::CommandResult boot = launchctl({"bootstrap", domain(uid), path});
  if (!boot.ok()) return tl::unexpected(launchctlError("launchctl bootstrap", boot));
  return {};
}

ErrorOr<void> Remove(const std::string& home, uid_t uid, bool* removed) {
  const std::string path = AgentPath(home);
  *removed = false;
  if (Loaded(uid)) {
    const util::CommandResult out = launchctl({"bootout", domain(uid) + "/" + kLabel});
    if (!out.ok()) return tl::unexpected(launchctlError("launchctl bootout", out));
    *removed = true;
  }
  if (::unlink(path.c_str()) == 0) {
    *removed = true;
  } else if (errno != ENOENT) {
    const int err = errno;
    return Err("remove " + path + ": " + errnoText(err), std::error_code(err, std::generic_category()));
  }
  return {};
}

bool Loaded(uid_t uid) { return launchctl({"print", domain(uid) + "/" + kLabel}).ok(); }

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
