// Loading the configuration: the YAML reading rules, include files and their merge.
// Runs once, on the main thread, before any other thread exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tavrind::config {

// Reads the main file, merges the jails of the include files, validates the result.
// Files larger than 8 MiB count as unreadable.
// Errors: "could not read main config: <os error>", "main config syntax error: <reader
// error>", or the validation message unchanged. Include-file messages go to FileLogger.
base::Result<std::unique_ptr<Config>> LoadConfig(const std::string& path);

// Reads one YAML text into `config` by the reading rules (first document only). On a syntax
// error or type mismatches returns the reader's error; `config` is then not to be used.
// Syntax errors read "yaml: line N: <problem>"; type mismatches are listed together under
// "yaml: unmarshal errors:", one "  line N: ..." line each. Hostile input is bounded: at most
// 8 MiB of text, nesting at most 1000 deep, at most 1,000,000 nodes, and at most 1,000,000
// nodes and 32 MiB of text decoded once aliases and merge keys are expanded.
base::Status ReadConfigText(std::string_view text, Config& config);

}  // namespace tavrind::config
