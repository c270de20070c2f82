// The ban manager in a jail that counts by prefix: the commands receive the network's
// CIDR text, and IsBanned answers for every address inside a banned network.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jail/jail.h"
#include "support/test_support.h"

namespace tavrind::jail {
namespace {

using std::chrono::hours;

class NetworkBanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jail_.Name = "sshd";
    jail_.Enabled = true;
    jail_.BanTime = hours(1);
    jail_.IPv4Prefix = 24;
    jail_.IPv6Prefix = 64;
    jail_.Actions = {{"record", "ban {{.IP}}", "unban {{.IP}}"}};
  }
  std::unique_ptr<Manager> Make() {
    return NewManager(jail_, recorder_, clock_, base::TimerQueue::Driver::kCaller);
  }
  static config::BanEvent Event(const std::string& ip) {
    return {ip, "sshd", "Failed password for root from 2001:db8:1:2::7", "/var/log/auth.log"};
  }
  // The commands run so far, as rendered.
  std::vector<std::string> Commands() {
    for (const executor::RecordingRunner::Call& call : recorder_.Take()) {
      for (const executor::RenderedCommand& c : call.commands) commands_.push_back(*c.command);
    }
    return commands_;
  }

  testing::CapturedLog log_;
  base::FakeClock clock_;
  executor::RecordingRunner recorder_;
  config::Jail jail_;
  std::vector<std::string> commands_;
};

TEST_F(NetworkBanTest, AddressesInsideABannedNetworkAreBanned) {
  auto m = Make();
  m->BanIP(Event("2001:db8:1:2::/64"));
  m->BanIP(Event("198.51.100.0/24"));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"ban '2001:db8:1:2::/64'", "ban '198.51.100.0/24'"}));
  struct Case {
    std::string ip;
    bool banned;
  } cases[] = {
      {"2001:db8:1:2::/64", true},  // the ban's own text
      {"2001:db8:1:2::7", true},
      {"2001:DB8:1:2:FFFF:FFFF:FFFF:FFFF", true},
      {"2001:db8:1:3::7", false},
      {"198.51.100.0", true},
      {"198.51.100.255", true},
      {"::ffff:198.51.100.9", true},  // mapped: judged as IPv4
      {"198.51.101.1", false},
      {"198.51.100.7.example", false},  // not an address: exact text only
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(m->IsBanned(c.ip), c.banned) << c.ip;

  // A second event for the network is ignored like any repeated ban.
  m->BanIP(Event("2001:db8:1:2::/64"));
  EXPECT_EQ(Commands().size(), 2u);
}

TEST_F(NetworkBanTest, UnbanLiftsTheWholeNetwork) {
  auto m = Make();
  m->BanIP(Event("2001:db8:1:2::/64"));
  clock_.Advance(hours(1));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"ban '2001:db8:1:2::/64'", "unban '2001:db8:1:2::/64'"}));
  EXPECT_FALSE(m->IsBanned("2001:db8:1:2::7"));
}

TEST_F(NetworkBanTest, WithoutPrefixesTextsAreCompared) {
  jail_.IPv4Prefix = 0;
  jail_.IPv6Prefix = 0;
  auto m = Make();
  m->BanIP(Event("198.51.100.0/24"));  // a captured text that happens to look like a network
  EXPECT_TRUE(m->IsBanned("198.51.100.0/24"));
  EXPECT_FALSE(m->IsBanned("198.51.100.7"));
}

}  // namespace
}  // namespace tavrind::jail
