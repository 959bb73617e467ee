/*
 * Holds a command's flags and turns its argument list into their values. String and Bool set up
 * entries in flags_ and return pointers into them; Parse later writes through the same entries, so
 * callers read results from the pointers they got at definition. Parse stops at the first
 * positional, so flagsFirst has to reorder the arguments beforehand where flags may follow
 * positionals. A wrong argument ends the process with the usage and status 2 instead of returning
 * an error.
 */
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/commands.h"
#include "util/text.h"

namespace zc::cli {

namespace {

[[noreturn]] void FlagError(const FlagSet& fs, const std::string& line) {
  // The line quotes what was typed, which may be a pasted name.
  const std::string text = util::Shown(line) + "\n" + fs.Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(2);
}

// Accepts just these spellings, so "yes" or "tRUE" fails; on failure *out keeps its old value.
bool ParseBool(const std::string& v, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

}  // namespace

// The default is stored twice: def stays as it is for Usage, while str_value is what Parse
// overwrites. The pointer is into the flags_ entry, so that entry must stay in place while more
// flags are defined.
const std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
  Flag& f = flags_[name];
  f.is_bool = false;
  f.def = def;
  f.help = help;
  f.str_value = def;
  return &f.str_value;
}

const bool* FlagSet::Bool(const std::string& name, const std::string& help) {
  Flag& f = flags_[name];
  f.is_bool = true;
  f.help = help;
  f.bool_value = false;
  return &f.bool_value;
}

std::string FlagSet::Usage() const {
  // The tab after the four blanks reaches the ninth column.
  constexpr size_t kHelpWidth = 80 - 8;
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    std::string help = f.help;
    if (!f.is_bool && !f.def.empty()) help += " (default " + util::Quote(f.def) + ")";
    out += "\n";
    for (const std::string& line : wrapWords(help, kHelpWidth)) out += "    \t" + line + "\n";
  }
  return out;
}

// Gives nullptr for an undefined name and also for a boolean flag; BoolValue mirrors this.
const std::string* FlagSet::StringValue(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() || it->second.is_bool ? nullptr : &it->second.str_value;
}

const bool* FlagSet::BoolValue(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() || !it->second.is_bool ? nullptr : &it->second.bool_value;
}

void FlagSet::Fail(const std::string& line) const { FlagError(*this, line); }

void FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as a positional and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') FlagError(*this, "bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "-db=a=b" gives the value "a=b", and "-db=" gives an empty value
    // that still counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Looked up before the help words are tested, so a command that defines its own "h" or "help"
    // flag keeps it.
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        const std::string text = Usage() + help_tail_;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::exit(0);
      }
      FlagError(*this, "flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    f.given = true;
    if (f.is_bool) {
      // A boolean takes a value only after "=". In "-x false" the flag becomes true and "false" is
      // the first positional.
      if (!has_value) {
        f.bool_value = true;
      } else if (!ParseBool(value, &f.bool_value)) {
        FlagError(*this, "invalid boolean value " + util::Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) FlagError(*this, "flag needs an argument: -" + name);
      // Taken even when it starts with "-". A repeated flag keeps its last value.
      value = args[i++];
    }
    f.str_value = value;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// Tells a flag that was typed from one left at its default, even when both values are equal.
bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

bool FlagSet::IsBool(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.is_bool;
}

// With a text flag "db", {"a", "-db", "x", "b"} becomes {"-db", "x", "a", "b"}; both groups keep
// their order.
std::vector<std::string> flagsFirst(const std::vector<std::string>& args, const FlagSet& fs) {
  std::vector<std::string> flags;
  std::vector<std::string> positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      flags.push_back(a);
      // Without "=", the next argument may be this flag's value: keep it
      // with it. A true/false flag takes no value that way, so what follows
      // it is the next flag or a positional of its own.
      const size_t dashes = a.starts_with("--") ? 2 : 1;
      const bool takes_next = a.find('=') == std::string::npos && !fs.IsBool(a.substr(dashes));
      if (takes_next && i + 1 < args.size()) flags.push_back(args[++i]);
    } else {
      positionals.push_back(a);
    }
  }
  flags.insert(flags.end(), positionals.begin(), positionals.end());
  return flags;
}

std::vector<std::string> splitSelf(const std::string& value) {
  std::vector<std::string> out;
  for (std::string_view part : util::Split(value, ',')) {
    std::string_view t = util::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace zc::cli
