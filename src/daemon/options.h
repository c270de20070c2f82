// The command line: exactly one option, config. Follows the conventions administrators
// know from Go programs: -name or --name, the value joined with '=' or as the next
// argument, parsing stops at the first non-option or after "--". Main thread only.
#pragma once

#include <string>
#include <vector>

namespace tavrind::daemon {

struct Options {
  std::string config;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  Options options;
  // What to print on standard error for kHelp and kError: the message (if any) and the usage.
  std::string stderr_text;
  int exit_status = 0;  // 0 for kHelp, 2 for kError
};

// `args` includes the program name as its first element.
ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& default_config);

// "Usage of <program>:\n  -config string\n    \tPath to configuration file (default \"...\")\n"
std::string UsageText(const std::string& program, const std::string& default_config);

}  // namespace tavrind::daemon
