// File-name patterns, matching only: input is "<pattern>\0<name>". The matcher must never
// crash or take long, and its error must be the one documented text. For simple ASCII
// patterns (no class) the answer is compared with fnmatch(3), which agrees with our
// syntax there.
#include <fnmatch.h>

#include <string>

#include "base/pattern.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;

namespace {

bool IsPlainAscii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80 || c == '[' || c == ']' || c == '/') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [pattern, name] = tavrind::fuzz::SplitAtNul(tavrind::fuzz::AsText(data, size));
  auto matched = tavrind::base::MatchPattern(pattern, name);
  if (!matched.ok()) {
    if (matched.error().message() != tavrind::base::kBadPattern) {
      Fail("unexpected error text: " + matched.error().message());
    }
    return 0;
  }
  (void)tavrind::base::HasMeta(pattern);

  if (IsPlainAscii(pattern) && IsPlainAscii(name)) {
    const std::string p(pattern);
    const std::string n(name);
    const bool expected = fnmatch(p.c_str(), n.c_str(), FNM_PATHNAME) == 0;
    if (*matched != expected) {
      Fail("MatchPattern(" + Quoted(pattern) + ", " + Quoted(name) + ") = " +
           (*matched ? "true" : "false") + ", fnmatch says " + (expected ? "true" : "false"));
    }
  }
  return 0;
}
