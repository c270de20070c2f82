// Loading the configuration: the YAML reading rules, include files and their merge.
// Runs once, on the main thread, before any other thread exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tavrind::config {

// A key that no configuration record knows, which the reader skips with everything under
// it. Tools that check a configuration report these; the daemon ignores them silently.
struct UnknownKey {
  std::string file;  // the file it stands in (empty from ReadConfigText)
  int line = 0;      // 1-based
  std::string key;   // where it sits, as "jails[0].max_retry"
  bool operator==(const UnknownKey&) const = default;
};

// What loading saw beyond the records, for tools that explain a configuration.
struct LoadReport {
  // The files whose content became part of the configuration: the main file, then each
  // include file merged, in merge order (include files skipped for an error are absent).
  std::vector<std::string> files;
  std::vector<UnknownKey> unknown_keys;  // of those files, in file order
};

// Reads the main file, merges the jails of the include files, validates the result.
// Files larger than 8 MiB count as unreadable.
// Errors: "could not read main config: <os error>", "main config syntax error: <reader
// error>", or the validation message unchanged. Include-file messages go to FileLogger.
// With a `report`, also records the files read and their unknown keys; the outcome is
// the same with or without it.
base::Result<std::unique_ptr<Config>> LoadConfig(const std::string& path,
                                                 LoadReport* report = nullptr);

// The first two steps of LoadConfig: the main file and the merged include files, not yet
// validated (LoadConfig is exactly this followed by Config::Validate). Same errors as
// LoadConfig except the validation messages.
base::Result<std::unique_ptr<Config>> ReadConfigFiles(const std::string& path,
                                                      LoadReport* report = nullptr);

// Reads one YAML text into `config` by the reading rules (first document only). On a syntax
// error or type mismatches returns the reader's error; `config` is then not to be used.
// Syntax errors read "yaml: line N: <problem>"; type mismatches are listed together under
// "yaml: unmarshal errors:", one "  line N: ..." line each. Hostile input is bounded: at most
// 8 MiB of text, nesting at most 1000 deep, at most 1,000,000 nodes, and at most 1,000,000
// nodes and 32 MiB of text decoded once aliases and merge keys are expanded.
// With `unknown_keys`, appends every key the records do not know (file left empty).
base::Status ReadConfigText(std::string_view text, Config& config,
                            std::vector<UnknownKey>* unknown_keys = nullptr);

}  // namespace tavrind::config
