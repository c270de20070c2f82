// Duration text: the parser must never crash, and every printed value must parse back to
// exactly the value printed, for any 64-bit count of nanoseconds and for anything the
// parser accepts.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "fuzz/fuzz_support.h"

using tavrind::base::Duration;
using tavrind::base::FormatDuration;
using tavrind::base::ParseDuration;
using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;

namespace {

void CheckRoundTrip(Duration d) {
  const std::string printed = FormatDuration(d);
  auto back = ParseDuration(printed);
  if (!back.ok()) {
    Fail("FormatDuration(" + std::to_string(d.count()) + ") = " + Quoted(printed) +
         " does not parse: " + back.error().message());
  }
  if (*back != d) {
    Fail("FormatDuration(" + std::to_string(d.count()) + ") = " + Quoted(printed) +
         " parses back as " + std::to_string(back->count()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tavrind::fuzz::AsText(data, size);
  auto parsed = ParseDuration(text);
  if (parsed.ok()) {
    CheckRoundTrip(*parsed);
  } else if (parsed.error().message().rfind("time: ", 0) != 0) {
    Fail("unexpected error text for " + Quoted(text) + ": " + parsed.error().message());
  }

  // The first eight bytes as a raw count reach values no text in the corpus would.
  if (size >= sizeof(int64_t)) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    CheckRoundTrip(Duration(raw));
  }
  return 0;
}
