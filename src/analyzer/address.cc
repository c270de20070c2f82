#include "analyzer/address.h"

#include <fmt/format.h>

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

// Four decimal fields of 0-255. Strictly, "0" is a field and "00" and "01" are not; with
// `leading_zeros`, as a decimal reader takes "10.0.0.001", they are.
bool ParseDottedDecimal(std::string_view s, bool leading_zeros, uint8_t* out) {
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    if (!leading_zeros && s[i] == '0' && i + 1 < s.size() && IsDigit(s[i + 1])) return false;
    int value = 0;
    while (i < s.size() && IsDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    out[field] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

bool ParseIPv4(std::string_view s, uint8_t* out) { return ParseDottedDecimal(s, false, out); }
bool ParseIPv4Decimal(std::string_view s, uint8_t* out) { return ParseDottedDecimal(s, true, out); }

// IPv4 as the C library's inet_aton reads the whole text (the exact form getaddrinfo
// uses): one to four parts separated by '.', each decimal, octal after a leading '0' or
// hexadecimal after "0x"; every part but the last is one byte, the last fills the rest
// ("127.1" is 127.0.0.1, "2130706433" is 127.0.0.1). `parts`: how many parts the text must
// have, or 0 for any count.
bool ParseInetAton(std::string_view s, int parts, uint8_t* out) {
  uint32_t part[4];
  int n = 0;
  size_t i = 0;
  for (;;) {
    if (i >= s.size() || !IsDigit(s[i])) return false;
    int base = 10;
    if (s[i] == '0') {
      base = 8;
      ++i;
      if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
        if (i >= s.size() || HexValue(s[i]) < 0) return false;
      }
    }
    uint64_t value = 0;
    for (int digit; i < s.size() && (digit = HexValue(s[i])) >= 0 && digit < base; ++i) {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      if (value > 0xFFFFFFFF) return false;
    }
    if (n == 4) return false;
    part[n++] = static_cast<uint32_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return false;
    ++i;
  }
  if (parts != 0 && n != parts) return false;
  static constexpr uint32_t kLastMax[4] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
  if (part[n - 1] > kLastMax[n - 1]) return false;
  uint32_t value = part[n - 1];
  for (int k = 0; k < n - 1; ++k) {
    if (part[k] > 0xFF) return false;
    value |= part[k] << (24 - 8 * k);
  }
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(value >> (24 - 8 * k));
  return true;
}

bool ParseInetAtonFourParts(std::string_view s, uint8_t* out) { return ParseInetAton(s, 4, out); }

// How the trailing IPv4 part of an IPv6 text is read.
using DottedReader = bool (*)(std::string_view, uint8_t*);

bool ParseIPv6(std::string_view s, uint8_t* out, DottedReader dotted = ParseIPv4) {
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
      if (!dotted(s.substr(start), ip + filled)) return false;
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

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:0:0/96) stands for; any other
// address unchanged.
IPAddress Unmapped(const IPAddress& a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!a.v6 || std::memcmp(a.bytes.data(), kMappedPrefix, 12) != 0) return a;
  IPAddress v4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

// An interface name or number after '%': what getaddrinfo may take as a zone.
bool IsZone(std::string_view zone) {
  if (zone.empty() || zone.size() > 15) return false;
  return std::all_of(zone.begin(), zone.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-';
  });
}

char* WriteDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* WriteHexGroup(char* p, unsigned group) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      *p++ = kHex[digit];
      started = true;
    }
  }
  return p;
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

std::optional<IPAddress> ParseScreenAddress(std::string_view text) {
  auto addr = ParseAddress(TrimUnicodeSpace(text));
  if (addr) *addr = Unmapped(*addr);
  return addr;
}

