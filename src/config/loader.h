// Loading the configuration: the main file, the include files and their merge, then
// validation. Writes nothing: what the daemon logs about loading comes back in the
// LoadReport, for the caller to write. Reading text into records is decoder.h's.
// Runs once, on the main thread, before any other thread exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/decoder.h"

namespace tavrind::config {

// What loading saw beyond the records.
struct LoadReport {
  // Set by the caller: whether to list the unknown keys (tools that explain a
  // configuration do; the daemon ignores them).
  bool want_unknown_keys = true;

  // The files whose content became part of the configuration: the main file, then each
  // include file merged, in merge order (include files skipped for an error are absent).
  std::vector<std::string> files;
  std::vector<UnknownKey> unknown_keys;  // of those files, in file order

  // The records the daemon writes to its log about loading, in order, each a message for
  // one record as logger::Log takes it: "[LOADER] Loaded main config: <path>", then
  // for an include_dir the files found, each merged or skipped with its reason, and each
  // jail merged. None when the main file fails.
  std::vector<std::string> messages;
  // The start-up notices of validation (a defaulted max_retries), each a whole line for
  // standard output, without header. Only LoadConfig fills these in.
  std::vector<std::string> notices;
};

// Reads the main file, merges the jails of the include files, validates the result.
// Files larger than 8 MiB count as unreadable.
// Errors: "could not read main config: <os error>", "main config syntax error: <reader
// error>", or the validation message unchanged. The log messages and notices go into
// `report`, and are dropped without one; the outcome is the same with or without it.
base::Result<std::unique_ptr<Config>> LoadConfig(const std::string& path,
                                                 LoadReport* report = nullptr);

// The first two steps of LoadConfig: the main file and the merged include files, not yet
// validated (LoadConfig is exactly this followed by Config::Validate with the report's
// notices). Same errors as LoadConfig except the validation messages.
base::Result<std::unique_ptr<Config>> ReadConfigFiles(const std::string& path,
                                                      LoadReport* report = nullptr);

}  // namespace tavrind::config
