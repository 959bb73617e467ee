/*
 * Walks the user through a first run in a fixed order: install Thunderbird if it is missing, sign
 * in, watch the sync, collect, summarise the store, then point to the extension and a first
 * question. Run owns the console and the interrupt watch, and wraps the caller's collector so that
 * the watch holds back while it works. runSteps does the steps and returns at the first error that
 * ends the run, which Run logs and follows with a hint on sending diagnostics. The collector hands
 * back an open store, which runSteps reads for the summary and then closes.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "diag/diag.h"
#include "doctor/doctor.h"
#include "onboard/install.h"
#include "onboard/onboard.h"
#include "onboard/sync.h"
#include "util/text.h"

namespace zc::onboard {
namespace {

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first: "a" and "b" with "," give "a,b", and an
    // empty list gives an empty string.
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The first ten characters (the date) of an RFC 3339 time.
std::string datePart(const std::string& ts) { return ts.substr(0, 10); }

// Rewrites the progress line in place after each committed batch.
ingest::Progress progressPrinter(flow& f) {
  // The callback keeps a reference to the console, so it must not outlive it. It writes no line
  // feed; the caller ends the progress line once the collection is over.
  return [&f](int64_t new_total, int64_t /*dup_total*/) {
    f.rewrite("  …" + std::to_string(new_total) + " collected");
  };
}

