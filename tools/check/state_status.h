// tavrind-check -status with a state file: the bans in force are read from the file the
// daemon keeps them in (read-only, while it runs), which is exact across restarts, instead
// of from the log, which knows only the current run. Main thread only.
#pragma once

#include <string>

#include "base/error.h"
#include "check/status.h"

namespace tavrind::check {

// The state file the configuration at `config_path` names, or empty when it names none,
// cannot be loaded, or the file does not exist yet.
std::string ConfiguredStateFile(const std::string& config_path);

// Replaces the bans `status` holds with those stored in the state file at `path`, jail by
// jail in the order of the file; a ban whose commands are still running (stored as pending)
// is not listed. Fails when the file cannot be read.
base::Status ReadBansFromState(const std::string& path, LogStatus& status);

}  // namespace tavrind::check
