// Small helpers shared by the fuzz targets: splitting one input into parts, and a check
// that stops the run with a readable message when a property does not hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"

namespace tavrind::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits at the first NUL byte: the part before it and the part after it (empty when
// there is no NUL). Seed files write the separator as a real NUL byte.
struct Parts {
  std::string_view first;
  std::string_view second;
};
inline Parts SplitAtNul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

// A text for a failure report, in double quotes, every byte outside printable ASCII as
// \xNN (base::QuoteAscii).
inline std::string Quoted(std::string_view text) { return base::QuoteAscii(text); }

// A broken property is a crash, so that libFuzzer saves the input that shows it.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "property violated: %s\n", what.c_str());
  std::abort();
}

}  // namespace tavrind::fuzz
