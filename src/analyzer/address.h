// The local and private address screen: the fixed table of loopback, private, link-local
// and unique-local networks, and the test that the analyzer applies to every captured
// address. The table is built once, on first use (thread-safe static initialisation), and
// only read afterwards, so any thread may call these functions without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrind::analyzer {

// One address, IPv4 (the first 4 bytes of `bytes` used) or IPv6 (all 16).
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IPAddress&) const = default;
};

// A network address with its prefix length, of one family.
struct Network {
  IPAddress addr;
  int bits = 0;
  bool Contains(const IPAddress& a) const;
};

// Strict address text: dotted-decimal IPv4 with four fields of 0-255 and no leading zero,
// or RFC 4291 IPv6 (hex groups, one "::", an optional trailing IPv4 in the same strict
// form). Zones, brackets, ports, prefix lengths and surrounding text are refused. The
// address comes back as written: an IPv4-mapped IPv6 address stays IPv6 here.
std::optional<IPAddress> ParseAddress(std::string_view text);

// "address/bits" with the address in the form above and bits within the family's width.
std::optional<Network> ParseNetwork(std::string_view text);

// The eight networks, in this order: 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, 169.254.0.0/16, ::1/128, fc00::/7, fe80::/10.
const std::vector<Network>& PrivateNetworks();

// True when the text, trimmed of Unicode white space, is an address inside one of
// PrivateNetworks(). IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are judged as IPv4; every
// other IPv6 address, ::a.b.c.d included, stays IPv6. Text that is not an address: false.
bool IsLocalOrPrivate(std::string_view text);

// The text without leading and trailing Unicode White_Space characters.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace tavrind::analyzer
