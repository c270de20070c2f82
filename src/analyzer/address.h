// Addresses and networks: the one strict address parser, the reading of a captured text in
// every spelling a common parser accepts (ReadAddress), canonical address and CIDR text,
// network arithmetic (prefixes) and the local and private address screen with its fixed
// table of loopback, private, link-local and unique-local networks. The table is built
// once, on first use (thread-safe static initialisation), and only read afterwards;
// everything else here is a pure function, so any thread may call these functions without
// a lock.
//
// This file and networks.{h,cc} form a library of their own (tavrind_address) that depends
// on base alone: validation (config), the analyzer, the ban manager (jail), the fleet and
// tavrind-check use the same parser.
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

// What a text reads as, to the parsers that may meet it: the C library (inet_aton, which
// getaddrinfo and so nft fall back to for what inet_pton refuses, and inet_pton for IPv6)
// and readers that take a leading zero as decimal. ReadAddress trims Unicode white space
// and then collects every distinct address these parsers make of the text:
//  - strict dotted decimal and RFC 4291 IPv6 (upper case, uncompressed and leading-zero
//    groups included): one address;
//  - IPv4 as inet_aton reads it: one to four parts, each decimal, octal after a leading 0
//    or hexadecimal after 0x, the last part filling the remaining bytes ("127.1",
//    "2130706433", "0x7f.1", "0177.0.0.1");
//  - four decimal parts with leading zeros ("10.0.0.001"), as a decimal reader takes them;
//  - IPv6 whose trailing IPv4 part has leading zeros (read as decimal and as octal), and
//    IPv6 with a zone ("fe80::1%eth0", read as the address without its zone).
// An IPv4-mapped address (::ffff:a.b.c.d, any spelling) reads as its IPv4 address. Where
// the readers disagree ("198.51.100.012": octal .10 to inet_aton, .12 to a decimal reader)
// the text has two readings. Host names, ports, brackets, prefix lengths and any other text
// read as nothing.
struct AddressReading {
  static constexpr int kMaxReadings = 2;
  std::array<IPAddress, kMaxReadings> readings{};  // distinct, the C library's first
  uint8_t count = 0;  // 0: not an address; 1: one address; 2: ambiguous
  // The text is exactly the canonical text (FormatAddress) of its one reading.
  bool canonical = false;

  bool address() const { return count == 1; }
  bool ambiguous() const { return count > 1; }
  const IPAddress* begin() const { return readings.data(); }
  const IPAddress* end() const { return readings.data() + count; }
};
AddressReading ReadAddress(std::string_view text);

// Room for the longest canonical address text, "ffff:...:ffff" (39 bytes).
inline constexpr size_t kAddressTextSize = 40;

// The canonical text of an address, written into `out` (kAddressTextSize bytes): IPv4 in
// dotted decimal; IPv6 as RFC 5952 asks (lower case, no leading zeros, the longest run of
// two or more zero groups as "::", the first of equal runs), always in hexadecimal groups.
// Returns the view of `out` that holds it.
std::string_view FormatAddress(const IPAddress& a, char* out);
std::string AddressText(const IPAddress& a);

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
// bytes): the address as FormatAddress writes it, then "/bits". Returns the view of `out`
// that holds it.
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

// True when the text, trimmed of Unicode white space, is an address in the strict form of
// ParseAddress inside one of PrivateNetworks(). IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d) are judged as IPv4; every other IPv6 address, ::a.b.c.d included, stays
// IPv6. Text that is not an address: false. (The analyzer judges every reading of a text
// with the form below.)
bool IsLocalOrPrivate(std::string_view text);
// Whether the address (IPv4-mapped ones already taken as IPv4) lies in PrivateNetworks().
bool IsLocalOrPrivate(const IPAddress& a);

// The text without leading and trailing Unicode White_Space characters.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace tavrind::analyzer
