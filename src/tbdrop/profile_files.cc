/*
 * Turns Thunderbird's settings files into mail accounts and directories for discovery to visit.
 * ReadAccounts loads a profile's prefs.js and hands the text to ParsePrefsAccounts; AccountFolder
 * then finds where one of those accounts keeps its mail, and needs the same profile directory that
 * ReadAccounts was given. ListedProfiles takes the same load-then-parse path for profiles.ini
 * through ParseProfilesIni. The two parsers work on text alone and skip lines they cannot use, so
 * one malformed line costs only itself.
 */
#include "tbdrop/profile_files.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

#include "util/files.h"
#include "util/listing.h"
#include "util/paths.h"
#include "util/text.h"

namespace zc::tbdrop {
namespace {

// Far above any real prefs.js or profiles.ini; a larger file is not one.
constexpr int64_t kMaxSettingsFile = 16 << 20;

// The whole of a settings file; nothing when it is not a regular file of a
// sane size or cannot be read. The type is checked first so that a pipe
// put in its place cannot stall discovery.
std::optional<std::string> readSettingsFile(const std::string& path) {
  if (const util::FileInfo info = util::InfoOf(path); !info.IsRegular() || info.Size > kMaxSettingsFile) {
    return std::nullopt;
  }
  auto text = util::ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool isDirectory(const std::string& path) { return util::InfoOf(path).IsDirectory(); }

std::string join(const std::string& dir, std::string_view rel) { return util::JoinPath(dir, rel); }

// `n` hexadecimal digits of `s` from `at`, or -1.
long hexValue(std::string_view s, size_t at, size_t n) {
  // Checked before any digit is read, so an escape cut short by the end of the text gives -1 and
  // no read past the end.
  if (at + n > s.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = util::HexDigit(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A quoted preference string at `s[*at]` (either quote), with the escapes
// the preference writer uses; `*at` moves past the closing quote. Nothing
// when the text is no complete string.
std::optional<std::string> quoted(std::string_view s, size_t* at) {
  // `*at` moves only once an opening quote is found; after a later failure it is left inside the
  // string, so the caller has to give up the line.
  if (*at >= s.size() || (s[*at] != '"' && s[*at] != '\'')) return std::nullopt;
  const char q = s[(*at)++];
  std::string out;
  while (*at < s.size()) {
    const char c = s[(*at)++];
    if (c == q) return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (*at >= s.size()) return std::nullopt;
    const char e = s[(*at)++];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        // The two digits are a code point, not a raw byte: \xE9 becomes the two UTF-8 bytes of
        // U+00E9.
        const long v = hexValue(s, *at, 2);
        if (v < 0) return std::nullopt;
        util::AppendUTF8(&out, static_cast<uint32_t>(v));
        *at += 2;
        break;
      }
      case 'u': {
        long v = hexValue(s, *at, 4);
        if (v < 0) return std::nullopt;
        *at += 4;
        // A surrogate pair is two escapes.
        if (v >= 0xD800 && v < 0xDC00 && *at + 6 <= s.size() && s[*at] == '\\' && s[*at + 1] == 'u') {
          // `*at` stands on the second backslash here. If what follows is no low half, it stays
          // there and the next round of the loop decodes that escape by itself.
          const long lo = hexValue(s, *at + 2, 4);
          if (lo >= 0xDC00 && lo < 0xE000) {
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            *at += 6;
          }
        }
        if (v >= 0xD800 && v < 0xE000) v = 0xFFFD;  // a lone half of a pair
        util::AppendUTF8(&out, static_cast<uint32_t>(v));
        break;
      }
      default:
        out += e;  // \\, \", \' and anything else stand for themselves
    }
  }
  return std::nullopt;
}

void skipBlanks(std::string_view s, size_t* at) {
  while (*at < s.size() && (s[*at] == ' ' || s[*at] == '\t')) ++*at;
}

}  // namespace

// An account's preferences may be scattered over the text, so they are gathered by key; when one
// is repeated, the last line wins.
std::vector<Account> ParsePrefsAccounts(std::string_view text) {
  constexpr std::string_view kCall = "user_pref(";
  constexpr std::string_view kBranch = "mail.server.";
  std::map<std::string, Account> by_key;
  for (std::string_view line : util::Split(text, '\n')) {
    line = util::TrimSpace(line);
    if (!util::HasPrefix(line, kCall)) continue;
    size_t at = kCall.size();
    skipBlanks(line, &at);
    auto name = quoted(line, &at);
    if (!name || !util::HasPrefix(*name, kBranch)) continue;
    skipBlanks(line, &at);
    if (at >= line.size() || line[at] != ',') continue;
    ++at;
    skipBlanks(line, &at);
    auto value = quoted(line, &at);
    if (!value) continue;  // numbers and booleans say nothing about folders

    // "mail.server.server1.type" leaves "server1.type", which splits at the first dot into key
    // "server1" and field "type".
    const std::string_view rest = std::string_view(*name).substr(kBranch.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string key(rest.substr(0, dot));
    const std::string_view field = rest.substr(dot + 1);
    Account* a = nullptr;
    // The account is created only when a known field asks for it, so a key that has none of these
    // fields yields no account.
    auto slot = [&]() -> Account& {
      if (a == nullptr) {
        a = &by_key[key];
        a->Key = key;
      }
      return *a;
    };
    if (field == "type") {
      // Lower-cased because later comparisons, such as the one with "imap" in AccountFolder, are
      // exact.
      slot().Type = util::ToLower(*value);
    } else if (field == "hostname") {
      slot().Hostname = std::move(*value);
    } else if (field == "directory-rel") {
      slot().DirectoryRel = std::move(*value);
    } else if (field == "directory") {
      slot().Directory = std::move(*value);
    } else if (field == "storeContractID") {
      slot().StoreContractID = std::move(*value);
    }
  }
  std::vector<Account> out;
  // Map order is byte order of keys, so "server10" comes before "server2".
  for (auto& [key, a] : by_key) {
    (void)key;
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::vector<Account>> ReadAccounts(const std::string& profile_dir) {
  auto text = readSettingsFile(join(profile_dir, "prefs.js"));
  // Nothing differs from an empty list: only without a readable prefs.js does discovery fall back
  // to listing the folders under Mail.
  if (!text) return std::nullopt;
  return ParsePrefsAccounts(*text);
}

// Candidates are tried from the most specific setting to the host name, and the first that is a
// directory now wins, so a stale path falls through to the next.
std::string AccountFolder(const Account& account, const std::string& profile_dir) {
  constexpr std::string_view kProfD = "[ProfD]";
  std::vector<std::string> candidates;
  if (util::HasPrefix(account.DirectoryRel, kProfD)) {
    candidates.push_back(join(profile_dir, std::string_view(account.DirectoryRel).substr(kProfD.size())));
  }
  if (util::HasPrefix(account.Directory, "/")) candidates.push_back(account.Directory);
  // The host name must be a single path component; ".." would turn Mail/.. into the profile
  // directory itself.
  if (!account.Hostname.empty() && account.Hostname.find('/') == std::string::npos &&
      account.Hostname != "." && account.Hostname != "..") {
    candidates.push_back(
        join(join(profile_dir, account.Type == "imap" ? "ImapMail" : "Mail"), account.Hostname));
  }
  for (const std::string& c : candidates) {
    if (isDirectory(c)) return c;
  }
  return "";
}

std::vector<std::string> ParseProfilesIni(std::string_view text, const std::string& base) {
  struct Section {
    std::string path;
    bool relative = false;
  };
  std::vector<Section> sections;
  bool in_profile = false;
  for (std::string_view line : util::Split(text, '\n')) {
    line = util::TrimSpace(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // [Profile0], [Profile1], …; [Install…], [General] and the
      // background-task profiles are no profiles of the user's.
      in_profile = line.back() == ']' && util::HasPrefix(line, "[Profile");
      // A section is added whenever `in_profile` becomes true, which is what makes
      // `sections.back()` valid below.
      if (in_profile) sections.emplace_back();
      continue;
    }
    if (!in_profile) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = util::TrimSpace(line.substr(0, eq));
    const std::string_view value = util::TrimSpace(line.substr(eq + 1));
    if (key == "Path") sections.back().path = std::string(value);
    if (key == "IsRelative") sections.back().relative = value == "1";
  }
  std::vector<std::string> out;
  // Paths are resolved only after all lines are read, since IsRelative may come before or after
  // Path. A path neither marked relative nor starting with "/" is dropped.
  for (const Section& s : sections) {
    if (s.path.empty()) continue;
    if (s.relative) {
      out.push_back(join(base, s.path));
    } else if (s.path.front() == '/') {
      out.push_back(s.path);
    }
  }
  return out;
}

std::vector<std::string> ListedProfiles() {
  const std::optional<std::string> home = util::HomeDir();
  if (!home) return {};
  const std::string base = join(join(*home, "Library"), "Thunderbird");
  auto text = readSettingsFile(join(base, "profiles.ini"));
  if (!text) return {};
  return ParseProfilesIni(*text, base);
}

}  // namespace zc::tbdrop
