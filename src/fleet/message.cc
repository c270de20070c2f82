/*
 * Builds and checks the fleet's signed ban messages. Encode serializes a ban to JSON, shortening
 * its line until the whole message fits, and prefixes the hex HMAC that Sign computes. Decode
 * works in the opposite order: it checks size and shape, then the signature in constant time
 * before any field is used, then field types and ranges, and last the ban's timing against the
 * caller's clock. VerdictText names each refusal for log lines.
 */
#include "fleet/message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace tavrind::fleet {
namespace {

using json = nlohmann::json;

constexpr size_t kMacHexSize = 64;
// About a century of seconds; with start_unix also capped by the future check, their sum stays far
// inside int64.
constexpr int64_t kMaxDurationS = int64_t{100} * 366 * 24 * 3600;
constexpr size_t kMaxFieldSize = 256;  // jail, ip and host

// Accepts lower-case digits only and writes hex.size()/2 bytes, so `out` must hold that many;
// Decode passes 64 characters into a 32-byte buffer.
bool FromHex(std::string_view hex, unsigned char* out) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Fails when HMAC itself fails or yields anything but 32 bytes, so callers never read a partly
// filled buffer.
bool Mac(std::string_view payload, std::string_view key, unsigned char out[32]) {
  unsigned int size = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out,
              &size) != nullptr &&
         size == 32;
}

// A text field of at most `limit` bytes, or false.
bool TextField(const json& j, const char* name, size_t limit, std::string& out) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return out.size() <= limit;
}

bool IntField(const json& j, const char* name, int64_t& out) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

std::string Sign(std::string_view payload, std::string_view key) {
  unsigned char mac[32];
  if (!Mac(payload, key, mac)) return std::string(kMacHexSize, '0');
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(kMacHexSize, '0');
  for (size_t i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[mac[i] >> 4];
    hex[2 * i + 1] = kHex[mac[i] & 15];
  }
  return hex;
}

std::string Encode(const BanMessage& m, std::string_view key) {
  // A line of control bytes grows sixfold as JSON escapes: cut it further until the
  // message fits, so that no receiver drops it as too large.
  for (size_t limit = kMaxLineSize;; limit /= 2) {
    const json payload = {
        {"v", 1},
        {"jail", m.Jail},
        {"ip", m.IP},
        {"duration_s", m.DurationS},
        {"start_unix", m.StartUnix},
        {"host", m.Host},
        {"line", m.Line.substr(0, limit)},
        {"instance", m.Instance},
    };
    // Invalid UTF-8 is replaced instead of making dump throw.
    const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    // The 1 counts the space between signature and payload.
    if (text.size() + kMacHexSize + 1 <= kMaxMessageSize || limit == 0) {
      return Sign(text, key) + " " + text;
    }
  }
}

Decoded Decode(std::string_view wire, std::string_view key, int64_t now_unix) {
  Decoded d;
  if (wire.size() > kMaxMessageSize) {
    d.verdict = Verdict::kTooLarge;
    return d;
  }
  unsigned char claimed[32];
  if (wire.size() < kMacHexSize + 1 || wire[kMacHexSize] != ' ' ||
      !FromHex(wire.substr(0, kMacHexSize), claimed)) {
    d.verdict = Verdict::kMalformed;
    return d;
  }
  const std::string_view payload = wire.substr(kMacHexSize + 1);
  unsigned char mac[32];
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (!Mac(payload, key, mac) || CRYPTO_memcmp(mac, claimed, sizeof mac) != 0) {
    d.verdict = Verdict::kBadSignature;
    // Only to name the source in the drop message: never trusted further.
    const json j = json::parse(payload, nullptr, false);
    if (j.is_object()) {
      if (const auto it = j.find("host"); it != j.end() && it->is_string()) {
        d.claimed_host = it->get<std::string>().substr(0, 64);
      }
    }
    return d;
  }
  // Parsing without exceptions: bad JSON yields a discarded value, which fails is_object below.
  const json j = json::parse(payload, nullptr, false);
  BanMessage& m = d.message;
  int64_t version = 0;
  if (!j.is_object() || !IntField(j, "v", version) || version != 1 ||
      !TextField(j, "jail", kMaxFieldSize, m.Jail) || !TextField(j, "ip", kMaxFieldSize, m.IP) ||
      !TextField(j, "host", kMaxFieldSize, m.Host) ||
      !TextField(j, "line", kMaxMessageSize, m.Line) || !IntField(j, "duration_s", m.DurationS) ||
      !IntField(j, "start_unix", m.StartUnix) || m.DurationS <= 0 || m.DurationS > kMaxDurationS ||
      m.StartUnix < 0 || m.Jail.empty() || m.IP.empty() || m.Host.empty()) {
    d.verdict = Verdict::kBadPayload;
    return d;
  }
  // An absent instance is allowed; one present but not a short string is refused.
  if (j.contains("instance") && !TextField(j, "instance", kMaxFieldSize, m.Instance)) {
    d.verdict = Verdict::kBadPayload;
    return d;
  }
  if (m.StartUnix > now_unix + kMaxClockSkewS) {
    d.verdict = Verdict::kFuture;
    return d;
  }
  // Both terms are bounded above, so the sum cannot overflow.
  const int64_t end = m.StartUnix + m.DurationS;
  if (end <= now_unix) {
    d.verdict = Verdict::kStale;
    return d;
  }
  // The minimum stops a start up to 60 s ahead from lengthening the ban: start now+30 with
  // duration 100 gives 130, cut to 100. Since end > now, the result is at least 1.
  d.remaining_s = std::min(end - now_unix, m.DurationS);
  d.verdict = Verdict::kOk;
  return d;
}

std::string_view VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kTooLarge:
      return "too large";
    case Verdict::kMalformed:
      return "malformed";
    case Verdict::kBadSignature:
      return "bad signature";
    case Verdict::kBadPayload:
      return "not a ban of this version";
    case Verdict::kStale:
      return "its ban has ended";
    case Verdict::kFuture:
      return "dated in the future";
  }
  return "unknown";
}

}  // namespace tavrind::fleet
