// The network keys: trusted_networks under general and under a jail, ipv4_prefix and
// ipv6_prefix; how they read and how they are validated, after every other check.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/decoder.h"

namespace tavrind::config {
namespace {

// The jail passes every other check, so in each case the setup alone decides which message comes
// back. IPv4Prefix and IPv6Prefix stay 0, meaning per address, and that passes.
std::unique_ptr<Jail> ValidJail(const std::string& name) {
  auto j = std::make_unique<Jail>();
  j->Name = name;
  j->Enabled = true;
  j->MaxRetries = 4;
  j->LogPaths = {"/var/log/x"};
  j->Rules = {Rule{"from (?P<ip>\\S+)", 0}};
  j->Actions = {Action{"a", "echo ban", "echo unban"}};
  return j;
}

TEST(NetworkKeysTest, Read) {
  Config c;
  // whitelist and trusted_networks are separate lists. Entries may be a network or a bare address.
  ASSERT_EQ(ReadConfigText(R"(general:
  whitelist: [192.0.2.0/24]
  trusted_networks: [192.0.2.0/24, "2001:db8::/32", 198.51.100.7]
jails:
  - name: sshd
    trusted_networks:
      - 203.0.113.0/28
    ipv4_prefix: 24
    ipv6_prefix: 0x40
  - name: web
    ipv6_prefix: ~
)",
                           c),
            base::Status::Ok());
  EXPECT_EQ(c.General.Whitelist, std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(c.General.TrustedNetworks,
            (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32", "198.51.100.7"}));
  ASSERT_EQ(c.Jails.size(), 2u);
  EXPECT_EQ(c.Jails[0]->TrustedNetworks, std::vector<std::string>{"203.0.113.0/28"});
  EXPECT_EQ(c.Jails[0]->IPv4Prefix, 24);
  // YAML integers may be hexadecimal: 0x40 reads as 64.
  EXPECT_EQ(c.Jails[0]->IPv6Prefix, 64);
  EXPECT_EQ(c.Jails[1]->IPv4Prefix, 0);  // absent: per address
  EXPECT_EQ(c.Jails[1]->IPv6Prefix, 0);  // null: as absent

  // Wrong shapes are type mismatches like any other list or integer.
  Config bad;
  base::Status err = ReadConfigText(
      "general:\n  trusted_networks: 192.0.2.0/24\njails:\n  - ipv4_prefix: '24'\n", bad);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message().find("line 2:"), std::string::npos) << err.error().message();
  EXPECT_NE(err.error().message().find("line 4:"), std::string::npos) << err.error().message();
}

TEST(NetworkKeysTest, ValidationMessages) {
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string want;
  };
  // Validation order shown by these cases: every jail's other checks run first, in every jail.
  // Then general.trusted_networks, then each jail's networks and prefixes. The first failure is
  // the one returned.
  const Case cases[] = {
      {"general entry",
       [](Config& c) {
         c.General.TrustedNetworks = {"192.0.2.0/24", "office"};
       },
       "general has invalid trusted_networks entry 'office': not an IP address or a network in "
       "CIDR notation"},
      {"host bits", [](Config& c) { c.Jails[0]->TrustedNetworks = {"192.0.2.1/24"}; },
       "jail 'a' has invalid trusted_networks entry '192.0.2.1/24': host bits are set below the "
       "/24 prefix (the network is 192.0.2.0/24)"},
      {"prefix range", [](Config& c) { c.Jails[0]->TrustedNetworks = {"2001:db8::/129"}; },
       "jail 'a' has invalid trusted_networks entry '2001:db8::/129': prefix length 129 is out "
       "of range for IPv6 (0 to 128)"},
      {"zone", [](Config& c) { c.Jails[0]->TrustedNetworks = {"fe80::1%eth0"}; },
       "jail 'a' has invalid trusted_networks entry 'fe80::1%eth0': not an IP address or a "
       "network in CIDR notation"},
      {"ipv4_prefix high", [](Config& c) { c.Jails[0]->IPv4Prefix = 33; },
       "jail 'a' has invalid ipv4_prefix 33: must be 1 to 32"},
      {"ipv4_prefix negative", [](Config& c) { c.Jails[0]->IPv4Prefix = -8; },
       "jail 'a' has invalid ipv4_prefix -8: must be 1 to 32"},
      {"ipv6_prefix high", [](Config& c) { c.Jails[0]->IPv6Prefix = 129; },
       "jail 'a' has invalid ipv6_prefix 129: must be 1 to 128"},
      {"second jail",
       [](Config& c) {
         c.Jails.push_back(ValidJail("b"));
         c.Jails[1]->IPv6Prefix = 200;
       },
       "jail 'b' has invalid ipv6_prefix 200: must be 1 to 128"},
      {"general before the jails",
       [](Config& c) {
         c.General.TrustedNetworks = {"x"};
         c.Jails[0]->IPv4Prefix = 99;
       },
       "general has invalid trusted_networks entry 'x': not an IP address or a network in CIDR "
       "notation"},
      // Every other check of every jail comes first.
      {"other checks first, same jail",
       [](Config& c) {
         c.Jails[0]->TrustedNetworks = {"x"};
         c.Jails[0]->Actions.clear();
       },
       "jail 'a' has no actions"},
      {"other checks first, later jail",
       [](Config& c) {
         c.General.TrustedNetworks = {"x"};
         c.Jails[0]->IPv4Prefix = 99;
         c.Jails.push_back(ValidJail("b"));
         c.Jails[1]->FindTimeStr = "1d";
       },
       "jail 'b' has invalid find_time '1d': time: unknown unit \"d\" in duration \"1d\""},
      {"disabled jails too",
       [](Config& c) {
         // Disabled jails are validated too.
         c.Jails[0]->Enabled = false;
         c.Jails[0]->TrustedNetworks = {"::ffff:192.0.2.1/120"};
       },
       "jail 'a' has invalid trusted_networks entry '::ffff:192.0.2.1/120': host bits are set "
       "below the /120 prefix (the network is ::ffff:c000:200/120)"},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Jails.push_back(ValidJail("a"));
    tc.setup(c);
    // Passing nullptr for notices is accepted.
    base::Status err = c.Validate(/*notices=*/nullptr);
    // An empty string stands for success, so one comparison covers passing and failing cases.
    EXPECT_EQ(err.ok() ? "" : err.error().message(), tc.want) << tc.name;
  }
}

TEST(NetworkKeysTest, ValidValues) {
  Config c;
  c.Jails.push_back(ValidJail("a"));
  // /0 networks, bare addresses and an IPv4-mapped range are all valid entries.
  c.General.TrustedNetworks = {"0.0.0.0/0", "::/0", "192.0.2.7", "2001:db8::1", "::ffff:0:0/96"};
  c.Jails[0]->TrustedNetworks = {"198.51.100.0/24", "198.51.100.0/25"};  // overlapping is fine
  // The range bounds are checked at both ends: 32 and 1 for IPv4, 1 and 128 for IPv6.
  c.Jails[0]->IPv4Prefix = 32;
  c.Jails[0]->IPv6Prefix = 1;
  EXPECT_TRUE(c.Validate(nullptr).ok());
  c.Jails[0]->IPv4Prefix = 1;
  c.Jails[0]->IPv6Prefix = 128;
  EXPECT_TRUE(c.Validate(nullptr).ok());
}

}  // namespace
}  // namespace tavrind::config
