#include "analyzer/address.h"

#include <algorithm>
#include <cstring>

namespace tavrind::analyzer {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal fields of 0-255; "0" is a field, "00" and "01" are not.
bool ParseIPv4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    if (s[i] == '0' && i + 1 < s.size() && IsDigit(s[i + 1])) return false;
    int value = 0;
    int digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      if (++digits > 3) return false;
      ++i;
    }
    if (value > 255) return false;
    out[field] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

bool ParseIPv6(std::string_view s, uint8_t* out) {
  uint8_t ip[16] = {};
  int filled = 0;     // bytes written so far
  int ellipsis = -1;  // byte index where "::" stands, or -1
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
  }
  while (i < s.size()) {
    const size_t start = i;
    uint32_t group = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      group = (group << 4) | static_cast<uint32_t>(HexValue(s[i]));
      if (++i - start > 4) return false;
    }
    if (i == start) return false;  // an empty group: ":::" or a lone leading ':'
    if (i < s.size() && s[i] == '.') {
      // A trailing IPv4 fills the last 32 bits and ends the text.
      if (ellipsis < 0 && filled != 12) return false;
      if (filled + 4 > 16) return false;
      if (!ParseIPv4(s.substr(start), ip + filled)) return false;
      filled += 4;
      i = s.size();
      break;
    }
    if (filled + 2 > 16) return false;
    ip[filled++] = static_cast<uint8_t>(group >> 8);
    ip[filled++] = static_cast<uint8_t>(group);
    if (i == s.size()) break;
    if (s[i] != ':' || i + 1 == s.size()) return false;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = filled;
      ++i;
    }
  }
  if (filled < 16) {
    if (ellipsis < 0) return false;
    const int tail = filled - ellipsis;
    std::memmove(ip + 16 - tail, ip + ellipsis, static_cast<size_t>(tail));
    std::memset(ip + ellipsis, 0, static_cast<size_t>(16 - tail - ellipsis));
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  std::memcpy(out, ip, 16);
  return true;
}

// The 25 code points with the Unicode White_Space property, UTF-8 encoded.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Printable ASCII and the other bytes below 0x80 that are not white space: the usual first
// and last byte of an address, settled without walking the table.
bool SurelyNotSpace(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x80;
}

size_t LeadingSpace(std::string_view s) {
  if (s.empty() || SurelyNotSpace(s.front())) return 0;
  for (std::string_view ws : kWhiteSpace) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  if (s.empty() || SurelyNotSpace(s.back())) return 0;
  // Every multi-byte entry begins with a lead byte, so a suffix match is a whole character.
  for (std::string_view ws : kWhiteSpace) {
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

bool Network::Contains(const IPAddress& a) const {
  if (a.v6 != addr.v6) return false;
  // Compare the first `bits` bits as two big-endian 64-bit halves.
  const auto half = [](const IPAddress& x, int i) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | x.bytes[i * 8 + k];
    return v;
  };
  const auto mask = [](int n) {
    return n <= 0 ? 0 : n >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - n);
  };
  return ((half(a, 0) ^ half(addr, 0)) & mask(bits)) == 0 &&
         ((half(a, 1) ^ half(addr, 1)) & mask(bits - 64)) == 0;
}

std::optional<IPAddress> ParseAddress(std::string_view text) {
  // The first '.' or ':' tells the family, as in "1.2.3.4" against "::1.2.3.4".
  const size_t sep = text.find_first_of(".:");
  if (sep == std::string_view::npos) return std::nullopt;
  IPAddress a;
  if (text[sep] == '.') {
    if (!ParseIPv4(text, a.bytes.data())) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (!ParseIPv6(text, a.bytes.data())) return std::nullopt;
  return a;
}

std::optional<Network> ParseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = ParseAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->v6 ? 128 : 32)) return std::nullopt;
  return Network{*addr, bits};
}

const std::vector<Network>& PrivateNetworks() {
  static const std::vector<Network> networks = [] {
    std::vector<Network> list;
    for (std::string_view text : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                  "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}) {
      list.push_back(*ParseNetwork(text));  // constant texts: they always parse
    }
    return list;
  }();
  return networks;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

bool IsLocalOrPrivate(std::string_view text) {
  auto addr = ParseAddress(TrimUnicodeSpace(text));
  if (!addr) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (addr->v6 && std::memcmp(addr->bytes.data(), kMappedPrefix, 12) == 0) {
    IPAddress v4;
    std::memcpy(v4.bytes.data(), addr->bytes.data() + 12, 4);
    addr = v4;
  }
  const auto& networks = PrivateNetworks();
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& n) { return n.Contains(*addr); });
}

}  // namespace tavrind::analyzer
