/*
 * Registered flags live in a vector of records that point at the caller's variables, and Parse
 * writes straight through those pointers. Each record keeps its default as text taken from the
 * target when it is registered. Parse walks the arguments from the second one onward, looks each
 * name up linearly with Find and records the names it sees. Any failure returns an outcome holding
 * the message followed by Usage, which lists the records sorted by name.
 */
#include "base/flags.h"

#include <algorithm>
#include <string_view>

#include "base/quote.h"

namespace tavrind::base {
namespace {

// The boolean words of Go's strconv.ParseBool.
bool ParseBoolWord(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression stores the value and then reports a match; out is written only when a
    // word matches.
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // The default is copied from *target now, so set the target before registering it, or the usage
  // shows the wrong default.
  flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr, *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back(
      Flag{std::move(name), std::move(usage), nullptr, target, *target ? "true" : "false"});
}

bool FlagSet::Outcome::Given(std::string_view name) const {
  return std::find(given.begin(), given.end(), name) != given.end();
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  // Pointers are sorted rather than flags_ itself, so registration order is left as it was.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* flag : sorted) {
    std::string entry = "  -" + flag->name;
    if (flag->text) entry += " string";
    // One-letter boolean flags keep their text on the same line, as Go prints them.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->usage) {
      entry += c;
      // Each later line of a multi-line usage gets the same indent as the first.
      if (c == '\n') entry += "    \t";
    }
    if (flag->text && !flag->default_text.empty()) {
      entry += " (default " + Quote(flag->default_text) + ")";
    } else if (flag->boolean && flag->default_text == "true") {
      entry += " (default true)";
    }
    out += entry + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  // An error outcome keeps no rest or given names, but the targets written before the failure stay
  // written.
  auto fail = [&](std::string message) {
    out.kind = Outcome::Kind::kError;
    out.exit_status = 2;
    out.stderr_text = message + "\n" + Usage();
    out.rest.clear();
    out.given.clear();
    return out;
  };

  // Element 0 is the program name.
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // This rejects "---x", "-=x" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help is reached only when no flag named h or help is registered.
      if (name == "h" || name == "help") {
        out.kind = Outcome::Kind::kHelp;
        out.exit_status = 0;
        out.stderr_text = Usage();
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!out.Given(name)) out.given.push_back(name);
    if (flag->boolean) {
      bool b = true;
      if (has_value && !ParseBoolWord(value, b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *flag->boolean = b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];  // whatever it looks like, even "-h"
    }
    *flag->text = value;
  }
  // The rest starts at the first non-option, or just after a consumed "--", so [prog, -v, --, a]
  // leaves [a].
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

}  // namespace tavrind::base
