/*
 * Runs one log line through a new analyzer for each given jail and reports every jail's decision,
 * in the order of `jails`. Each analyzer is built from the same whitelist and trusted networks;
 * for a trusted verdict it is also asked which entry trusted the address. VerdictText gives the
 * wording shown to people, and VerdictKey a machine key that differs from it only for the
 * multi-word verdicts, which take underscores.
 */
#include "check/explain.h"

namespace tavrind::check {

std::vector<Explanation> Explain(const std::vector<const config::Jail*>& jails,
                                 const std::vector<std::string>& whitelist,
                                 const std::vector<std::string>& trusted_networks,
                                 std::string_view line) {
  std::vector<Explanation> out;
  for (const config::Jail* jail : jails) {
    auto analyzer = analyzer::NewAnalyzer(*jail, whitelist, trusted_networks);
    Explanation& e = out.emplace_back(Explanation{jail, analyzer->Classify(line), {}});
    if (e.decision.verdict == analyzer::Verdict::kTrusted) {
      // Left empty when the analyzer names no trusting entry; for any other verdict trusted_by
      // keeps the empty value given at construction.
      e.trusted_by = analyzer->TrustedBy(e.decision.ip).value_or("");
    }
  }
  return out;
}

std::string_view VerdictText(analyzer::Verdict v) {
  using analyzer::Verdict;
  switch (v) {
    case Verdict::kIgnored:
      return "ignored";
    case Verdict::kNoMatch:
      return "no match";
    case Verdict::kNoAddress:
      return "no address";
    case Verdict::kNotAnAddress:
      return "not an address";
    case Verdict::kBanned:
      return "already banned";
    case Verdict::kLocal:
      return "local";
    case Verdict::kWhitelisted:
      return "whitelisted";
    case Verdict::kTrusted:
      return "trusted";
    case Verdict::kAmbiguous:
      return "ambiguous";
    case Verdict::kCounts:
      return "counts";
    case Verdict::kStrike:
      return "strike";
    case Verdict::kBan:
      return "ban";
    case Verdict::kForgets:
      return "forgets";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::string_view VerdictKey(analyzer::Verdict v) {
  using analyzer::Verdict;
  switch (v) {
    case Verdict::kNoMatch:
      return "no_match";
    case Verdict::kNoAddress:
      return "no_address";
    case Verdict::kNotAnAddress:
      return "not_an_address";
    case Verdict::kBanned:
      return "already_banned";
    // The remaining verdicts are single words, so their key is their text.
    default:
      return VerdictText(v);
  }
}

}  // namespace tavrind::check