AddressReading ReadAddress(std::string_view text) {
  AddressReading r;
  const std::string_view t = TrimUnicodeSpace(text);
  // The strict form first: every address a service logs itself, and the one parse a
  // canonical text costs.
  if (const std::optional<IPAddress> strict = ParseAddress(t)) {
    r.readings[0] = Unmapped(*strict);
    r.count = 1;
    if (t.size() == text.size()) {
      if (!strict->v6) {
        r.canonical = true;  // strict dotted decimal is the canonical form
      } else if (r.readings[0].v6) {
        char buf[kAddressTextSize];
        r.canonical = FormatAddress(r.readings[0], buf) == t;
      }
    }
    return r;
  }
  const auto add = [&r](const IPAddress& parsed) {
    const IPAddress a = Unmapped(parsed);
    for (const IPAddress& seen : r) {
      if (seen == a) return;
    }
    r.readings[r.count++] = a;
  };
  IPAddress a;
  if (t.find(':') == std::string_view::npos) {
    if (ParseInetAton(t, 0, a.bytes.data())) add(a);
    if (ParseIPv4Decimal(t, a.bytes.data())) add(a);
    return r;
  }
  std::string_view s = t;
  if (const size_t percent = s.find('%'); percent != std::string_view::npos) {
    if (!IsZone(s.substr(percent + 1))) return r;
    s = s.substr(0, percent);
  }
  a.v6 = true;
  if (ParseIPv6(s, a.bytes.data())) {
    add(a);
    return r;
  }
  if (ParseIPv6(s, a.bytes.data(), ParseInetAtonFourParts)) add(a);
  if (ParseIPv6(s, a.bytes.data(), ParseIPv4Decimal)) add(a);
  return r;
}

std::string_view FormatAddress(const IPAddress& a, char* out) {
  char* p = out;
  const auto& b = a.bytes;
  if (!a.v6) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = WriteDecimal(p, b[i]);
    }
    return {out, static_cast<size_t>(p - out)};
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups, if it is two or more; the first of equal runs.
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) *p++ = ':';
    p = WriteHexGroup(p, groups[i]);
  }
  return {out, static_cast<size_t>(p - out)};
}

std::string AddressText(const IPAddress& a) {
  char buf[kAddressTextSize];
  return std::string(FormatAddress(a, buf));
}

Network NetworkOf(const IPAddress& a, int bits) {
  const int width = a.v6 ? 128 : 32;
  bits = std::clamp(bits, 0, width);
  Network n{a, bits};
  for (int byte = 0; byte < 16; ++byte) {
    const int keep = std::clamp(bits - byte * 8, 0, 8);  // leading bits of this byte kept
    n.addr.bytes[byte] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return n;
}

std::string_view FormatNetwork(const Network& n, char* out) {
  char* p = out + FormatAddress(n.addr, out).size();
  *p++ = '/';
  p = WriteDecimal(p, static_cast<unsigned>(n.bits));
  return {out, static_cast<size_t>(p - out)};
}

std::string NetworkText(const Network& n) {
  char buf[kNetworkTextSize];
  return std::string(FormatNetwork(n, buf));
}

base::Result<Network> ParseNetworkEntry(std::string_view text) {
  constexpr std::string_view kNotNetwork = "not an IP address or a network in CIDR notation";
  const size_t slash = text.find('/');
  const auto parsed = ParseAddress(text.substr(0, slash));
  if (!parsed) return base::Error(std::string(kNotNetwork));
  const int width = parsed->v6 ? 128 : 32;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), IsDigit)) {
      return base::Error(std::string(kNotNetwork));
    }
    bits = 0;
    for (char c : digits) bits = bits * 10 + (c - '0');
    if (bits > width) {
      return base::Error(fmt::format("prefix length {} is out of range for {} (0 to {})", bits,
                                     parsed->v6 ? "IPv6" : "IPv4", width));
    }
  }
  Network n{*parsed, bits};
  const Network masked = NetworkOf(n.addr, bits);
  if (!(masked.addr == n.addr)) {
    return base::Error(fmt::format("host bits are set below the /{} prefix (the network is {})",
                                   bits, NetworkText(masked)));
  }
  // A mapped network of /96 or longer covers IPv4 addresses only: take it as IPv4.
  if (n.addr.v6 && bits >= 96 && Unmapped(n.addr).v6 == false) {
    n = Network{Unmapped(n.addr), bits - 96};
  }
  return n;
}

std::string_view PrefixNetworkText(std::string_view text, int64_t ipv4_bits, int64_t ipv6_bits,
                                   char* out) {
  if (ipv4_bits <= 0 && ipv6_bits <= 0) return {};
  const auto addr = ParseScreenAddress(text);
  if (!addr) return {};
  const int64_t bits = addr->v6 ? ipv6_bits : ipv4_bits;
  if (bits <= 0) return {};
  return FormatNetwork(NetworkOf(*addr, static_cast<int>(bits)), out);
}

bool IsLocalOrPrivate(const IPAddress& a) {
  const auto& networks = PrivateNetworks();
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& n) { return n.Contains(a); });
}

bool IsLocalOrPrivate(std::string_view text) {
  const auto addr = ParseScreenAddress(text);
  return addr && IsLocalOrPrivate(*addr);
}

}  // namespace tavrind::analyzer
