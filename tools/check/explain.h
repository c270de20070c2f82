// Explaining one line: each chosen jail's Analyzer::Classify, the very screens ProcessLine
// runs, on a fresh analyzer (no strikes, nothing banned). One thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analyzer.h"
#include "config/config.h"

namespace tavrind::check {

struct Explanation {
  const config::Jail* jail;
  analyzer::Decision decision;  // its ip is a view into the explained line
  std::string trusted_by;       // kTrusted: the trusted network entry that holds the address
};

// `jails` must be validated; the result refers into them and into `line`.
// `trusted_networks` is general's list, as the daemon passes it.
std::vector<Explanation> Explain(const std::vector<const config::Jail*>& jails,
                                 const std::vector<std::string>& whitelist,
                                 const std::vector<std::string>& trusted_networks,
                                 std::string_view line);

// The short name of a verdict, as the tool prints it ("no match", "local", "counts", ...),
// and its JSON form ("no_match", ...).
std::string_view VerdictText(analyzer::Verdict v);
std::string_view VerdictKey(analyzer::Verdict v);

}  // namespace tavrind::check
