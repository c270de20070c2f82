// Networks: entry parsing and canonical text, the interval table against a plain walk,
// trusted networks in the analyzer, strikes and bans counted per prefix, and the networks
// that are never counted whole because they hold a whitelisted or trusted address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "analyzer/address.h"
#include "analyzer/analyzer.h"
#include "analyzer/networks.h"
#include "analyzer_support.h"

namespace tavrind::analyzer {
namespace {

using ::testing::ElementsAre;

TEST(NetworkEntryTest, Table) {
  struct Case {
    std::string text;
    std::string want;  // canonical text of the parsed network, or "error: <message>"
  } cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.7", "192.0.2.7/32"},
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:DB8:0:0::/64", "2001:db8::/64"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"::/128", "::/128"},
      // IPv4-mapped networks of /96 or longer stand for IPv4 networks, as addresses do.
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"::ffff:c000:200/120", "192.0.2.0/24"},
      {"::ffff:192.0.2.9", "192.0.2.9/32"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"::192.0.2.0/120", "::c000:200/120"},
      // Host bits below the prefix.
      {"192.0.2.1/24",
       "error: host bits are set below the /24 prefix (the network is 192.0.2.0/24)"},
      {"2001:db8::1/64",
       "error: host bits are set below the /64 prefix (the network is 2001:db8::/64)"},
      {"0.0.0.1/0", "error: host bits are set below the /0 prefix (the network is 0.0.0.0/0)"},
      // Prefix lengths out of range.
      {"192.0.2.0/33", "error: prefix length 33 is out of range for IPv4 (0 to 32)"},
      {"2001:db8::/129", "error: prefix length 129 is out of range for IPv6 (0 to 128)"},
      {"::ffff:192.0.2.0/999", "error: prefix length 999 is out of range for IPv6 (0 to 128)"},
      // Not networks at all: the strict parser refuses them.
      {"", "error: not an IP address or a network in CIDR notation"},
      {"office", "error: not an IP address or a network in CIDR notation"},
      {"192.0.2.0/", "error: not an IP address or a network in CIDR notation"},
      {"192.0.2.0/024", "error: not an IP address or a network in CIDR notation"},
      {"192.0.2.0/-1", "error: not an IP address or a network in CIDR notation"},
      {"192.0.2.0/24 ", "error: not an IP address or a network in CIDR notation"},
      {" 192.0.2.0/24", "error: not an IP address or a network in CIDR notation"},
      {"192.0.2/24", "error: not an IP address or a network in CIDR notation"},
      {"192.000.2.0/24", "error: not an IP address or a network in CIDR notation"},
      {"fe80::1%eth0", "error: not an IP address or a network in CIDR notation"},
      {"[2001:db8::]/32", "error: not an IP address or a network in CIDR notation"},
      {"192.0.2.0/24/8", "error: not an IP address or a network in CIDR notation"},
      {"192.0.2.0-192.0.2.255", "error: not an IP address or a network in CIDR notation"},
  };
  for (const Case& c : cases) {
    auto n = ParseNetworkEntry(c.text);
    EXPECT_EQ(n.ok() ? NetworkText(*n) : "error: " + n.error().message(), c.want) << c.text;
  }
}

