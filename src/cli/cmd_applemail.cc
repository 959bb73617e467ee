/*
 * Runs the drop-applemail command: it checks the flags, finds the newest mail library and its
 * mailboxes, then either prints them or collects their messages into the store and reports the
 * result. The steps that can refuse the run for bad flags, an unreadable library or no mailboxes
 * come before the store is opened, so such a run ends without touching it.
 */
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "applemail/collect_mail.h"
#include "applemail/discover.h"
#include "cli/cli.h"
#include "cli/collect.h"
#include "cli/collect_flags.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "util/text.h"

namespace zc::cli {
namespace {

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// macOS keeps Mail's folder from every program the user has not given Full
// Disk Access; listing it then fails with EPERM.
[[noreturn]] void failListing(const Error& err) {
  // Both permission errors lead to the access help; for other causes that grant would not help, so
  // the plain error is shown.
  if (Is(err, std::errc::operation_not_permitted) || Is(err, std::errc::permission_denied)) {
    Fatal(err.Message() + " — " + fullDiskAccessHelp());
  }
  Fatal("discover: " + err.Message());
}

}  // namespace

void cmdDropAppleMail(const std::vector<std::string>& args) {
  FlagSet fs("drop-applemail");
  const AppleMailFlags f = defineAppleMailFlags(fs);
  const std::string *db = f.DB, *source = f.Source, *kind = f.Kind, *self = f.Self, *account = f.Account;
  const bool *include_local = f.IncludeLocal, *list = f.List;
  // The flags must be defined by now, since flagsFirst asks fs which ones take no value. The
  // pointers above give the command line's values only after Parse.
  fs.Parse(flagsFirst(args, fs));
  checkKind(fs, *kind);
  const std::vector<std::string> self_addrs = selfAddresses(fs, *self);

  auto root = applemail::FindLibrary(applemail::MailDir());
  if (!root) failListing(root.error());
  if (root->empty()) Fatal("no Apple Mail store found under ~/Library/Mail — run `zelvar-collect doctor`");
  auto lib = applemail::Discover(
      *root, *account, *include_local ? applemail::LocalMailboxes::Include : applemail::LocalMailboxes::Skip);
  if (!lib) failListing(lib.error());
  if (lib->Mailboxes.empty()) {
    const std::string matching = account->empty() ? "" : " matching --account " + util::Shown(*account);
    Fatal("no Apple Mail mailboxes found in " + util::Shown(*root) + matching +
          " — run `zelvar-collect doctor`");
  }

  // Listing returns before a source ID is derived or a store opened.
  if (*list) {
    writeOut(mailboxListing(*lib));
    return;
  }

  collect::TuneAllocator();
  const collect::Route route = collect::AppleMailRoute(*kind);
  const std::string source_id = deriveSourceID(*source, route, self_addrs);
  Collection c = openCollection(*db, source_id, route, self_addrs);

  // Declared outside the block so that it outlives the progress object, which is gone before the
  // summary is printed.
  collect::RunOutcome got;
  {
    // A mailbox's size is not known without looking at each of its files.
    FolderRunProgress progress(0);
    got = collect(
        c, util::ValidUTF8(route.Prefix + lib->Root),
        [&](ingest::Sink& s) { return applemail::Run(s, *lib); }, progress.Callback());
  }

  std::string out;
  for (const ingest::FolderResult& sr : got.Folders) out += collect::FolderLine(sr) + "\n";
  // Built before closeCollection, as it still reads the store's path from c.
  out += collectSummary("apple mail bridge → " + util::Shown(c.st.Path), source_id, got.Res);
  writeOut(out);
  closeCollection(c);
}

}  // namespace zc::cli
