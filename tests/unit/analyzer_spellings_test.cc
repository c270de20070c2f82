// Address spellings: a capture is read as every address a common parser makes of it before
// any screen, and is banned only under the canonical text of its one reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer_support.h"

namespace tavrind::analyzer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SpellingsTest : public AnalyzerTest {
 protected:
  // A jail that bans at the first strike, with a whitelisted IPv4 and IPv6 address and a
  // trusted /24; `\S+` captures whatever the line holds there.
  Analyzer& MakeScreens(bool debug = false) {
    jail_.MaxRetries = 1;
    jail_.Rules = {{kSshRule, 1}};
    general_trusted_ = {"192.0.2.0/24"};
    return Make({"198.51.100.10", "2001:db8::10"}, debug);
  }

  // The addresses banned by five lines of the spelling.
  std::vector<std::string> BansOf(Analyzer& a, const std::string& spelling) {
    std::vector<std::string> bans;
    for (int i = 0; i < 5; ++i) {
      a.ProcessLine(Line(spelling), "/var/log/auth.log");
      while (auto e = a.BanEvents.TryReceive()) bans.push_back(e->IP);
    }
    return bans;
  }
};

// What the firewall (nft, through the C library's inet_aton and inet_pton) or another
// common parser reads in these texts is loopback, private, whitelisted or trusted: none
// may ever lead to a ban, however often it is seen.
TEST_F(SpellingsTest, NoSpellingOfAScreenedAddressIsBanned) {
  Analyzer& a = MakeScreens();
  for (const char* spelling : {
           "127.0.0.01",        // leading zero
           "2130706433",        // a bare 32-bit number
           "0x7f.1",            // hexadecimal, short form
           "0x7f000001",        // hexadecimal number
           "017700000001",      // octal number
           "127.1",             // short form
           "0177.0.0.1",        // octal part
           "10.0.0.001",        // private, read as decimal or as octal
           "10.0.0.08",         // private: decimal only (8 is no octal digit)
           "198.51.100.012",    // octal 012 is the whitelisted .10; decimal is .12
           "198.051.100.010",   // decimal: the whitelisted address
           "192.0.2.010",       // inside the trusted /24 by either reading
           "0300.0.2.1",        // octal 0300 = 192: trusted
           "2001:DB8::10",      // upper case
           "2001:db8:0:0::10",  // not compressed
           "2001:0db8:0000:0000:0000:0000:0000:0010",
           "::ffff:127.0.0.1",       // IPv4-mapped
           "::FFFF:7F00:1",          // IPv4-mapped in groups
           "::ffff:198.51.100.10",   // mapped whitelisted address
           "::ffff:198.51.100.012",  // mapped, octal reading whitelisted
           "::ffff:192.0.2.77",      // mapped trusted address
           "fe80::1%eth0",           // link-local with a zone
           "localhost",              // a name nft would resolve to loopback
           "ip6-localhost",
           "evil.example.com",  // a name: never handed to a firewall
           "[::1]",
           "127.0.0.1:22",
       }) {
    EXPECT_THAT(BansOf(a, spelling), IsEmpty()) << spelling;
  }
}

// A genuine address in any spelling is banned under its canonical text: dotted decimal,
// RFC 5952 IPv6, and the IPv4 form of an IPv4-mapped address.
TEST_F(SpellingsTest, AnAttackerIsBannedUnderTheCanonicalText) {
  Analyzer& a = MakeScreens();
  struct Case {
    std::string spelling;
    std::string banned;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"::FFFF:c633:6408", "198.51.100.8"},
      {"2001:DB8:1::5", "2001:db8:1::5"},
      {"2001:db8:0:0:0:0:1:6", "2001:db8::1:6"},
      {"2001:0db8:0001:0000:0000:0000:0000:0007", "2001:db8:1::7"},
      {"0xcb.0.113.9", "203.0.113.9"},
      {"203.0.113.09", "203.0.113.9"},  // decimal is the only reading
      {"3405803786", "203.0.113.10"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(BansOf(a, c.spelling),
                ElementsAre(c.banned, c.banned, c.banned, c.banned, c.banned))
        << c.spelling;
  }
}