TEST(NetworkTextTest, CanonicalForms) {
  struct Case {
    std::string address;
    int bits;
    std::string want;
  } cases[] = {
      {"198.51.100.7", 24, "198.51.100.0/24"},
      {"198.51.100.7", 32, "198.51.100.7/32"},
      {"198.51.100.7", 1, "128.0.0.0/1"},
      {"98.51.100.7", 1, "0.0.0.0/1"},
      {"255.255.255.255", 31, "255.255.255.254/31"},
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:0DB8:0001:0002:abcd::", 64, "2001:db8:1:2::/64"},
      {"2001:db8::1", 128, "2001:db8::1/128"},
      {"2001:db8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1/128"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", 128, "2001:0:0:1::1/128"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", 128, "2001:db8:0:1:1:1:1:1/128"},  // one zero group stays
      {"1::", 128, "1::/128"},
      {"::1", 128, "::1/128"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
      {"2001:db8:abcd:12ff::1", 56, "2001:db8:abcd:1200::/56"},
      {"2001:db8::1", 0, "::/0"},
      {"2001:db8::1", 3, "2000::/3"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.address);
    ASSERT_TRUE(a) << c.address;
    const std::string text = NetworkText(NetworkOf(*a, c.bits));
    EXPECT_EQ(text, c.want) << c.address << "/" << c.bits;
    EXPECT_LE(text.size() + 1, kNetworkTextSize);
  }
}

TEST(PrefixNetworkTextTest, Table) {
  struct Case {
    std::string text;
    int64_t v4, v6;
    std::string want;
  } cases[] = {
      {"198.51.100.7", 24, 64, "198.51.100.0/24"},
      {"2001:db8:1:2::7", 24, 64, "2001:db8:1:2::/64"},
      {"::ffff:198.51.100.7", 24, 64, "198.51.100.0/24"},  // mapped: judged as IPv4
      {" 198.51.100.7\t", 24, 0, "198.51.100.0/24"},       // trimmed as the local screen does
      {"198.51.100.7", 0, 64, ""},                         // IPv4 counted per address
      {"2001:db8::7", 24, 0, ""},
      {"198.51.100.7", 0, 0, ""},
      {"host.example", 24, 64, ""},
      {"198.51.100.0/24", 24, 64, ""},  // a network text is no address
      {"", 24, 64, ""},
  };
  for (const Case& c : cases) {
    char buf[kNetworkTextSize];
    EXPECT_EQ(PrefixNetworkText(c.text, c.v4, c.v6, buf), c.want) << c.text;
  }
}

std::vector<Network> Networks(const std::vector<std::string>& texts) {
  std::vector<Network> out;
  for (const std::string& t : texts) out.push_back(*ParseNetworkEntry(t));
  return out;
}

TEST(NetworkSetTest, Membership) {
  const NetworkSet set(
      Networks({"192.0.2.0/24", "198.51.100.128/25", "198.51.100.0/26", "203.0.113.9",
                "2001:db8::/32", "2001:db8:1::/48", "2001:db9::1", "::ffff:100.64.0.0/112"}));
  struct Case {
    std::string address;
    bool in;
  } cases[] = {
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.1.255", false},
      {"192.0.3.0", false},
      {"198.51.100.63", true},
      {"198.51.100.64", false},  // between two networks
      {"198.51.100.127", false},
      {"198.51.100.128", true},
      {"198.51.100.255", true},
      {"203.0.113.9", true},
      {"203.0.113.8", false},
      {"203.0.113.10", false},
      {"100.64.255.255", true},  // the mapped entry is the IPv4 network 100.64.0.0/16
      {"100.65.0.0", false},
      {"::ffff:192.0.2.1", true},  // a mapped address is judged as IPv4
      {"::ffff:c000:201", true},
      {"::192.0.2.1", false},  // ::a.b.c.d stays IPv6
      {"2001:db8::", true},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db9::", false},
      {"2001:db9::1", true},
      {"2001:db9::2", false},
      {"::", false},
      {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    auto a = ParseScreenAddress(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(set.Contains(*a), c.in) << c.address;
  }
}

TEST(NetworkSetTest, WholeSpacesAndEmptySet) {
  const NetworkSet all4(Networks({"0.0.0.0/0"}));
  const NetworkSet all6(Networks({"::/0"}));
  const NetworkSet none;
  EXPECT_TRUE(none.empty());
  for (std::string text : {"0.0.0.0", "255.255.255.255", "198.51.100.7"}) {
    EXPECT_TRUE(all4.Contains(*ParseScreenAddress(text))) << text;
    EXPECT_FALSE(all6.Contains(*ParseScreenAddress(text))) << text;  // families never meet
    EXPECT_FALSE(none.Contains(*ParseScreenAddress(text))) << text;
  }
  for (std::string text : {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::1"}) {
    EXPECT_TRUE(all6.Contains(*ParseScreenAddress(text))) << text;
    EXPECT_FALSE(all4.Contains(*ParseScreenAddress(text))) << text;
  }
  // The top of each space: merging must not wrap.
  const NetworkSet top(Networks({"255.255.255.0/24", "255.255.255.255", "ffff::/16",
                                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
  EXPECT_TRUE(top.Contains(*ParseScreenAddress("255.255.255.255")));
  EXPECT_FALSE(top.Contains(*ParseScreenAddress("0.0.0.0")));
  EXPECT_TRUE(top.Contains(*ParseScreenAddress("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(top.Contains(*ParseScreenAddress("::")));
}

TEST(NetworkSetTest, Overlaps) {
  const NetworkSet set(Networks({"198.51.100.7", "2001:db8:1:2::5", "2001:db8:9::/48"}));
  struct Case {
    std::string network;
    bool overlaps;
  } cases[] = {
      {"198.51.100.0/24", true},   // holds 198.51.100.7
      {"198.51.100.0/30", false},  // .0 to .3
      {"198.51.100.4/30", true},   // .4 to .7
      {"198.51.100.8/29", false},   {"0.0.0.0/0", true},
      {"2001:db8:1:2::/64", true},                                // holds 2001:db8:1:2::5
      {"2001:db8:1:3::/64", false}, {"2001:db8:9:5::/64", true},  // inside the /48
      {"2001:db8::/32", true},                                    // holds the /48
      {"2001:db8:a::/48", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.Overlaps(*ParseNetworkEntry(c.network)), c.overlaps) << c.network;
  }
}

// 10,000 random networks of both families, many overlapping: the interval table agrees
// with a walk over every network for random addresses, hits and misses alike.
TEST(NetworkSetTest, TenThousandNetworksAgreeWithAWalk) {
  std::mt19937_64 rng(7);
  // IPv4 inside 0.0.0.0/6 and IPv6 inside 2001:db8::/32, so that random probes in the same
  // ranges both hit and miss.
  const auto random_address = [&](bool v6) {
    IPAddress a;
    a.v6 = v6;
    for (auto& b : a.bytes) b = static_cast<uint8_t>(rng());
    if (v6) {
      a.bytes[0] = 0x20, a.bytes[1] = 0x01, a.bytes[2] = 0x0d, a.bytes[3] = 0xb8;
    } else {
      a.bytes[0] &= 0x03;
      std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    }
    return a;
  };
  std::vector<Network> networks;
  for (int i = 0; i < 10000; ++i) {
    const bool v6 = i % 2 == 1;
    const int bits = v6 ? 40 + static_cast<int>(rng() % 89) : 16 + static_cast<int>(rng() % 17);
    networks.push_back(NetworkOf(random_address(v6), bits));
  }
  const NetworkSet set(networks);
  int hits = 0;
  int overlaps = 0;
  for (int i = 0; i < 20000; ++i) {
    const IPAddress a = random_address(i % 2 == 1);
    bool walk = false;
    for (const Network& n : networks) walk = walk || n.Contains(a);
    ASSERT_EQ(set.Contains(a), walk) << i;
    hits += walk;
    // Overlap of the address's /20 (IPv4) or /44 (IPv6) against a walk, too.
    const Network probe = NetworkOf(a, a.v6 ? 44 : 20);
    bool overlap = false;
    for (const Network& n : networks) {
      const int common = std::min(n.bits, probe.bits);
      overlap = overlap || (n.addr.v6 == probe.addr.v6 &&
                            NetworkOf(n.addr, common).addr == NetworkOf(probe.addr, common).addr);
    }
    ASSERT_EQ(set.Overlaps(probe), overlap) << i;
    overlaps += overlap;
  }
  EXPECT_GT(hits, 2000);
  EXPECT_LT(hits, 18000);
  EXPECT_GT(overlaps, hits);
  EXPECT_LT(overlaps, 20000);
}

// The analyzer with networks.
class NetworkAnalyzerTest : public AnalyzerTest {
 protected:
  std::vector<std::string> Drain() {
    std::vector<std::string> ips;
    while (auto e = analyzer_->BanEvents.TryReceive()) ips.push_back(e->IP);
    return ips;
  }
};

TEST_F(NetworkAnalyzerTest, TrustedNetworksDropSilentlyAfterTheWhitelist) {
  general_trusted_ = {"192.0.2.0/24", "2001:db8::/32"};
  jail_.TrustedNetworks = {"198.51.100.7", "::ffff:203.0.113.0/120"};
  jail_.MaxRetries = 1;
  jail_.Rules = {{kSshRule, 1}};
  Analyzer& a = Make({"192.0.2.50"}, /*debug=*/true);
  struct Case {
    std::string ip;
    Verdict verdict;
  } cases[] = {
      {"192.0.2.50", Verdict::kWhitelisted},  // the whitelist screen comes first
      {"192.0.2.51", Verdict::kTrusted},      // general's list
      {"::ffff:192.0.2.52", Verdict::kTrusted},
      {"2001:DB8:1::9", Verdict::kTrusted},
      {"198.51.100.7", Verdict::kTrusted},  // the jail's list
      {"203.0.113.200", Verdict::kTrusted},
      {"10.0.0.1", Verdict::kLocal},
      {"198.51.100.8", Verdict::kBan},
      {"2001:db9::1", Verdict::kBan},
      {"192.0.2.1.example", Verdict::kNotAnAddress},  // not an address: dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.ProcessLine(Line(c.ip), "p").verdict, c.verdict) << c.ip;
  }
  EXPECT_EQ(a.TrustedBy("192.0.2.51"), "192.0.2.0/24");
  EXPECT_EQ(a.TrustedBy("203.0.113.200"), "::ffff:203.0.113.0/120");
  EXPECT_EQ(a.TrustedBy("198.51.100.8"), std::nullopt);
  // Nothing was logged for the trusted drops: only the two strikes and their bans, and
  // the drop of the name.
  EXPECT_EQ(LogLines().size(), 5u);
  EXPECT_THAT(Drain(), ElementsAre("198.51.100.8", "2001:db9::1"));
}

TEST_F(NetworkAnalyzerTest, TwentyAddressesOfOneSlash64ReachItsThreshold) {
  jail_.IPv6Prefix = 64;
  jail_.MaxRetries = 20;
  jail_.Rules = {{kSshRule, 20}};
  Analyzer& a = Make({}, /*debug=*/true);
  for (int i = 1; i <= 20; ++i) {
    const std::string ip = fmt::format("2001:db8:1:2:{:x}::{:x}", i * 7, i);
    const std::string line = Line(ip);  // the decision's texts point into it
    const Decision d = a.ProcessLine(line, "/var/log/auth.log");
    EXPECT_EQ(d.ip, ip);
    EXPECT_EQ(d.network(), "2001:db8:1:2::/64");
    EXPECT_EQ(d.count, i);
    if (i < 20) {
      EXPECT_EQ(Record("2001:db8:1:2::/64")->Count, i);
    }
  }
  EXPECT_EQ(RecordCount(), 0u);
  auto event = a.BanEvents.TryReceive();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (config::BanEvent{"2001:db8:1:2::/64", "sshd", Line("2001:db8:1:2:8c::14"),
                                      "/var/log/auth.log"}));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "[DEBUG] [sshd] Strike recorded for 2001:db8:1:2::/64. Count: 1/20. Line: " +
                          Line("2001:db8:1:2:7::1"));
  EXPECT_EQ(lines[20],
            "[DEBUG] [sshd] BAN TRIGGERED for 2001:db8:1:2::/64 (Hit max retries 20/20).");

  // Per address they would never have got there; IPv4 is still counted per address.
  a.ProcessLine(Line("198.51.100.7"), "p");
  EXPECT_EQ(Record("198.51.100.7")->Count, 1);
}

TEST_F(NetworkAnalyzerTest, Ipv4PrefixAndTheBanNotice) {
  jail_.IPv4Prefix = 24;
  Analyzer& a = Make();
  a.ProcessLine(Line("198.51.100.7"), "p");
  a.ProcessLine(Line("::ffff:198.51.100.8"), "p");  // mapped: the same IPv4 /24
  a.ProcessLine(Line("198.51.100.250"), "p");
  EXPECT_THAT(LogLines(), ElementsAre("NOTICE  [sshd] Ban 198.51.100.0/24"));
  EXPECT_THAT(Drain(), ElementsAre("198.51.100.0/24"));
  // IPv6 is counted per address, under its canonical text.
  a.ProcessLine(Line("2001:DB8::1"), "p");
  EXPECT_EQ(Record("2001:db8::1")->Count, 1);
}

// A failed ban of a network hands the strikes back to the network: the next strike of any
// address inside it bans the network again.
TEST_F(NetworkAnalyzerTest, RestoredStrikesOfANetworkCountForTheNetwork) {
  jail_.IPv4Prefix = 24;
  Analyzer& a = Make();
  for (const char* ip : {"198.51.100.7", "198.51.100.8", "198.51.100.9"}) {
    a.ProcessLine(Line(ip), "p");
  }
  const std::optional<config::BanEvent> event = a.BanEvents.TryReceive();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->IP, "198.51.100.0/24");
  a.RestoreStrikes(*event);
  const Decision d = a.ProcessLine(Line("198.51.100.200"), "p");
  EXPECT_EQ(d.verdict, Verdict::kBan);
  EXPECT_EQ(d.count, 3);
  EXPECT_THAT(Drain(), ElementsAre("198.51.100.0/24"));
}

// A network that holds a whitelisted address, one of the cache database (it arrives in the
// same list) or a trusted one is never counted whole: each address keeps its own record.
TEST_F(NetworkAnalyzerTest, NetworkHoldingAProtectedAddressIsNeverBannedWhole) {
  jail_.IPv4Prefix = 24;
  jail_.IPv6Prefix = 64;
  jail_.TrustedNetworks = {"2001:db8:5:5::80/124"};
  Analyzer& a = Make({"198.51.100.1", " 203.0.113.9 ", "192.0.2.0/28"});
  struct Case {
    std::string ip;
    bool held_back;
    std::string key;
  } cases[] = {
      {"198.51.100.7", true, "198.51.100.7"},        // the /24 holds a whitelisted address
      {"203.0.113.20", true, "203.0.113.20"},        // trimmed whitelist entries count too
      {"192.0.2.200", true, "192.0.2.200"},          // so do network-shaped whitelist entries
      {"2001:db8:5:5::1", true, "2001:db8:5:5::1"},  // the /64 holds a trusted /124
      {"2001:db8:5:6::1", false, "2001:db8:5:6::/64"},
      {"198.51.101.7", false, "198.51.101.0/24"},
  };
  for (const Case& c : cases) {
    const std::string line = Line(c.ip);  // the decision's texts point into it
    const Decision d = a.Classify(line);
    EXPECT_EQ(d.verdict, Verdict::kCounts) << c.ip;
    EXPECT_EQ(d.network_held_back, c.held_back) << c.ip;
    EXPECT_EQ(d.key(), c.key) << c.ip;
  }
  for (int i = 0; i < 3; ++i) a.ProcessLine(Line(fmt::format("198.51.100.{}", 7 + i)), "p");
  EXPECT_EQ(RecordCount(), 3u);
  EXPECT_EQ(a.BanEvents.size(), 0u);
  for (int i = 0; i < 3; ++i) a.ProcessLine(Line("198.51.100.7"), "p");
  EXPECT_THAT(Drain(), ElementsAre("198.51.100.7"));
}

// A prefix so short that the network would hold loopback or private addresses: the
// machine's own and its LAN's addresses are never banned by accident either.
TEST_F(NetworkAnalyzerTest, ShortPrefixesNeverSweepInLocalNetworks) {
  jail_.IPv4Prefix = 4;
  jail_.IPv6Prefix = 5;
  Analyzer& a = Make();
  struct Case {
    std::string ip;
    std::string key;
  } cases[] = {
      {"9.1.2.3", "9.1.2.3"},      // 0.0.0.0/4 holds 10.0.0.0/8
      {"120.1.2.3", "120.1.2.3"},  // 112.0.0.0/4 holds 127.0.0.0/8
      {"45.1.2.3", "32.0.0.0/4"},  // 32.0.0.0/4 holds none
      {"f800::1", "f800::1"},      // f800::/5 holds fc00::/7 and fe80::/10
      {"2001:db8::1", "2000::/5"},
  };
  for (const Case& c : cases) {
    const std::string line = Line(c.ip);  // the decision's texts point into it
    const Decision d = a.Classify(line);
    EXPECT_EQ(d.verdict, Verdict::kCounts) << c.ip;
    EXPECT_EQ(d.key(), c.key) << c.ip;
  }
}

TEST_F(NetworkAnalyzerTest, BannedNetworkDropsItsOtherAddresses) {
  jail_.IPv6Prefix = 64;
  Analyzer& a = Make({}, /*debug=*/true);
  // The hook sees the captured address; the manager answers for its network.
  a.IsBanned = [](std::string_view ip) {
    char buf[kNetworkTextSize];
    return PrefixNetworkText(ip, 0, 64, buf) == "2001:db8:1:2::/64";
  };
  EXPECT_EQ(a.ProcessLine(Line("2001:db8:1:2::99"), "p").verdict, Verdict::kBanned);
  EXPECT_THAT(LogLines(), ElementsAre("[DEBUG] [sshd] Dropping repeated hit from already banned "
                                      "IP 2001:db8:1:2::99"));
}

TEST_F(NetworkAnalyzerTest, WithoutTheKeysNothingIsParsed) {
  Analyzer& a = Make({"203.0.113.0/24"});
  const std::string line = Line("203.0.113.7");  // the decision's texts point into it
  const Decision d = a.Classify(line);
  EXPECT_EQ(d.verdict, Verdict::kCounts);  // a network in the whitelist still protects nothing
  EXPECT_EQ(d.key(), "203.0.113.7");
  EXPECT_TRUE(d.network().empty());
  EXPECT_FALSE(d.network_held_back);
}

}  // namespace
}  // namespace tavrind::analyzer

namespace tavrind::analyzer {
namespace {

// A ban from elsewhere passes the same address screens as a strike, and a network only in
// the form this jail bans itself.
TEST_F(AnalyzerTest, ScreenBanJudgesAsAStrikeWould) {
  jail_.TrustedNetworks = {"198.51.100.0/24"};
  jail_.IPv6Prefix = 64;
  Analyzer& a = Make({"203.0.113.7"});
  const struct {
    std::string key;
    Verdict want;
  } cases[] = {
      {"203.0.113.8", Verdict::kCounts},
      {"203.0.113.7", Verdict::kWhitelisted},
      {"198.51.100.9", Verdict::kTrusted},
      {"10.0.0.1", Verdict::kLocal},
      {"::1", Verdict::kLocal},
      {"fe80::1", Verdict::kLocal},
      {"2001:db8:1:2::/64", Verdict::kCounts},
      {"2001:db8:1:2::/48", Verdict::kNoAddress},   // not the jail's prefix
      {"2001:db8:1:2::5/64", Verdict::kNoAddress},  // host bits set
      {"203.0.113.0/24", Verdict::kNoAddress},      // IPv4 counts per address here
      {"fd00::/64", Verdict::kTrusted},             // holds private addresses
      {" 203.0.113.8", Verdict::kNoAddress},
      {"203.0.113.8; reboot", Verdict::kNoAddress},
      {"", Verdict::kNoAddress},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(a.ScreenBan(c.key)), static_cast<int>(c.want)) << c.key;
  }
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace tavrind::analyzer
