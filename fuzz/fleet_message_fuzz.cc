// The fleet's messages as Redis delivers them from anyone who can publish: raw input, and
// the same input as a payload signed with the key, so the reader behind the signature is
// reached too. A verified ban must have a remaining time within its duration, and must
// read back the same after being encoded again.
#include <string>

#include "fleet/message.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;
namespace fleet = tavrind::fleet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tavrind::fuzz::AsText(data, size);
  const std::string key(32, 'k');
  constexpr int64_t kNow = 1'800'000'000;
  (void)fleet::Decode(text, key, kNow);

  const std::string signed_wire = fleet::Sign(text, key) + " " + std::string(text);
  const fleet::Decoded d = fleet::Decode(signed_wire, key, kNow);
  if (d.verdict != fleet::Verdict::kOk) return 0;
  if (d.remaining_s < 1 || d.remaining_s > d.message.DurationS) {
    Fail("remaining time outside the ban for " + Quoted(text));
  }
  fleet::BanMessage m = d.message;
  if (m.Line.size() > fleet::kMaxLineSize) return 0;
  const fleet::Decoded again = fleet::Decode(fleet::Encode(m, key), key, kNow);
  if (again.verdict != fleet::Verdict::kOk) {
    Fail("a verified ban does not verify after encoding: " + Quoted(text));
  }
  // Escaped control bytes may make the encoder cut the line shorter; nothing else changes.
  fleet::BanMessage back = again.message;
  if (!m.Line.starts_with(back.Line)) Fail("the line changed on the way: " + Quoted(text));
  back.Line = m.Line;
  if (!(back == m)) Fail("a verified ban does not read back after encoding: " + Quoted(text));
  return 0;
}
