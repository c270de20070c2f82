// The tool's output: aligned text for a terminal (summary first) and JSON for scripts.
// Pure functions of their arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check/explain.h"
#include "check/load.h"
#include "check/replay.h"

namespace tavrind::check {

// Where the whitelist came from, for the summaries.
struct WhitelistInfo {
  size_t from_config = 0;
  size_t from_db = 0;
  std::string db_note;  // why the cache database added nothing, when it did not
};

// -config: the summary, warnings, loader messages and each jail's effective values.
std::string ConfigText(const std::string& path, const Loaded& loaded,
                       const std::vector<Warning>& warnings, const WhitelistInfo& whitelist,
                       const std::vector<const config::Jail*>& jails,
                       const std::string& journal_dir = "");

// A configuration that does not load: what may explain the daemon's message (which the
// caller prints first).
std::string LoadFailureText(const std::string& path, const Loaded& loaded,
                            const std::vector<Warning>& warnings);

// -replay
std::string ReplayText(const std::string& log_path, const Replayer& replay, double seconds,
                       const WhitelistInfo& whitelist);
nlohmann::ordered_json ReplayJson(const std::string& log_path, const Replayer& replay);

// -line
std::string ExplainText(std::string_view line, const std::vector<Explanation>& explanations);
nlohmann::ordered_json ExplainJson(std::string_view line,
                                   const std::vector<Explanation>& explanations);

}  // namespace tavrind::check
