/*
 * Tests how the analyzer reads address texts. ReadAddress yields zero, one or several IPAddress
 * readings of a text plus a canonical flag, and one check holds it against getaddrinfo so that
 * whatever the C library reads is always among them. IsLocalOrPrivate judges a text against a
 * fixed table of networks, and ParseAddress accepts only strict spellings, without trimming.
 * PrivateNetworks, ParseNetwork and Network::Contains are checked for the table's order and for
 * never matching across the IPv4/IPv6 families.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "analyzer/address.h"

namespace tavrind::analyzer {
namespace {

// The canonical texts of every reading, in order.
std::vector<std::string> Readings(std::string_view text) {
  std::vector<std::string> out;
  for (const IPAddress& a : ReadAddress(text)) out.push_back(AddressText(a));
  return out;
}

TEST(ReadAddressTest, EverySpellingAndItsReadings) {
  using V = std::vector<std::string>;
  // canonical defaults to false, so only rows marked true expect the text to be the reading's own
  // spelling; "1:0:0:2:0:0:3:4" has two equal zero runs, the first is compressed to give
  // "1::2:0:0:3:4", and the text is not canonical.
  struct Case {
    std::string text;
    V readings;
    bool canonical = false;
  } cases[] = {
      // Canonical texts: read as they stand.
      {"203.0.113.7", {"203.0.113.7"}, true},
      {"0.0.0.0", {"0.0.0.0"}, true},
      {"2001:db8::10", {"2001:db8::10"}, true},
      {"::1", {"::1"}, true},
      {"::", {"::"}, true},
      {"::7f00:1", {"::7f00:1"}, true},  // ::127.0.0.1 stays IPv6, in groups
      {"1:0:2:0:0:3:0:0", {"1:0:2::3:0:0"}},
      {"1:0:0:2:0:0:3:4", {"1::2:0:0:3:4"}},  // the first of equal runs
      {"fe80::1", {"fe80::1"}, true},
      // IPv6 in other spellings: one reading, not canonical.
      {"2001:DB8::10", {"2001:db8::10"}},
      {"2001:db8:0:0::10", {"2001:db8::10"}},
      {"2001:0db8:0000:0000:0000:0000:0000:0010", {"2001:db8::10"}},
      {"2001:db8::0:10", {"2001:db8::10"}},
      {"::127.0.0.1", {"::7f00:1"}},
      {"0:0:0:0:0:0:0:1", {"::1"}},
      // IPv4-mapped: the IPv4 address.
      {"::ffff:198.51.100.7", {"198.51.100.7"}},
      {"::FFFF:c633:6407", {"198.51.100.7"}},
      {"0:0:0:0:0:ffff:127.0.0.1", {"127.0.0.1"}},
      // Zones: the address without it.
      {"fe80::1%eth0", {"fe80::1"}},
      {"2001:db8::7%2", {"2001:db8::7"}},
      // inet_aton's forms.
      {"127.1", {"127.0.0.1"}},
      {"127.0.1", {"127.0.0.1"}},
      {"2130706433", {"127.0.0.1"}},
      {"0x7f.1", {"127.0.0.1"}},
      {"0X7F.0.0.1", {"127.0.0.1"}},
      {"0x7f000001", {"127.0.0.1"}},
      {"017700000001", {"127.0.0.1"}},
      {"0177.0.0.1", {"127.0.0.1", "177.0.0.1"}},
      {"0", {"0.0.0.0"}},
      {"4294967295", {"255.255.255.255"}},
      {"1.2.65535", {"1.2.255.255"}},
      {"1.16777215", {"1.255.255.255"}},
      // Leading zeros: octal to inet_aton, decimal to others; both readings where they differ.
      {"127.0.0.01", {"127.0.0.1"}},
      {"10.0.0.001", {"10.0.0.1"}},
      {"198.51.100.012", {"198.51.100.10", "198.51.100.12"}},
      {"198.051.100.010", {"198.41.100.8", "198.51.100.10"}},
      {"192.0.2.010", {"192.0.2.8", "192.0.2.10"}},
      {"203.0.113.09", {"203.0.113.9"}},  // 9 is no octal digit: decimal only
      {"0300.0.2.1", {"192.0.2.1"}},      // 300 is no byte: octal only
      {"::ffff:198.51.100.012", {"198.51.100.10", "198.51.100.12"}},
      {"::ffff:127.0.0.01", {"127.0.0.1"}},
      // White space around the text is trimmed; the text is then not canonical.
      {" 203.0.113.7", {"203.0.113.7"}},
      {"\t2001:db8::10\xC2\xA0", {"2001:db8::10"}},
      // Nothing a parser reads as an address.
      {"", {}},
      {"localhost", {}},
      {"evil.example.com", {}},
      {"1.2.3.4.example", {}},
      {"127.0.0.1:22", {}},
      {"[::1]", {}},
      {"::1/128", {}},
      {"10.0.0.0/8", {}},
      {"1.2.3.4 junk", {}},
      {"4294967296", {}},
      {"256.0.0.1", {}},
      {"1.2.3.256", {}},
      {"1.2.3.4.5", {}},
      {"1..2.3", {}},
      {"1.2.3.", {}},
      {".1.2.3", {}},
      {"0x", {}},
      {"0x1g", {}},
      {"08.0.0.1x", {}},
      {"-1", {}},
      {"+1.2.3.4", {}},
      {"fe80::1%", {}},
      {"fe80::1%eth 0", {}},
      {"fe80::1%a/b", {}},
      {"::ffff:127.1", {}},
      {"::ffff:0x7f.0.0.1", {}},
      {"2001:db8::g", {}},
      {"2001:db8:::1", {}},
      {"evil\x1b[2Jhost", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const AddressReading r = ReadAddress(c.text);
    EXPECT_EQ(Readings(c.text), c.readings);
    EXPECT_EQ(r.address(), c.readings.size() == 1);
    EXPECT_EQ(r.ambiguous(), c.readings.size() > 1);
    EXPECT_EQ(r.canonical, c.canonical);
  }
}

// Whatever the C library reads in a text, the way nft reads a set element it does not take
// as a plain address (getaddrinfo with a numeric host, which for IPv4 is inet_aton on the
// whole text), is among the readings; and a canonical text reads back as itself.
TEST(ReadAddressTest, TheCLibrarysReadingIsAlwaysAmongThem) {
  // Every text here must be accepted by getaddrinfo (the ASSERT below), so a text the C library
  // rejects cannot be added to this list.
  const char* texts[] = {"127.0.0.01",
                         "2130706433",
                         "0x7f.1",
                         "0x7f000001",
                         "017700000001",
                         "127.1",
                         "10.0.0.001",
                         "198.51.100.012",
                         "192.0.2.010",
                         "0300.0.2.1",
                         "1.2.65535",
                         "0",
                         "0x0",
                         "00",
                         "1.0xff.3",
                         "2001:DB8::10",
                         "2001:db8:0:0::10",
                         "::ffff:127.0.0.1",
                         "::FFFF:7F00:1",
                         "fe80::1%1",
                         "::127.0.0.1",
                         "4294967295",
                         "037777777777",
                         "0xffffffff",
                         "1.2.3.4",
                         "::"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // AI_NUMERICHOST keeps getaddrinfo from any name lookup; with no service, the result carries
    // only the address.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo(text, nullptr, &hints, &found), 0);
    IPAddress theirs;
    // Only the first result is used; its address bytes, in network order, are copied into an
    // IPAddress so both sides render through AddressText.
    if (found->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      std::memcpy(theirs.bytes.data(), &sin->sin_addr, 4);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
      theirs.v6 = true;
      std::memcpy(theirs.bytes.data(), &sin6->sin6_addr, 16);
    }
    // Freed before the assertions below, since a failing ASSERT returns from the test and would
    // otherwise leak the list.
    freeaddrinfo(found);
    const AddressReading r = ReadAddress(text);
    ASSERT_GE(r.count, 1);
    // An IPv4-mapped address reads as its IPv4 address.
    const std::string want = AddressText(theirs);
    const std::string mapped_prefix = "::ffff:";
    bool among = false;
    for (const IPAddress& a : r) {
      among |=
          AddressText(a) == want || (want.starts_with(mapped_prefix) && theirs.v6 && !a.v6 &&
                                     std::memcmp(a.bytes.data(), theirs.bytes.data() + 12, 4) == 0);
    }
    EXPECT_TRUE(among) << want;
    // Round trip: each reading's canonical text must read back as exactly one canonical reading
    // equal to that reading.
    for (const IPAddress& a : r) {
      const std::string canonical = AddressText(a);
      const AddressReading again = ReadAddress(canonical);
      EXPECT_TRUE(again.address() && again.canonical && again.readings[0] == a) << canonical;
    }
  }
}

TEST(IsLocalOrPrivateTest, Table) {
  struct Case {
    std::string text;
    bool local;
  } cases[] = {
      // Inside the table.
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"10.1.2.3", true},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"169.254.10.20", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::0:1", true},
      {"fd12:3456::1", true},
      {"fc00::", true},
      {"FDFF:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe80::1", true},
      {"FE80::1", true},
      {"febf::1", true},
      // Outside it.
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"8.8.8.8", false},
      {"fec0::1", false},
      {"fbff::1", false},
      {"::", false},
      {"::2", false},
      {"2001:db8::1", false},
      // IPv4-mapped addresses are judged as IPv4; ::a.b.c.d stays IPv6.
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::FFFF:10.0.0.1", true},
      {"0:0:0:0:0:ffff:c0a8:1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::ffff:0:7f00:1", false},
      // Unicode white space around the text is trimmed for this test.
      {"\t10.0.0.1", true},
      {" 10.0.0.1 \r\n", true},
      {"\v\f::1\x0B", true},
      {"\xC2\xA0"
       "10.0.0.1"
       "\xE3\x80\x80",
       true},
      {"\xE2\x80\xA8"
       "fe80::1"
       "\xC2\x85",
       true},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F"
       "127.0.0.1",
       true},
      {"\xE2\x80\x8B"
       "10.0.0.1",
       false},  // U+200B ZERO WIDTH SPACE is not white space
      {"10.0.0.1\xC2", false},
      {std::string("10.0.0.1\0", 9), false},
      {" \t ", false},
      // Not addresses at all.
      {"", false},
      {"localhost", false},
      {"010.0.0.1", false},
      {"10.00.0.1", false},
      {"10.1", false},
      {"10.0.0.1:22", false},
      {"10.0.0.1/8", false},
      {"10.0.0.256", false},
      {"10.0.0.1.", false},
      {".10.0.0.1", false},
      {"10..0.1", false},
      {"10.0.0.1.5", false},
      {"10.0.0.0001", false},
      {"10.0.0.1x", false},
      {"1 0.0.0.1", false},
      {"fe80::1%eth0", false},
      {"fe80::1%", false},
      {"[::1]", false},
      {"[::1]:22", false},
      {"::1/128", false},
      {"::ffff:127.0.0.01", false},
      {"::ffff:127.1", false},
      {"fe80::1::", false},
      {":::1", false},
      {":1::", false},
      {"fe80::1:", false},
      {"fe80:::1", false},
      {"fe800::1", false},
      {"fe80:0:0:0:0:0:0:1:2", false},
      {"fe80:0:0:0::0:0:0:1", false},
      {"g::1", false},
  };
  // Each text is judged on its own; the trace names the text, quoted so that surrounding white
  // space shows.
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(IsLocalOrPrivate(c.text), c.local);
  }
}

TEST(ParseAddressTest, Forms) {
  struct Case {
    std::string text;
    bool ok;
    bool v6 = false;
  } cases[] = {
      {"1.2.3.4", true, false},
      {"0.0.0.0", true, false},
      {"1:2:3:4:5:6:7:8", true, true},
      {"1:2:3:4:5:6:7::", true, true},
      {"::2:3:4:5:6:7:8", true, true},
      {"1:2:3:4:5:6:1.2.3.4", true, true},
      {"1::1.2.3.4", true, true},
      {"::1.2.3.4", true, true},
      {"ABCD:ef01::", true, true},
      {"0000::", true, true},
      {"1:2:3:4:5:1.2.3.4", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4::5:6:7:8", false},
      {"1:2:3:4:5:6:7", false},
      {"00000::", false},
      {"::1.2.3", false},
      {"::1.2.3.4:5", false},
      {" ::1", false},
      {"1.2.3.4 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = ParseAddress(c.text);
    // ASSERT rather than EXPECT, so v6 is read only from a value whose presence matched the row.
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->v6, c.v6);
    }
  }
  IPAddress expected{true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}};
  EXPECT_EQ(ParseAddress("1::1.2.3.4"), expected);
  // A trailing "::" after seven groups stands for the one missing group, leaving the last two
  // bytes zero.
  expected = {true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}};
  EXPECT_EQ(ParseAddress("1:2:3:4:5:6:7::"), expected);
  // Hex digits are read without regard to case: "ABcd" gives bytes 0xab, 0xcd and "1234" gives
  // 0x12, 0x34.
  expected = {true, {0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}};
  EXPECT_EQ(ParseAddress("ABcd::1234"), expected);
}

// The table is fixed at eight networks, IPv4 first, in this order; each entry must equal
// ParseNetwork of the same text in both address and prefix length.
TEST(PrivateNetworksTest, TableInOrder) {
  const char* texts[] = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                         "169.254.0.0/16", "::1/128",    "fc00::/7",      "fe80::/10"};
  const auto& table = PrivateNetworks();
  ASSERT_EQ(table.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(texts[i]);
    const auto n = ParseNetwork(texts[i]);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(table[i].addr, n->addr);
    EXPECT_EQ(table[i].bits, n->bits);
  }
  EXPECT_EQ(table[2].bits, 12);
  EXPECT_TRUE(table[5].addr.v6);
  EXPECT_FALSE(table[4].addr.v6);
}

TEST(NetworkTest, FamiliesNeverMix) {
  const auto any4 = ParseNetwork("0.0.0.0/0");
  const auto any6 = ParseNetwork("::/0");
  ASSERT_TRUE(any4 && any6);
  EXPECT_TRUE(any4->Contains(*ParseAddress("1.2.3.4")));
  EXPECT_FALSE(any4->Contains(*ParseAddress("::1")));
  EXPECT_FALSE(any4->Contains(*ParseAddress("::ffff:1.2.3.4")));
  EXPECT_TRUE(any6->Contains(*ParseAddress("::1")));
  EXPECT_FALSE(any6->Contains(*ParseAddress("1.2.3.4")));
  // Prefix lengths past 32 for IPv4 or 128 for IPv6 are rejected, and so are an empty prefix and a
  // text with no slash at all.
  EXPECT_FALSE(ParseNetwork("10.0.0.0/33"));
  EXPECT_FALSE(ParseNetwork("::/129"));
  EXPECT_FALSE(ParseNetwork("10.0.0.0/"));
  EXPECT_FALSE(ParseNetwork("10.0.0.0"));
}

}  // namespace
}  // namespace tavrind::analyzer