// What each capture is decided to be, with the debug messages: a text that reads as no
// address, or as two that no screen holds back, is dropped with a message that prints the
// capture escaped as file names are; everything after the reading uses the canonical text.
TEST_F(SpellingsTest, VerdictsAndDebugMessagesOfEachKindOfCapture) {
  Analyzer& a = MakeScreens(/*debug=*/true);
  std::vector<std::string> asked;
  a.IsBanned = [&](std::string_view ip) {
    asked.emplace_back(ip);
    return ip == "203.0.113.5";
  };
  struct Case {
    std::string capture;
    Verdict verdict;
    std::string address;  // Decision::address()
    std::string message;  // the debug message, if any
  } cases[] = {
      {"localhost", Verdict::kNotAnAddress, "",
       "[DEBUG] [sshd] Dropping hit from 'localhost': not an IP address"},
      {"evil\x1b[2Jhost", Verdict::kNotAnAddress, "",
       "[DEBUG] [sshd] Dropping hit from 'evil\\x1b[2Jhost': not an IP address"},
      {"bad\xFF\x7Fhost", Verdict::kNotAnAddress, "",
       "[DEBUG] [sshd] Dropping hit from 'bad\\xff\\x7fhost': not an IP address"},
      {"203.0.113.010", Verdict::kAmbiguous, "",
       "[DEBUG] [sshd] Dropping hit from '203.0.113.010': an ambiguous address, read as "
       "203.0.113.8 or 203.0.113.10"},
      {"198.51.100.012", Verdict::kWhitelisted, "", ""},  // one reading is whitelisted
      {"2001:DB8::10", Verdict::kWhitelisted, "2001:db8::10", ""},
      {"::ffff:203.0.113.5", Verdict::kBanned, "203.0.113.5",
       "[DEBUG] [sshd] Dropping repeated hit from already banned IP 203.0.113.5"},
      {"0x7f.1", Verdict::kLocal, "127.0.0.1", ""},
      {"192.0.2.010", Verdict::kTrusted, "", ""},
      {"2001:DB8:1::5", Verdict::kBan, "2001:db8:1::5",
       "[DEBUG] [sshd] Strike recorded for 2001:db8:1::5. Count: 1/1. Line: " +
           Line("2001:DB8:1::5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    const size_t logged = LogLines().size();
    const std::string line = Line(c.capture);  // the decision's texts point into it
    const Decision d = a.ProcessLine(line, "p");
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.ip, c.capture);
    EXPECT_EQ(d.address(), c.address);
    const std::vector<std::string> lines = LogLines();
    if (c.message.empty()) {
      EXPECT_EQ(lines.size(), logged);
    } else {
      ASSERT_GT(lines.size(), logged);
      EXPECT_EQ(lines[logged], c.message);
    }
  }
  // The hook is asked with the canonical text, and only for a capture of one reading.
  EXPECT_THAT(asked, ElementsAre("2001:db8::10", "203.0.113.5", "127.0.0.1", "2001:db8:1::5"));
  while (a.BanEvents.TryReceive()) {
  }
  // A decision copied away from its line keeps its canonical text.
  Decision copy;
  {
    const std::string line = Line("::FFFF:CB00:7107");
    copy = a.Classify(line);
  }
  EXPECT_EQ(copy.address(), "203.0.113.7");
}

// Whitelist entries are read as captures are: any spelling protects the address it names,
// and an ambiguous entry every address it may mean.
TEST_F(SpellingsTest, WhitelistEntriesInAnySpelling) {
  jail_.MaxRetries = 1;
  jail_.Rules = {{kSshRule, 1}};
  Analyzer& a = Make({"2001:DB8::20", "::ffff:198.51.100.20", "198.51.100.021", " 203.0.113.1 ",
                      "not an address", "203.0.113.0/24"});
  for (const char* ip : {"2001:db8::20", "2001:db8:0::20", "198.51.100.20", "198.51.100.17",
                         "198.51.100.21", "203.0.113.1"}) {
    EXPECT_EQ(a.ProcessLine(Line(ip), "p").verdict, Verdict::kWhitelisted) << ip;
  }
  EXPECT_EQ(a.ProcessLine(Line("203.0.113.2"), "p").verdict, Verdict::kBan);
}

// A ban from another server is read and screened as a capture is, and banned under the
// canonical text of its address or network.
TEST_F(SpellingsTest, ScreenBanReadsTheKeyAsACapture) {
  jail_.TrustedNetworks = {"192.0.2.0/24"};
  jail_.IPv4Prefix = 24;
  jail_.IPv6Prefix = 64;
  Analyzer& a = Make({"198.51.100.10", "2001:db8::10"});
  const struct {
    std::string key;
    Verdict want;
    std::string canonical;
  } cases[] = {
      {"2001:DB8::10", Verdict::kWhitelisted, ""},
      {"2001:db8:0:0::10", Verdict::kWhitelisted, ""},
      {"::ffff:198.51.100.10", Verdict::kWhitelisted, ""},
      {"198.51.100.012", Verdict::kWhitelisted, ""},
      {"127.0.0.01", Verdict::kLocal, ""},
      {"2130706433", Verdict::kLocal, ""},
      {"192.0.2.010", Verdict::kTrusted, ""},
      {"203.0.113.010", Verdict::kAmbiguous, ""},
      {"localhost", Verdict::kNoAddress, ""},
      {"2001:DB8:1::11", Verdict::kCounts, "2001:db8:1::11"},
      {"::ffff:203.0.113.7", Verdict::kCounts, "203.0.113.7"},
      {"2001:DB8:1:2::/64", Verdict::kCounts, "2001:db8:1:2::/64"},
      {"::ffff:203.0.113.0/120", Verdict::kCounts, "203.0.113.0/24"},
      {"::ffff:198.51.100.0/120", Verdict::kTrusted, ""},  // holds a whitelisted address
  };
  for (const auto& c : cases) {
    std::string canonical;
    EXPECT_EQ(a.ScreenBan(c.key, &canonical), c.want) << c.key;
    EXPECT_EQ(canonical, c.canonical) << c.key;
  }
}

}  // namespace
}  // namespace tavrind::analyzer
