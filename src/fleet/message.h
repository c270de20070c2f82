// The fleet's wire format: one ban as a signed, versioned message. Pure functions, safe
// from any thread.
//
// A message is the hex HMAC-SHA256 of the payload under the fleet's key (64 characters),
// one space, and the payload: a JSON object {"v":1,"jail":..,"ip":..,"duration_s":..,
// "start_unix":..,"host":..,"line":..,"instance":..}; "instance" may be missing (servers
// of earlier versions send none). The signature covers the payload bytes exactly as
// they travel, so nothing is parsed before it verifies, and a message signed with another
// key or changed on the way is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrind::fleet {

struct BanMessage {
  std::string Jail;
  std::string IP;  // an address, or a network in canonical CIDR text
  int64_t DurationS = 0;
  int64_t StartUnix = 0;  // wall-clock seconds when the ban began
  std::string Host;       // the server that banned
  std::string Line;       // the line that triggered the ban
  // The sending process, a random id drawn at its start: tells two servers that carry the
  // same host name apart. Empty when the sender gives none.
  std::string Instance = {};
  bool operator==(const BanMessage&) const = default;
};

// The longest message accepted (and the longest line is cut well below it).
inline constexpr size_t kMaxMessageSize = 16 * 1024;
// The longest triggering line carried; a longer one is cut.
inline constexpr size_t kMaxLineSize = 4 * 1024;
// How far in the future a ban's start may lie (clocks of two servers differ a little).
inline constexpr int64_t kMaxClockSkewS = 60;

// The hex HMAC-SHA256 of `payload` under `key` (64 lower-case hex digits).
std::string Sign(std::string_view payload, std::string_view key);

// The signed message for `m`. The line is cut to kMaxLineSize bytes (shorter where its
// escapes would make the message exceed kMaxMessageSize) and bytes that are not valid UTF-8
// become U+FFFD.
std::string Encode(const BanMessage& m, std::string_view key);

enum class Verdict {
  kOk,
  kTooLarge,      // longer than kMaxMessageSize
  kMalformed,     // not "<64 hex> <payload>"
  kBadSignature,  // the signature does not verify under our key
  kBadPayload,    // verified, but not a version-1 ban with fields of the right types
  kStale,         // the ban has ended (a replay of an old message, or one held back)
  kFuture,        // the ban starts more than kMaxClockSkewS in the future
};

struct Decoded {
  Verdict verdict = Verdict::kMalformed;
  BanMessage message;       // kOk (and, for the messages about it, kStale and kFuture)
  int64_t remaining_s = 0;  // kOk: the seconds of the ban still to run, at least 1
  // kBadSignature: the host the payload names, unverified, for the drop message (cut to
  // 64 bytes; empty when it names none).
  std::string claimed_host;
};

// Checks and reads a message at wall-clock time `now_unix`.
Decoded Decode(std::string_view wire, std::string_view key, int64_t now_unix);

// A short English phrase for a verdict other than kOk ("bad signature", ...).
std::string_view VerdictText(Verdict v);

}  // namespace tavrind::fleet
