#include <gtest/gtest.h>

#include <string>

#include "analyzer/address.h"

namespace tavrind::analyzer {
namespace {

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
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->v6, c.v6);
    }
  }
  IPAddress expected{true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}};
  EXPECT_EQ(ParseAddress("1::1.2.3.4"), expected);
  expected = {true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}};
  EXPECT_EQ(ParseAddress("1:2:3:4:5:6:7::"), expected);
  expected = {true, {0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}};
  EXPECT_EQ(ParseAddress("ABcd::1234"), expected);
}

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
  EXPECT_FALSE(ParseNetwork("10.0.0.0/33"));
  EXPECT_FALSE(ParseNetwork("::/129"));
  EXPECT_FALSE(ParseNetwork("10.0.0.0/"));
  EXPECT_FALSE(ParseNetwork("10.0.0.0"));
}

}  // namespace
}  // namespace tavrind::analyzer
