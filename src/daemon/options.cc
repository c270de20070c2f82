#include "daemon/options.h"

#include <fmt/format.h>

#include <string_view>

#include "base/quote.h"

namespace tavrind::daemon {

std::string UsageText(const std::string& program, const std::string& default_config) {
  return fmt::format(
      "Usage of {}:\n  -config string\n    \tPath to configuration file (default {})\n", program,
      base::Quote(default_config));
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& default_config) {
  ParseOutcome out;
  out.options.config = default_config;
  const std::string program = args.empty() ? std::string("tavrind") : args[0];
  auto fail = [&](std::string message) {
    out.kind = ParseOutcome::Kind::kError;
    out.exit_status = 2;
    out.stderr_text = message + "\n" + UsageText(program, default_config);
    return out;
  };

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "config") {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::Kind::kHelp;
        out.exit_status = 0;
        out.stderr_text = UsageText(program, default_config);
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];  // whatever it looks like, even "-h"
    }
    out.options.config = value;
  }
  return out;
}

}  // namespace tavrind::daemon
