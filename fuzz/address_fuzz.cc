// The local and private address screen. Parsing must agree with inet_pton(3), which reads
// the same strict forms (dotted-decimal IPv4 without leading zeros, RFC 4291 IPv6), and the
// screen must give the same answer as testing the parsed address against the table.
// Configured networks must read back from their canonical text. The readings of a capture
// must include whatever inet_aton(3) and inet_pton(3) read in it (so no spelling reaches a
// firewall as another address than the screens judged), and each reading's canonical text
// must read back as itself.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "analyzer/address.h"
#include "fuzz/fuzz_support.h"

using tavrind::analyzer::IPAddress;
using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;

namespace {

std::optional<IPAddress> SystemParse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IPAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool Screened(const IPAddress& parsed) {
  IPAddress a = parsed;
  // ::ffff:a.b.c.d counts as the IPv4 address it maps.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.v6 && std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    IPAddress v4;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    a = v4;
  }
  for (const auto& net : tavrind::analyzer::PrivateNetworks()) {
    if (net.Contains(a)) return true;
  }
  return false;
}

// An IPv4-mapped IPv6 address as its IPv4 address, as the readings give it.
IPAddress Unmapped(const IPAddress& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!a.v6 || std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) != 0) return a;
  IPAddress v4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

void CheckReadings(std::string_view text) {
  const tavrind::analyzer::AddressReading reading = tavrind::analyzer::ReadAddress(text);
  if (reading.count > tavrind::analyzer::AddressReading::kMaxReadings) Fail("too many readings");
  for (const IPAddress& a : reading) {
    const std::string canonical = tavrind::analyzer::AddressText(a);
    const auto again = tavrind::analyzer::ReadAddress(canonical);
    if (!again.address() || !again.canonical || !(again.readings[0] == a)) {
      Fail("the canonical text " + canonical + " of a reading of " + Quoted(text) +
           " does not read back as itself");
    }
  }
  if (reading.canonical &&
      !(reading.address() && tavrind::analyzer::AddressText(reading.readings[0]) == text)) {
    Fail(Quoted(text) + " is called canonical but is not its address's text");
  }
  // What the C library reads. inet_aton stops at white space and takes anything after it;
  // without white space it reads the whole text, as getaddrinfo does.
  if (text.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string_view::npos ||
      text.find('%') != std::string_view::npos) {
    return;
  }
  const std::string s(text);
  IPAddress theirs;
  if (inet_aton(s.c_str(), reinterpret_cast<in_addr*>(theirs.bytes.data())) == 0) {
    theirs.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), theirs.bytes.data()) != 1) return;
    theirs = Unmapped(theirs);
  }
  for (const IPAddress& a : reading) {
    if (a == theirs) return;
  }
  Fail("the C library reads " + Quoted(text) + " as " + tavrind::analyzer::AddressText(theirs) +
       ", which is not among its readings");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tavrind::fuzz::AsText(data, size);

  const auto ours = tavrind::analyzer::ParseAddress(text);
  const auto theirs = SystemParse(text);
  if (ours.has_value() != theirs.has_value() || (ours && !(*ours == *theirs))) {
    Fail("ParseAddress(" + Quoted(text) + ") disagrees with inet_pton");
  }

  const std::string_view trimmed = tavrind::analyzer::TrimUnicodeSpace(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) {
    Fail("TrimUnicodeSpace returned text outside its input");
  }
  const auto address = tavrind::analyzer::ParseAddress(trimmed);
  const bool expected = address && Screened(*address);
  if (tavrind::analyzer::IsLocalOrPrivate(text) != expected) {
    Fail("IsLocalOrPrivate(" + Quoted(text) + ") != the table's answer");
  }

  if (const auto net = tavrind::analyzer::ParseNetwork(text)) {
    const int width = net->addr.v6 ? 128 : 32;
    if (net->bits < 0 || net->bits > width) Fail("prefix length outside the family's width");
    (void)net->Contains(net->addr);
  }

  CheckReadings(text);

  // A configured network: its canonical text reads back as the same network, which holds
  // its own address and has no host bit set.
  if (auto entry = tavrind::analyzer::ParseNetworkEntry(text); entry.ok()) {
    const std::string canonical = tavrind::analyzer::NetworkText(*entry);
    auto again = tavrind::analyzer::ParseNetworkEntry(canonical);
    if (!again.ok() || !(again->addr == entry->addr) || again->bits != entry->bits) {
      Fail("ParseNetworkEntry(" + Quoted(text) + ") does not read back from " + canonical);
    }
    if (!entry->Contains(entry->addr)) Fail("a network does not hold its own address");
    if (!(tavrind::analyzer::NetworkOf(entry->addr, entry->bits).addr == entry->addr)) {
      Fail("ParseNetworkEntry(" + Quoted(text) + ") kept host bits");
    }
  }
  return 0;
}
