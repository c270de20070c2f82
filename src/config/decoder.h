// Decoding configuration text into the records: the reading rules for each kind of field
// (text, boolean, integer, duration, lists, records), merge keys, where a value sits for
// messages, type mismatches collected into one error, and the unknown keys. Which keys
// exist is schema.h's; the document graph is yaml_tree.h's.
// Runs on the thread that loads the configuration.
#pragma once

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
