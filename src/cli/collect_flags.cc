#include "cli/collect_flags.h"

#include <utility>

#include "cli/collect.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::cli {
namespace {

// A scheduled run starts in launchd's working folder, not the user's: a
// relative store path would name another file there.
ErrorOr<std::string> absoluteDB(const std::string& db_flag) {
  if (!db_flag.empty() && db_flag[0] != '/') {
    return Err("schedule: give --db as an absolute path (got " + util::Quote(db_flag) + ")");
  }
  auto p = collect::StorePath(db_flag);
  if (!p) return Err("cannot resolve store path: " + p.error().Message());
  return std::move(*p);
}

// The store path and source id of `t`, and what registers the source.
ErrorOr<CollectTarget> fillTarget(CollectTarget t, const std::string& prefix, const std::string& db,
                                  const std::string& source, const std::string& self) {
  auto path = absoluteDB(db);
  if (!path) return tl::unexpected(path.error());
  t.DB = std::move(*path);
  t.Self = splitSelf(self);
  auto id = collect::SourceID(source, prefix, t.Self);
  if (!id) return tl::unexpected(id.error());
  t.SourceID = std::move(*id);
  return t;
}

// A command that collects a mail program's own store: it takes no file, and
// a listing would collect nothing.
ErrorOr<CollectTarget> storeTarget(CollectTarget t, const std::string& prefix, const FlagSet& fs, bool list,
                                   const std::string& db, const std::string& source,
                                   const std::string& self) {
  if (list) return Err("schedule: " + t.Command + " --list collects nothing; leave out --list");
  if (!fs.Args().empty())
    return Err("schedule: " + t.Command + " takes no file (got " + util::Quote(fs.Args()[0]) + ")");
  t.Channel = "local-store";
  return fillTarget(std::move(t), prefix, db, source, self);
}

}  // namespace

DropFlags defineDropFlags(FlagSet& fs) {
  DropFlags f{};
  f.DB = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  f.Source = fs.String(
      "source", "",
      "source id, e.g. gmail:" + std::string(kExampleAddr) + " (default: <kind>:<first --self addr>)");
  f.Kind = fs.String("kind", "gmail", "source kind: gmail | outlook | thunderbird | applemail");
  f.Self =
      fs.String("self", "",
                "comma-separated addresses that are YOU (direction inference); required on a source's first "
                "drop");
  f.Name = fs.String("name", "", "human display name for the source");
  return f;
}

std::string dropKind(const FlagSet& fs, const DropFlags& f, const std::string& file) {
  if (!fs.Given("kind") && util::ASCIILower(util::Extension(util::BaseName(file))) == ".olm")
    return "outlook";
  return *f.Kind;
}

ThunderbirdFlags defineThunderbirdFlags(FlagSet& fs) {
  ThunderbirdFlags f{};
  f.DB = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  f.Source = fs.String("source", "", "source id (default: thunderbird:<first --self addr>)");
  f.Kind = fs.String("kind", "thunderbird", "source kind (thunderbird; use outlook if labeling by mailbox)");
  f.Self = fs.String("self", "", "comma-separated addresses that are YOU; required on first drop");
  f.Server = fs.String("server", "", "only IMAP servers matching this substring (e.g. office365)");
  f.IncludeLocal = fs.Bool("include-local", "also ingest Mail/Local Folders");
  f.List = fs.Bool("list", "list discovered profiles/stores and exit (ingest nothing)");
  return f;
}

AppleMailFlags defineAppleMailFlags(FlagSet& fs) {
  AppleMailFlags f{};
  f.DB = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  f.Source = fs.String("source", "", "source id (default: applemail:<first --self addr>)");
  f.Kind = fs.String("kind", "applemail", "source kind (applemail; use outlook if labeling by mailbox)");
  f.Self = fs.String("self", "", "comma-separated addresses that are YOU; required on first drop");
  f.Account = fs.String("account", "", "only accounts whose folder name contains this substring (e.g. imap)");
  f.IncludeLocal = fs.Bool("include-local", "also ingest On My Mac (Mail/V<N>/Mailboxes)");
  f.List = fs.Bool("list", "list discovered mailboxes and exit (ingest nothing)");
  return f;
}

ErrorOr<CollectTarget> findCollectTarget(const std::vector<std::string>& words) {
  if (words.empty()) return Err("schedule: no command to run");
  CollectTarget t;
  t.Command = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (t.Command == "drop-thunderbird") {
    FlagSet fs(t.Command);
    const ThunderbirdFlags f = defineThunderbirdFlags(fs);
    fs.Parse(flagsFirst(args));
    t.Kind = *f.Kind;
    t.DisplayName = collect::kThunderbirdName;
    return storeTarget(std::move(t), "thunderbird:", fs, *f.List, *f.DB, *f.Source, *f.Self);
  }
  if (t.Command == "drop-applemail") {
    FlagSet fs(t.Command);
    const AppleMailFlags f = defineAppleMailFlags(fs);
    fs.Parse(flagsFirst(args));
    t.Kind = *f.Kind;
    t.DisplayName = "Apple Mail bridge";
    return storeTarget(std::move(t), "applemail:", fs, *f.List, *f.DB, *f.Source, *f.Self);
  }
  if (t.Command == "drop") {
    FlagSet fs(t.Command);
    const DropFlags f = defineDropFlags(fs);
    fs.Parse(flagsFirst(args));
    if (fs.Args().size() != 1) {
      return Err("drop needs exactly one export file (got " + std::to_string(fs.Args().size()) + ")");
    }
    t.File = fs.Args()[0];
    if (t.File.empty() || t.File[0] != '/') {
      return Err("schedule: name the export file by its absolute path (got " + util::Quote(t.File) + ")");
    }
    const std::string kind = dropKind(fs, f, t.File);
    t.Kind = kind;
    t.Channel = "file-drop";
    t.DisplayName = *f.Name;
    return fillTarget(std::move(t), kind + ":", *f.DB, *f.Source, *f.Self);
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