// Everything between the greeting's log entry and the final step.
ErrorOr<void> runSteps(flow& f, const Collector& collect) {
  const Options& o = f.opts();
  // This joined form is for display in the commands printed below; the collector gets the list
  // itself.
  const std::string self = util::Shown(join(o.Self, ","));

  f.say("Zelvar — let's get your mail talking to your Claude.");
  f.say("Your mail stays on this machine. The only download is Thunderbird itself,");
  f.say("from Mozilla — nothing about you goes the other way.");

  doctor::Assessment a = doctor::Assess(o.Server);
  if (!a.ThunderbirdInstalled) {
    f.step("First, a small mail reader (Thunderbird — free, made by Mozilla).");
    f.say("  It syncs your mailbox onto this machine; Zelvar reads only that local copy.");
    if (!f.confirm("Install Thunderbird now?", true)) {
      f.say("Stopped. Re-run when ready:");
      f.say("  " + selfCmd() + " onboard --self " + self);
      return {};
    }
    auto installed = installThunderbird(f);
    if (!installed) {
      // The step log takes the message as it is, while the screen gets it through util::Shown.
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
  }

  // Assessed again because the installation above may have changed the result. The extension step
  // further down relies on this second look too.
  a = doctor::Assess(o.Server);
  // Skipped on a re-run where a profile exists and the route is ready, so the user is not asked to
  // sign in twice.
  if (a.Profiles.empty() || !a.RouteAReady) {
    diag::Log("sign-in", "waiting for the Thunderbird account (server filter: " + o.Server + ")");
    f.step("Now connect your mailbox — the only sign-in of the whole setup, and it's");
    f.say("  Microsoft's own window: your password and MFA go to Microsoft, never to Zelvar.");
    // With an empty path openTB tries the usual application folders, which also covers a
    // Thunderbird that was there before this run.
    openTB(f, "");
    f.say("  In Thunderbird: enter your name + email → Continue → sign in when the");
    f.say("  Microsoft window appears → done. Then: right-click your account → Settings →");
    f.say("  Synchronization & Storage → keep messages on this computer.");
    f.waitEnter("Sign in and let folders appear");
  }

  f.step("Letting your mail sync down — keep Thunderbird open while it works.");
  f.say("  Live view (Enter to continue anytime; collecting early is safe — a later");
  f.say("  re-run picks up the rest for free):");
  watchSync(f, o.Server);

  f.step("Collecting into your local store…");
  f.say("  (Anything you've deleted — here or in Outlook over the years — is left out:");
  f.say("  deleted and junk folders are never collected.)");

  // A discovery error never stops the run; only what it found counts.
  std::vector<tbdrop::Profile> profiles;
  if (auto found = tbdrop::Discover(o.Server, false)) profiles = std::move(*found);
  // With nothing to read the run ends here with an error, before the collector is called.
  if (profiles.empty()) {
    diag::Log("collect", "no synced stores found");
    f.print("\n");
    f.say("  Nothing has synced yet. Usually this just needs more time — or your company");
    f.say("  blocks mail apps entirely; in that case IT-ONE-PAGER.md (in this same folder)");
    f.say("  is the one page to send your IT team.");
    return Err("no synced Thunderbird stores found yet — let sync run, then re-run onboard");
  }
  diag::Log("collect", "found " + std::to_string(profiles.size()) + " profile(s)");

  std::string db_path = o.DBPath;
  if (db_path.empty()) {
    auto def = store::DefaultDBPath();
    if (!def) return Fail(def.error());
    db_path = *def;
  }
  // Must come before the next statement, which reads the first address and would be undefined on
  // an empty list.
  if (o.Self.empty()) return Err("onboard needs --self your@address so sent/received can be told apart");
  // Only the first address names the source, in lower case, so typing it with other capitals gives
  // the same source, while putting another address first gives a different one.
  const std::string source_id = kSourcePrefix + util::ToLower(o.Self[0]);

  auto got = collect(db_path, source_id, o.Self, profiles, progressPrinter(f));
  // Two kinds of failure are told apart: here there is no result and so no store to close, whereas
  // an ingest error below comes with an open store that is closed before returning.
  if (!got) return Fail(got.error());
  Collected& c = *got;
  // Ends the progress line, which was rewritten in place without a line feed, so that the next
  // output does not run into it.
  f.print("\n");
  if (c.IngestErr) {
    (void)c.St.Close();
    return Fail(*c.IngestErr);
  }
  for (const std::string& line : c.Lines) f.say("  " + util::Shown(line));
  diag::Log("collect", "done: " + std::to_string(c.Res.New) + " new, " + std::to_string(c.Res.Dup) +
                           " dup, " + std::to_string(c.Res.Skipped) + " skipped");

  // A status that cannot be read costs only the summary; the run goes on.
  if (auto st = store::ReadStatus(c.St)) {
    f.step("Your store, on this machine (" + util::Shown(st->Path) + "):");
    for (const store::SourceStatus& s : st->Sources) {
      // The total is the sum of both directions: 3 received and 2 sent show as 5 messages.
      f.say("  " + std::to_string(s.In + s.Out) + " messages collected — " + std::to_string(s.In) +
            " received, " + std::to_string(s.Out) + " sent, " + std::to_string(s.Threads) + " conversations");
      if (!s.FirstTS.empty()) {
        f.say("  covering " + util::Shown(datePart(s.FirstTS)) + " → " + util::Shown(datePart(s.LastTS)));
      }
    }
    f.say("  (That's what has synced so far — later collects add to it.)");
  }
  // The store is closed before the extension step and the final step.
  (void)c.St.Close();

  const std::string mcpb = findMcpb(o.KitDir);
  // Three cases: app and file both present, app without the file, and no app, where it makes no
  // difference whether the file was found.
  if (a.ClaudeInstalled && !mcpb.empty()) {
    f.step("Last step: the Zelvar extension for Claude Desktop.");
    // Answering no skips only the opening; the final step still follows.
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

  f.step("First light — ask your Claude:");
  f.say("  « What does Zelvar know? »");
  f.say("  « Search my mail for <something you actually care about> »");
  f.print("\n");
  f.say("Refresh later = open Thunderbird (it syncs), then run:");
  f.say("  " + selfCmd() + " drop-thunderbird --self " + self);
  return {};
}

}  // namespace

ErrorOr<void> Run(Options opts, const Collector& collect) {
  // Filled in before the options move into the console object, so that every step sees the same
  // filter.
  if (opts.Server.empty()) opts.Server = kDefaultServer;
  flow f(std::move(opts));
  diag::Log("onboard", "started (self=" + join(f.opts().Self, ",") + ")");

  // Ctrl-C at any point: the stop goes into the step log, the line under
  // the last output says so as a collection's would, and the process ends
  // with 128 plus the signal's number.
  interruptWatch interrupts([&f](int sig) {
    diag::Log("onboard", "stopped: interrupted");
    f.print("\n");
    const std::string line = "zelvar-collect: interrupted\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed by hand because _Exit need not write out stdio buffers.
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, which matters because the main thread may still
    // be at work when this is called. SIGINT, number 2, gives exit status 130.
    std::_Exit(128 + sig);
  });
  const Collector watched =
      [&](const std::string& db_path, const std::string& source_id, const std::vector<std::string>& self,
          const std::vector<tbdrop::Profile>& profiles, const ingest::Progress& progress) {
        interrupts.collecting(true);
        auto got = collect(db_path, source_id, self, profiles, progress);
        // Cleared as soon as the collector returns; left on, it would keep the watcher from
        // answering a signal during the steps that follow.
        interrupts.collecting(false);
        // A collection stopped by a signal has recorded its run as interrupted.
        interrupts.stopNow();
        return got;
      };

  auto result = runSteps(f, watched);
  // Catches a signal the polling thread has not yet seen. An installation cut short by Ctrl-C, for
  // one, comes back as the error "interrupted", and the process ends here before that is treated
  // as an ordinary failure below.
  interrupts.stopNow();

  if (result) {
    diag::Log("onboard", "completed");
  } else {
    diag::Log("onboard", "stopped: " + result.error().Message());
    f.print("\n");
    f.say("If you're sending this to us: run");
    f.say("  " + selfCmd() + " diagnose");
    f.say("— a small readable file lands on your Desktop; look it over, then reply with");
    f.say("it to the message that brought you this kit.");
  }
  return result;
}

}  // namespace zc::onboard
