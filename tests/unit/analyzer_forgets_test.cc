// Success lines (rules with forgets: true) and the hooks of shared strikes: a success
// removes the strikes of the key its address counts for, passes the same screens, never
// counts and never bans; strikes below the threshold are shared, a local ban and a success
// reset the shared count; a ban of the fleet's count takes the jail's road.
#include <string>
#include <vector>

#include "analyzer_support.h"

namespace tavrind::analyzer {
namespace {

constexpr char kSuccessRule[] = R"(Accepted password for \S+ from (?P<ip>\S+) port)";

std::string Success(const std::string& ip) {
  return "sshd[1]: Accepted password for root from " + ip + " port 22 ssh2";
}

class ForgetsTest : public AnalyzerTest {
 protected:
  void SetUp() override {
    AnalyzerTest::SetUp();
    jail_.Rules = {{kSshRule, 0}, {kSuccessRule, 0, true}};
  }
  // Records what the shared-strike hooks are told.
  void Share(Analyzer& a) {
    a.ShareStrike = [this](std::string_view key, int64_t threshold, std::string_view line,
                           std::string_view) {
      shared_.push_back("strike " + std::string(key) + " " + std::to_string(threshold) + " " +
                        std::string(line.substr(0, 6)));
    };
    a.ShareReset = [this](std::string_view key) { shared_.push_back("reset " + std::string(key)); };
  }
  std::vector<std::string> shared_;
};

TEST_F(ForgetsTest, SuccessRemovesTheStrikesAndNeverCounts) {
  Analyzer& a = Make();
  a.ProcessLine(Line("203.0.113.5"), "/l");
  a.ProcessLine(Line("203.0.113.5"), "/l");
  a.ProcessLine(Line("203.0.113.6"), "/l");
  const Decision d = a.ProcessLine(Success("203.0.113.5"), "/l");
  EXPECT_EQ(d.verdict, Verdict::kForgets);
  EXPECT_EQ(d.rule, 1);
  EXPECT_FALSE(Record("203.0.113.5"));
  EXPECT_EQ(Record("203.0.113.6")->Count, 1);  // other addresses keep theirs
  // Successes neither count nor ban, however many.
  for (int i = 0; i < 5; ++i) a.ProcessLine(Success("203.0.113.5"), "/l");
  EXPECT_FALSE(Record("203.0.113.5"));
  EXPECT_EQ(a.BanEvents.size(), 0u);
  EXPECT_EQ(a.Counters.Strikes.load(), 3u);
  // After the success the count starts again: two more are no ban at three.
  EXPECT_EQ(a.ProcessLine(Line("203.0.113.5"), "/l").count, 1);
  EXPECT_EQ(a.Classify(Success("203.0.113.5")).verdict, Verdict::kForgets);
  EXPECT_EQ(Record("203.0.113.5")->Count, 1);  // Classify changes nothing
}

TEST_F(ForgetsTest, ScreensApplyAndABanInForceStays) {
  bool banned = false;
  Analyzer& a = Make({"198.51.100.7"});
  a.IsBanned = [&](std::string_view ip) { return banned && ip == "203.0.113.5"; };
  EXPECT_EQ(a.ProcessLine(Success("198.51.100.7"), "/l").verdict, Verdict::kWhitelisted);
  EXPECT_EQ(a.ProcessLine(Success("10.0.0.1"), "/l").verdict, Verdict::kLocal);
  EXPECT_EQ(a.ProcessLine(Success("web1"), "/l").verdict, Verdict::kNotAnAddress);
  a.ProcessLine(Line("203.0.113.5"), "/l");
  banned = true;
  EXPECT_EQ(a.ProcessLine(Success("203.0.113.5"), "/l").verdict, Verdict::kBanned);
  EXPECT_EQ(Record("203.0.113.5")->Count, 1);
}

TEST_F(ForgetsTest, ByPrefixTheNetworksStrikesGo) {
  jail_.IPv4Prefix = 24;
  Analyzer& a = Make();
  a.ProcessLine(Line("203.0.113.5"), "/l");
  a.ProcessLine(Line("203.0.113.6"), "/l");
  ASSERT_EQ(Record("203.0.113.0/24")->Count, 2);
  EXPECT_EQ(a.ProcessLine(Success("203.0.113.9"), "/l").verdict, Verdict::kForgets);
  EXPECT_FALSE(Record("203.0.113.0/24"));
}

TEST_F(ForgetsTest, SharedStrikesBelowTheThresholdAndResets) {
  jail_.Rules = {{kSshRule, 0}, {kSuccessRule, 0, true}, {R"(Bad key from (?P<ip>\S+))", 2}};
  Analyzer& a = Make();
  Share(a);
  a.ProcessLine(Line("203.0.113.5"), "/l");
  a.ProcessLine("Bad key from 203.0.113.6", "/l");
  a.ProcessLine(Success("203.0.113.5"), "/l");
  a.ProcessLine(Line("203.0.113.7"), "/l");
  a.ProcessLine(Line("203.0.113.7"), "/l");
  a.ProcessLine(Line("203.0.113.7"), "/l");  // the local threshold: a local ban
  EXPECT_EQ(shared_, (std::vector<std::string>{
                         "strike 203.0.113.5 3 sshd[1",
                         "strike 203.0.113.6 2 Bad ke",
                         "reset 203.0.113.5",
                         "strike 203.0.113.7 3 sshd[1",
                         "strike 203.0.113.7 3 sshd[1",
                         "reset 203.0.113.7",
                     }));
  // Without the hooks (no fleet_strikes) the same lines decide the same.
  shared_.clear();
  Analyzer& plain = Make();
  for (int i = 0; i < 3; ++i) plain.ProcessLine(Line("203.0.113.7"), "/l");
  EXPECT_EQ(plain.BanEvents.size(), 1u);
  EXPECT_TRUE(shared_.empty());
}

TEST_F(ForgetsTest, BanOfTheFleetsCountTakesTheJailsRoad) {
  bool banned = false;
  Analyzer& a = Make();
  a.IsBanned = [&](std::string_view) { return banned; };
  a.ProcessLine(Line("203.0.113.5"), "/l");
  const config::BanEvent event{"203.0.113.5", "sshd", Line("203.0.113.5"), "/l"};
  EXPECT_TRUE(a.BanFromSharedCount(event, 5, 5));
  EXPECT_FALSE(Record("203.0.113.5"));
  ASSERT_EQ(a.BanEvents.size(), 1u);
  EXPECT_EQ(*a.BanEvents.TryReceive(), event);
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "NOTICE  [sshd] Ban 203.0.113.5 (5 strikes across the fleet)");
  // Banned meanwhile: nothing more.
  banned = true;
  EXPECT_FALSE(a.BanFromSharedCount(event, 5, 5));
  EXPECT_EQ(a.BanEvents.size(), 0u);
}

}  // namespace
}  // namespace tavrind::analyzer
