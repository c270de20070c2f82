// Loading a configuration for inspection: the daemon's own loader and validator, with
// what the daemon would write to its log or standard output kept for showing, plus the
// warnings about what the daemon accepts silently. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/loader.h"

namespace tavrind::check {

struct Loaded {
  // The merged configuration; null when the files could not be read. When `error` is set
  // after reading succeeded, it failed validation and holds the texts as written.
  std::unique_ptr<config::Config> config;
  base::Status error;  // the daemon's loading message, unchanged
  config::LoadReport report;
  std::vector<std::string> loader_messages;  // the daemon's log lines, without headers
  std::vector<std::string> notices;          // validation notices (defaults filled in)
};

// Loads exactly as the daemon does (config::LoadConfig is ReadConfigFiles then Validate).
Loaded Load(const std::string& path);

struct Warning {
  std::string where;  // "file:line" or "jail 'name'"
  std::string text;
};

// What the daemon would silently ignore or do unexpectedly: unknown keys, durations
// without a unit, rules that are anchored nowhere, command templates that cannot be built,
// placeholders inside a template's own quotes, the log line inserted into a command,
// log_paths patterns of enabled jails that are malformed, match nothing or match a file
// already matched, and enabled jails that would follow nothing at all. `journal_dir` as in
// Follows.
std::vector<Warning> Lint(const config::Config& config, const config::LoadReport& report,
                          const std::string& journal_dir = "");

// What a jail would follow if the daemon started now: its files when a log_paths pattern
// matches one, else the systemd journal (journal files in `journal_dir`, or the local
// system journal when it is empty) when it has journal_matches and the journal can be read
// here, else nothing.
struct Following {
  enum class Source { kFiles, kJournal, kNothing } source;
  std::string text;  // for people: what and why
};
Following Follows(const config::Jail& jail, const std::string& journal_dir = "");

}  // namespace tavrind::check
