// forget: takes one source and everything collected into it out of the store.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/store_commands.h"
#include "store/inventory.h"
#include "util/text.h"

namespace zc::cli {

namespace {

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string countOf(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The answer typed on standard input, trimmed and in lower case; nothing
// when standard input ends first.
std::optional<std::string> readAnswer() {
  std::string line;
  for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin)) line += static_cast<char>(c);
  if (line.empty() && std::feof(stdin)) return std::nullopt;
  return util::ASCIILower(util::TrimSpace(line));
}

}  // namespace

void cmdForget(const std::vector<std::string>& args) {
  FlagSet fs("forget");
  defineFlags(fs, "forget");
  const std::string* db = fs.StringValue("db");
  const bool* yes = fs.BoolValue("yes");
  helpIfAsked(args, "forget");
  parseAnywhere(fs, args);
  if (fs.Args().size() != 1) {
    Fatal("forget needs exactly one source id (got " + std::to_string(fs.Args().size()) +
          "); zelvar-collect sources lists them");
  }
  const std::string& id = fs.Args()[0];

  const std::string path = resolveDB(*db);
  requireStore(path);
  int64_t messages = 0;  // as counted before asking
  {
    // Asking only reads: a store whose source is kept stays as it was, byte
    // for byte.
    auto r = store::OpenReadOnly(path);
    if (!r) Fatal(openStoreError(r.error()));
    auto counts = store::CountSource(*r, id);
    if (!counts) Fatal("read source: " + counts.error().Message());
    if (!*counts) {
      auto ids = store::SourceIDs(*r);
      std::string known;
      for (const std::string& k : ids.value_or(std::vector<std::string>{}))
        known += (known.empty() ? "" : ", ") + k;
      Fatal("no source " + util::Quote(id) + " in " + path +
            (known.empty() ? " (it has none)" : " (its sources: " + known + ")"));
    }
    messages = (*counts)->Messages;
    if (!*yes) {
      // The question goes to standard error, the command's result to
      // standard output.
      const std::string question = "forget source " + util::Shown(id) + " in " + util::Shown(path) + ":\n  " +
                                   countOf((*counts)->Messages, "message", "messages") + " and " +
                                   countOf((*counts)->Runs, "run record", "run records") +
                                   " will be removed; this cannot be undone.\nremove them? [y/N] ";
      std::fwrite(question.data(), 1, question.size(), stderr);
      std::fflush(stderr);
      const std::optional<std::string> answer = readAnswer();
      if (!answer) {
        std::fputs("\n", stderr);
        Fatal("nothing removed: no answer on standard input (pass --yes to forget without asking)");
      }
      if (*answer != "y" && *answer != "yes") Fatal("nothing removed");
    }
    (void)r->Close();
  }

  auto s = store::Open(path);
  if (!s) Fatal(openStoreError(s.error()));
  auto removed = store::Forget(*s, id, [&](int64_t n) {
    const int64_t total = std::max<int64_t>(n, messages);
    ShowProgress("  \u2026" + std::to_string(n) + " of " + std::to_string(total) +
                 " messages removed \u00b7 " + std::to_string(n * 100 / total) + "%");
  });
  ClearProgress();
  if (!removed) Fatal("forget: " + removed.error().Message());
  // Closing folds the log back into the file: the store is one file again.
  if (auto r = s->Close(); !r) Fatal("close store: " + r.error().Message());
  writeOut("forgot " + util::Shown(id) + " \u2192 " + util::Shown(path) +
           "\n  removed:  " + countOf(removed->Messages, "message", "messages") + ", " +
           countOf(removed->Runs, "run record", "run records") + "\n");
}

}  // namespace zc::cli
