#include "cli/collect_flags.h"

#include <utility>

#include "cli/collect.h"
#include "cli/commands.h"
#include "util/text.h"

namespace zc::cli {
namespace {

// A scheduled run starts in launchd's working folder, not the user's: a
// relative store path would name another file there.
const std::string& absoluteDB(const std::string& db_flag) {
  if (!db_flag.empty() && db_flag[0] != '/') {
    Fatal("schedule: give --db as an absolute path (got " + util::Quote(db_flag) + ")");
  }
  return db_flag;
}

// A command that collects a mail program's own store: it takes no file, and
// a listing would collect nothing.
CollectTarget storeTarget(CollectTarget t, const std::string& prefix, const FlagSet& fs, bool list,
                          const std::string& db, const std::string& source,
                          const std::vector<std::string>& self) {
  if (list) Fatal("schedule: " + t.Command + " --list collects nothing; leave out --list");
  if (!fs.Args().empty())
    Fatal("schedule: " + t.Command + " takes no file (got " + util::Quote(fs.Args()[0]) + ")");
  t.DB = resolveDB(absoluteDB(db));
  t.SourceID = deriveSourceID(source, prefix, self);
  return t;
}

// Whether `addr` looks like an e-mail address: one "@" with something on
// each side, a domain that does not begin or end with a dot, and none of
// the characters that separate or bracket addresses in a header.
bool looksLikeAddress(std::string_view addr) {
  const size_t at = addr.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size()) return false;
  if (addr.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : addr) {
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("<>()[],;:\\\"").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  const std::string_view domain = addr.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> selfAddresses(const FlagSet& fs, const std::string& value) {
  std::vector<std::string> out;
  for (std::string part : splitSelf(value)) {
    // "Me <me@example.com>", as a mail program shows a sender.
    if (part.back() == '>') {
      if (const size_t open = part.rfind('<'); open != std::string::npos) {
        part = std::string(util::TrimSpace(std::string_view(part).substr(open + 1, part.size() - open - 2)));
      }
    }
    if (!looksLikeAddress(part)) {
      fs.Fail("invalid value " + util::Quote(part) +
              " for -self: not an e-mail address (write it as you@example.com)");
    }
    out.push_back(std::move(part));
  }
  return out;
}

void checkKind(const FlagSet& fs, const std::string& kind) {
  std::string kinds;
  for (const std::string& k : sourceKinds()) {
    if (k == kind) return;
    kinds += (kinds.empty() ? "" : ", ") + k;
  }
  fs.Fail("invalid value " + util::Quote(kind) + " for -kind: use one of " + kinds);
}

DropFlags defineDropFlags(FlagSet& fs) {
  defineFlags(fs, "drop");
  DropFlags f{};
  f.DB = fs.StringValue("db");
  f.Source = fs.StringValue("source");
  f.Kind = fs.StringValue("kind");
  f.Self = fs.StringValue("self");
  f.Name = fs.StringValue("name");
  return f;
}

ThunderbirdFlags defineThunderbirdFlags(FlagSet& fs) {
  defineFlags(fs, "drop-thunderbird");
  ThunderbirdFlags f{};
  f.DB = fs.StringValue("db");
  f.Source = fs.StringValue("source");
  f.Kind = fs.StringValue("kind");
  f.Self = fs.StringValue("self");
  f.Server = fs.StringValue("server");
  f.IncludeLocal = fs.BoolValue("include-local");
  f.List = fs.BoolValue("list");
  return f;
}

AppleMailFlags defineAppleMailFlags(FlagSet& fs) {
  defineFlags(fs, "drop-applemail");
  AppleMailFlags f{};
  f.DB = fs.StringValue("db");
  f.Source = fs.StringValue("source");
  f.Kind = fs.StringValue("kind");
  f.Self = fs.StringValue("self");
  f.Account = fs.StringValue("account");
  f.IncludeLocal = fs.BoolValue("include-local");
  f.List = fs.BoolValue("list");
  return f;
}

CollectTarget collectTarget(const std::vector<std::string>& words) {
  if (words.empty()) Fatal("schedule: no command to run");
  CollectTarget t;
  t.Command = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (t.Command == "drop-thunderbird") {
    FlagSet fs(t.Command);
    const ThunderbirdFlags f = defineThunderbirdFlags(fs);
    fs.Parse(flagsFirst(args));
    checkKind(fs, *f.Kind);
    return storeTarget(std::move(t), "thunderbird:", fs, *f.List, *f.DB, *f.Source,
                       selfAddresses(fs, *f.Self));
  }
  if (t.Command == "drop-applemail") {
    FlagSet fs(t.Command);
    const AppleMailFlags f = defineAppleMailFlags(fs);
    fs.Parse(flagsFirst(args));
    checkKind(fs, *f.Kind);
    return storeTarget(std::move(t), "applemail:", fs, *f.List, *f.DB, *f.Source, selfAddresses(fs, *f.Self));
  }
  if (t.Command == "drop") {
    FlagSet fs(t.Command);
    const DropFlags f = defineDropFlags(fs);
    fs.Parse(flagsFirst(args));
    if (fs.Args().size() != 1) {
      Fatal("drop needs exactly one export file (got " + std::to_string(fs.Args().size()) + ")");
    }
    checkKind(fs, *f.Kind);
    const std::vector<std::string> self = selfAddresses(fs, *f.Self);
    const std::string& file = fs.Args()[0];
    if (file.empty() || file[0] != '/') {
      Fatal("schedule: name the export file by its absolute path (got " + util::Quote(file) + ")");
    }
    t.DB = resolveDB(absoluteDB(*f.DB));
    t.SourceID = deriveSourceID(*f.Source, *f.Kind + ":", self);
    return t;
  }
  Fatal(
      "schedule: only a collecting command can be scheduled (drop-thunderbird, drop-applemail or drop), "
      "not " +
      util::Quote(t.Command));
}

}  // namespace zc::cli
