#include "cli/store_commands.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::cli {

void helpIfAsked(const std::vector<std::string>& args, const std::string& word) {
  for (const std::string& a : args) {
    if (a == "--") return;
    if (a == "-h" || a == "-help" || a == "--h" || a == "--help") std::exit(cmdHelp({word}));
  }
}

void parseAnywhere(FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> flags, positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positionals.push_back(a);
      continue;
    }
    flags.push_back(a);
    if (a.find('=') != std::string::npos) continue;
    if (fs.IsBool(a.substr(a[1] == '-' ? 2 : 1))) continue;
    // A flag that takes a value, last of all: the parser says what is wrong
    // with it alone (it needs a value, or is not defined).
    if (i + 1 >= args.size()) {
      fs.Parse({a});
      continue;
    }
    flags.push_back(args[++i]);
  }
  // The parser stops at the first positional; "--" keeps one that begins
  // with a dash from being read as a flag.
  flags.push_back("--");
  flags.insert(flags.end(), positionals.begin(), positionals.end());
  fs.Parse(flags);
}

bool storeExists(const std::string& path) {
  const util::FileInfo info = util::InfoOf(path);
  return info.Exists() && !(info.IsRegular() && info.Size == 0);
}

void requireStore(const std::string& path) {
  if (!storeExists(path)) Fatal("no store yet at " + path);
}

void badFlagValue(const FlagSet& fs, const std::string& line) {
  const std::string text = util::Shown(line) + "\n" + fs.Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(2);
}

}  // namespace zc::cli
