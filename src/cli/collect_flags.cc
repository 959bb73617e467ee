/*
 * Reads the flags of the collecting commands and works out, without collecting anything, where
 * such a command would put its mail. The define functions fill a FlagSet from the command table
 * and hand back pointers to its values, which are to be read after parsing. findCollectTarget
 * picks the command by its first word, parses the rest, sets the route, and lets fillTarget add
 * the store path and source id. Wrong flag values end the process through the FlagSet, while a
 * command unfit for a schedule comes back as an error.
 */
#include "cli/collect_flags.h"

#include <utility>

#include "cli/collect.h"
#include "cli/commands.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::cli {
namespace {

// A scheduled run starts in launchd's working folder, not the user's: a
// relative store path would name another file there.
ErrorOr<std::string> absoluteDB(const std::string& db_flag) {
  // An empty flag passes this test, as it names no relative path; StorePath settles the location.
  if (!db_flag.empty() && db_flag[0] != '/') {
    return Err("schedule: give --db as an absolute path (got " + util::Quote(db_flag) + ")");
  }
  auto p = collect::StorePath(db_flag);
  if (!p) return Err("cannot resolve store path: " + p.error().Message());
  return std::move(*p);
}

// The store path and source id of `t` (whose route is set), and what
// registers the source.
ErrorOr<CollectTarget> fillTarget(CollectTarget t, const std::string& db, const std::string& source,
                                  const std::vector<std::string>& self) {
  auto path = absoluteDB(db);
  if (!path) return tl::unexpected(path.error());
  t.DB = std::move(*path);
  t.Self = self;
  // Needs t.Via, so callers set the route before they get here. An id that cannot be derived is
  // handed on with its own message.
  auto id = collect::SourceID(source, t.Via, t.Self);
  if (!id) return tl::unexpected(id.error());
  t.SourceID = std::move(*id);
  return t;
}

// A command that collects a mail program's own store: it takes no file, and
// a listing would collect nothing.
ErrorOr<CollectTarget> storeTarget(CollectTarget t, const FlagSet& fs, bool list, const std::string& db,
                                   const std::string& source, const std::vector<std::string>& self) {
  // Tested before the arguments, so a listing that also names a file is reported as a listing.
  if (list) return Err("schedule: " + t.Command + " --list collects nothing; leave out --list");
  if (!fs.Args().empty())
    return Err("schedule: " + t.Command + " takes no file (got " + util::Quote(fs.Args()[0]) + ")");
  return fillTarget(std::move(t), db, source, self);
}

// Whether `addr` looks like an e-mail address: one "@" with something on
// each side, a domain that does not begin or end with a dot, and none of
// the characters that separate or bracket addresses in a header.
bool looksLikeAddress(std::string_view addr) {
  const size_t at = addr.find('@');
  // Also makes sure that the domain is not empty, which front() and back() below depend on.
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size()) return false;
  if (addr.find('@', at + 1) != std::string_view::npos) return false;
  // Read as unsigned, so the bytes of a non-ASCII letter, 0x80 and up, pass. As signed characters
  // they would be negative and be refused as control characters.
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
  // The look at a part's last character needs a part that is not empty, so splitSelf must not hand
  // out empty ones.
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
  // The list for the message grows during the search and is used only when no kind matched. The
  // comparison is exact, so "Gmail" is refused.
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

std::string dropKind(const FlagSet& fs, const DropFlags& f, const std::string& file) {
  // An explicit --kind wins, even one equal to the default. The extension is taken from the base
  // name and lowercased, so "Mail.OLM" counts and a folder's name does not.
  if (!fs.Given("kind") && util::ASCIILower(util::Extension(util::BaseName(file))) == ".olm")
    return "outlook";
  return *f.Kind;
}

ThunderbirdFlags defineThunderbirdFlags(FlagSet& fs) {
  // The names asked for below must match this command's entry in the table, which is where
  // defineFlags gets them.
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

ErrorOr<CollectTarget> findCollectTarget(const std::vector<std::string>& words) {
  // Guards both words[0] and the begin() + 1 below.
  if (words.empty()) return Err("schedule: no command to run");
  CollectTarget t;
  t.Command = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (t.Command == "drop-thunderbird") {
    FlagSet fs(t.Command);
    const ThunderbirdFlags f = defineThunderbirdFlags(fs);
    fs.Parse(flagsFirst(args, fs));
    checkKind(fs, *f.Kind);
    t.Via = collect::ThunderbirdRoute(*f.Kind);
    return storeTarget(std::move(t), fs, *f.List, *f.DB, *f.Source, selfAddresses(fs, *f.Self));
  }
  if (t.Command == "drop-applemail") {
    FlagSet fs(t.Command);
    const AppleMailFlags f = defineAppleMailFlags(fs);
    fs.Parse(flagsFirst(args, fs));
    checkKind(fs, *f.Kind);
    t.Via = collect::AppleMailRoute(*f.Kind);
    return storeTarget(std::move(t), fs, *f.List, *f.DB, *f.Source, selfAddresses(fs, *f.Self));
  }
  if (t.Command == "drop") {
    FlagSet fs(t.Command);
    const DropFlags f = defineDropFlags(fs);
    fs.Parse(flagsFirst(args, fs));
    // One file exactly, because the target holds a single path and a run with none would have
    // nothing to read.
    if (fs.Args().size() != 1) {
      return Err("drop needs exactly one export file (got " + std::to_string(fs.Args().size()) + ")");
    }
    // Checks the flag's own value; the "outlook" that dropKind may put in its place is one of the
    // store's kinds already.
    checkKind(fs, *f.Kind);
    std::vector<std::string> self = selfAddresses(fs, *f.Self);
    t.File = fs.Args()[0];
    // The same rule as for --db: a relative name would be looked up in launchd's working folder.
    if (t.File.empty() || t.File[0] != '/') {
      return Err("schedule: name the export file by its absolute path (got " + util::Quote(t.File) + ")");
    }
    t.Via = collect::DropRoute(dropKind(fs, f, t.File), *f.Name);
    return fillTarget(std::move(t), *f.DB, *f.Source, self);
  }
  return Err(
      "schedule: only a collecting command can be scheduled (drop-thunderbird, drop-applemail or drop), "
      "not " +
      util::Quote(t.Command));
}

CollectTarget collectTarget(const std::vector<std::string>& words) {
  auto t = findCollectTarget(words);
  if (!t) Fatal(t.error().Message());
  return std::move(*t);
}

}  // namespace zc::cli
