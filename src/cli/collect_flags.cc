#include "cli/collect_flags.h"

#include <utility>

#include "cli/collect.h"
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
                          const std::string& db, const std::string& source, const std::string& self) {
  if (list) Fatal("schedule: " + t.Command + " --list collects nothing; leave out --list");
  if (!fs.Args().empty())
    Fatal("schedule: " + t.Command + " takes no file (got " + util::Quote(fs.Args()[0]) + ")");
  t.DB = resolveDB(absoluteDB(db));
  t.SourceID = deriveSourceID(source, prefix, splitSelf(self));
  return t;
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

CollectTarget collectTarget(const std::vector<std::string>& words) {
  if (words.empty()) Fatal("schedule: no command to run");
  CollectTarget t;
  t.Command = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (t.Command == "drop-thunderbird") {
    FlagSet fs(t.Command);
    const ThunderbirdFlags f = defineThunderbirdFlags(fs);
    fs.Parse(flagsFirst(args, fs));
    return storeTarget(std::move(t), "thunderbird:", fs, *f.List, *f.DB, *f.Source, *f.Self);
  }
  if (t.Command == "drop-applemail") {
    FlagSet fs(t.Command);
    const AppleMailFlags f = defineAppleMailFlags(fs);
    fs.Parse(flagsFirst(args, fs));
    return storeTarget(std::move(t), "applemail:", fs, *f.List, *f.DB, *f.Source, *f.Self);
  }
  if (t.Command == "drop") {
    FlagSet fs(t.Command);
    const DropFlags f = defineDropFlags(fs);
    fs.Parse(flagsFirst(args, fs));
    if (fs.Args().size() != 1) {
      Fatal("drop needs exactly one export file (got " + std::to_string(fs.Args().size()) + ")");
    }
    const std::string& file = fs.Args()[0];
    if (file.empty() || file[0] != '/') {
      Fatal("schedule: name the export file by its absolute path (got " + util::Quote(file) + ")");
    }
    t.DB = resolveDB(absoluteDB(*f.DB));
    t.SourceID = deriveSourceID(*f.Source, *f.Kind + ":", splitSelf(*f.Self));
    return t;
  }
  Fatal(
      "schedule: only a collecting command can be scheduled (drop-thunderbird, drop-applemail or drop), "
      "not " +
      util::Quote(t.Command));
}

}  // namespace zc::cli
