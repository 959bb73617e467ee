#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "collect/collect.h"
#include "diag/diag.h"
#include "doctor/doctor.h"
#include "onboard/install.h"
#include "onboard/onboard.h"
#include "onboard/sync.h"
#include "store/store.h"
#include "tbdrop/collect_stores.h"
#include "tbdrop/discover.h"
#include "util/text.h"

namespace zc::onboard {
namespace {

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The first ten characters (the date) of an RFC 3339 time.
std::string datePart(const std::string& ts) { return ts.substr(0, 10); }

// Rewrites the progress line in place after each committed batch.
ingest::Progress progressPrinter(flow& f) {
  return [&f](int64_t new_total, int64_t /*dup_total*/, int64_t /*skipped_total*/) {
    f.rewrite("  …" + std::to_string(new_total) + " collected");
  };
}

void greet(flow& f) {
  f.say("Zelvar — let's get your mail talking to your Claude.");
  f.say("Your mail stays on this machine. The only download is Thunderbird itself,");
  f.say("from Mozilla — nothing about you goes the other way.");
}

// Installs Thunderbird when it is missing and the user agrees. False when
// the user declines: the run then stops without an error.
ErrorOr<bool> ensureThunderbird(flow& f, const doctor::Assessment& a, const std::string& self) {
  if (a.ThunderbirdInstalled) return true;
  f.step("First, a small mail reader (Thunderbird — free, made by Mozilla).");
  f.say("  It syncs your mailbox onto this machine; Zelvar reads only that local copy.");
  if (!f.confirm("Install Thunderbird now?", true)) {
    f.say("Stopped. Re-run when ready:");
    f.say("  " + selfCmd() + " onboard --self " + self);
    return false;
  }
  auto installed = installThunderbird(f);
  if (!installed) {
    const std::string why = installed.error().Message();
    diag::Log("thunderbird-install", "failed: " + why);
    f.say("  That didn't work (" + util::Shown(why) + ").");
    f.say(std::string("  Manual fallback: ") + kThunderbirdSite + " → download → drag to Applications,");
    f.say("  then re-run:  " + selfCmd() + " onboard --self " + self);
    return Fail(installed.error());
  }
  diag::Log("thunderbird-install", "ok (" + *installed + ")");
  f.say("  ✓ Thunderbird installed.");
  openTB(f, *installed);
  return true;
}

// Asks the user to sign in when no profile is ready for the route yet.
void signIn(flow& f, const doctor::Assessment& a) {
  if (!a.Profiles.empty() && a.RouteAReady) return;
  diag::Log("sign-in", "waiting for the Thunderbird account (server filter: " + f.opts().Server + ")");
  f.step("Now connect your mailbox — the only sign-in of the whole setup, and it's");
  f.say("  Microsoft's own window: your password and MFA go to Microsoft, never to Zelvar.");
  openTB(f, "");
  f.say("  In Thunderbird: enter your name + email → Continue → sign in when the");
  f.say("  Microsoft window appears → done. Then: right-click your account → Settings →");
  f.say("  Synchronization & Storage → keep messages on this computer.");
  f.waitEnter("Sign in and let folders appear");
}

void syncDown(flow& f) {
  f.step("Letting your mail sync down — keep Thunderbird open while it works.");
  f.say("  Live view (Enter to continue anytime; collecting early is safe — a later");
  f.say("  re-run picks up the rest for free):");
  watchSync(f, f.opts().Server);
}

// Shows what the store holds now, for each source.
void summarise(flow& f, store::Store& st) {
  auto status = store::ReadStatus(st);
  if (!status) return;
  f.step("Your store, on this machine (" + util::Shown(status->Path) + "):");
  for (const store::SourceStatus& s : status->Sources) {
    f.say("  " + std::to_string(s.In + s.Out) + " messages collected — " + std::to_string(s.In) +
          " received, " + std::to_string(s.Out) + " sent, " + std::to_string(s.Threads) + " conversations");
    if (!s.FirstTS.empty()) {
      f.say("  covering " + util::Shown(datePart(s.FirstTS)) + " → " + util::Shown(datePart(s.LastTS)));
    }
  }
  f.say("  (That's what has synced so far — later collects add to it.)");
}

// Collects the synced folder stores into the store, reports each one and
// summarises the store. Errors of the store, the source and the run record
// end the run; a run record that cannot be finished does not.
ErrorOr<void> collectSynced(flow& f, InterruptWatch& interrupts) {
  const Options& o = f.opts();
  f.step("Collecting into your local store…");
  f.say("  (Anything you've deleted — here or in Outlook over the years — is left out:");
  f.say("  deleted and junk folders are never collected.)");

  const std::vector<tbdrop::Profile> profiles = tbdrop::Discover(o.Server, tbdrop::LocalFolders::Skip);
  if (profiles.empty()) {
    diag::Log("collect", "no synced stores found");
    f.print("\n");
    f.say("  Nothing has synced yet. Usually this just needs more time — or your company");
    f.say("  blocks mail apps entirely; in that case IT-ONE-PAGER.md (in this same folder)");
    f.say("  is the one page to send your IT team.");
    return Err("no synced Thunderbird stores found yet — let sync run, then re-run onboard");
  }
  diag::Log("collect", "found " + std::to_string(profiles.size()) + " profile(s)");

  auto db_path = collect::StorePath(o.DBPath);
  if (!db_path) return Fail(db_path.error());
  const collect::Route route = collect::ThunderbirdRoute();
  auto source_id = collect::SourceID("", route, o.Self);
  if (!source_id) return Fail(source_id.error());
  auto opened = store::Open(*db_path);
  if (!opened) return Fail(opened.error());
  auto c = collect::Register(std::move(*opened), *source_id, route, o.Self);
  if (!c) return Fail(c.error());

  // A signal meanwhile is the collection's to handle: it records its run as
  // interrupted, then the watch ends the process.
  interrupts.Collecting(true);
  auto out = collect::Run(*c, kInputRef, collect::ThunderbirdReader(profiles), progressPrinter(f));
  interrupts.Collecting(false);
  interrupts.StopNow();
  if (!out) return Fail(out.error());
  f.print("\n");
  if (out->ReadErr) {
    (void)c->st.Close();
    return Fail(*out->ReadErr);
  }
  for (const ingest::FolderResult& s : out->Folders) f.say("  " + collect::FolderLine(s));
  const ingest::Result& res = out->Res;
  diag::Log("collect", "done: " + std::to_string(res.New) + " new, " + std::to_string(res.Dup) + " dup, " +
                           std::to_string(res.Skipped) + " skipped");

  summarise(f, c->st);
  // The store is closed before the extension step and the final step.
  (void)c->st.Close();
  return {};
}

// Points to the Claude Desktop extension: opens its installer when both are
// there, else says what is missing.
void extensionStep(flow& f, const doctor::Assessment& a) {
  const std::string mcpb = findMcpb(f.opts().KitDir);
  if (a.ClaudeInstalled && !mcpb.empty()) {
    f.step("Last step: the Zelvar extension for Claude Desktop.");
    if (f.confirm("Open the extension installer now?", true)) {
      openPath(f, mcpb);
      f.say("  In the Claude window: Install → leave the store field BLANK (it finds your");
      f.say("  store by itself) → restart Claude Desktop.");
    }
  } else if (a.ClaudeInstalled) {
    f.step("Extension file: open the zelvar-kit folder in your Downloads and double-click");
    f.say("  zelvar.mcpb; leave the store field blank.");
    diag::Log("extension", "zelvar.mcpb not found next to binary");
  } else {
    f.step("One thing this Mac doesn't have yet: the Claude Desktop app.");
    f.say(std::string("  Install it from ") + kClaudeDownload + ", then double-click zelvar.mcpb");
    f.say("  inside the zelvar-kit folder in your Downloads — that's the whole");
    f.say("  remaining step. Leave the store field BLANK; it finds your store itself.");
    diag::Log("extension", "claude desktop absent — install pointer shown");
  }
}

void firstLight(flow& f, const std::string& self) {
  f.step("First light — ask your Claude:");
  f.say("  « What does Zelvar know? »");
  f.say("  « Search my mail for <something you actually care about> »");
  f.print("\n");
  f.say("Refresh later = open Thunderbird (it syncs), then run:");
  f.say("  " + selfCmd() + " drop-thunderbird --self " + self);
}

// Everything between the greeting's log entry and the final step. False
// when the user declined the installation, which stops the run.
ErrorOr<bool> runSteps(flow& f, InterruptWatch& interrupts) {
  const Options& o = f.opts();
  const std::string self = util::Shown(join(o.Self, ","));
  greet(f);

  auto installed = ensureThunderbird(f, doctor::Assess(o.Server), self);
  if (!installed) return Fail(installed.error());
  if (!*installed) return false;

  // Looked at again: the installation may have changed what is there.
  const doctor::Assessment a = doctor::Assess(o.Server);
  signIn(f, a);
  syncDown(f);
  if (auto r = collectSynced(f, interrupts); !r) return Fail(r.error());
  extensionStep(f, a);
  firstLight(f, self);
  return true;
}

// Where `diagnose` writes its file, as the user would read it.
std::string diagnosticsPlace() {
  const std::string path = diag::BundlePath();
  const std::string dir = util::BaseName(util::DirName(path));
  if (dir == "Desktop") return "on your Desktop";
  return "at " + util::Shown(path);
}

}  // namespace

ErrorOr<void> Run(Options opts) {
  if (opts.Server.empty()) opts.Server = kDefaultServer;
  flow f(std::move(opts));
  diag::Log("onboard", "started (self=" + join(f.opts().Self, ",") + ")");

  // Ctrl-C at any point: the stop goes into the step log, the line under
  // the last output says so as a collection's would, and the process ends
  // with 128 plus the signal's number.
  InterruptWatch interrupts([&f](int sig) {
    diag::Log("onboard", "stopped: interrupted");
    f.print("\n");
    const std::string line = "zelvar-collect: interrupted\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(128 + sig);
  });
  auto result = runSteps(f, interrupts);
  interrupts.StopNow();

  if (result && *result) {
    diag::Log("onboard", "completed");
  } else if (result) {
    diag::Log("onboard", "stopped: declined the installation");
  } else {
    diag::Log("onboard", "stopped: " + result.error().Message());
    f.print("\n");
    f.say("If you're sending this to us: run");
    f.say("  " + selfCmd() + " diagnose");
    f.say("— a small readable file lands " + diagnosticsPlace() + "; look it over, then reply with");
    f.say("it to the message that brought you this kit.");
  }
  if (!result) return Fail(result.error());
  return {};
}

}  // namespace zc::onboard
