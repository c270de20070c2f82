// Addresses and networks: the one strict address parser, network arithmetic (prefixes,
// canonical CIDR text) and the local and private address screen with its fixed table of
// loopback, private, link-local and unique-local networks. The table is built once, on
// first use (thread-safe static initialisation), and only read afterwards; everything else
// here is a pure function, so any thread may call these functions without a lock.
//
// This file and networks.{h,cc} form a library of their own (tavrind_address) that depends
// on base alone: validation (config) and the ban manager (jail) use the same parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// The address a screen judges: the text trimmed of Unicode white space and parsed as above,
// with an IPv4-mapped IPv6 address (::ffff:a.b.c.d, in any spelling) taken as its IPv4
// address. Every other IPv6 address, ::a.b.c.d included, stays IPv6.
std::optional<IPAddress> ParseScreenAddress(std::string_view text);

// The network of `bits` that holds the address: its address with the host bits cleared.
// `bits` is clamped to the family's width.
Network NetworkOf(const IPAddress& a, int bits);

// Room for the longest canonical network text, "ffff:...:ffff/128" (43 bytes).
inline constexpr size_t kNetworkTextSize = 44;

// The canonical CIDR text of a network, written into `out` (at least kNetworkTextSize
// bytes): IPv4 in dotted decimal; IPv6 as RFC 5952 asks (lower case, no leading zeros, the
// longest run of two or more zero groups as "::", the first of equal runs), always in
// hexadecimal groups. Returns the view of `out` that holds it.
std::string_view FormatNetwork(const Network& n, char* out);
std::string NetworkText(const Network& n);

// A configured network: "address/bits" (bits in decimal without leading zeros, at most
// the family's width, no host bit set below the prefix) or a single address, which is a
// network of 32 or 128 bits. An IPv4-mapped IPv6 network of 96 bits or more is taken as
// the IPv4 network it stands for, as addresses are. The error says what is wrong, in words
// that follow the entry in a validation message.
base::Result<Network> ParseNetworkEntry(std::string_view text);

// For a jail that counts strikes per network (`ipv4_bits`, `ipv6_bits`: 0 means per
// address for that family): the canonical text of the network that holds the address
// text, written into `out` (kNetworkTextSize bytes). Empty when the text is not an
// address or its family is counted per address. No parsing when both are 0.
std::string_view PrefixNetworkText(std::string_view text, int64_t ipv4_bits, int64_t ipv6_bits,
                                   char* out);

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
