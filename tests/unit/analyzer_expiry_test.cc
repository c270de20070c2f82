#include <gtest/gtest.h>

#include <string>

#include "analyzer/analyzer.h"
#include "analyzer_support.h"

namespace tavrind::analyzer {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(CleanupPeriodTest, HalfTheFindTimeAtLeastThirtySeconds) {
  struct Case {
    nanoseconds find_time, period;
  } cases[] = {
      {minutes(10), minutes(5)},
      {minutes(1), seconds(30)},
      {seconds(59), seconds(30)},
      {seconds(61), milliseconds(30500)},
      {seconds(61) + nanoseconds(1), milliseconds(30500)},  // truncated to whole nanoseconds
      {nanoseconds(0), seconds(30)},
      {nanoseconds(-1), seconds(30)},
      {-minutes(10), seconds(30)},
      {nanoseconds::max(), nanoseconds(nanoseconds::max().count() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.find_time.count());
    EXPECT_EQ(Analyzer::CleanupPeriod(c.find_time), c.period);
  }
}

class ExpiryTest : public AnalyzerTest {
 protected:
  // One strike for `ip` at the current fake time.
  void Strike(const std::string& ip) { analyzer_->ProcessLine(Line(ip), "p"); }
};

TEST_F(ExpiryTest, RemovesExactlyTheRecordsOlderThanTheCutoff) {
  jail_.Rules = {{kSshRule, 100}};
  Make();
  Strike("203.0.113.1");  // will be FindTime + 1ns old
  clock_.Advance(nanoseconds(1));
  Strike("203.0.113.2");  // will be exactly FindTime old
  clock_.Advance(minutes(1));
  Strike("203.0.113.3");
  clock_.Advance(minutes(9));
  analyzer_->ExpireOnce();
  EXPECT_FALSE(Record("203.0.113.1"));
  EXPECT_TRUE(Record("203.0.113.2"));
  EXPECT_TRUE(Record("203.0.113.3"));

  // The next strike of a removed address starts at 1, as the window rule would have.
  Strike("203.0.113.1");
  EXPECT_EQ(Record("203.0.113.1")->Count, 1);
  EXPECT_TRUE(LogLines().empty());  // a pass writes nothing
}

TEST_F(ExpiryTest, ZeroAndNegativeFindTimes) {
  jail_.Rules = {{kSshRule, 100}};
  jail_.FindTime = nanoseconds(0);
  Make();
  Strike("203.0.113.1");
  clock_.Advance(nanoseconds(1));
  Strike("203.0.113.2");
  analyzer_->ExpireOnce();
  EXPECT_FALSE(Record("203.0.113.1"));
  EXPECT_TRUE(Record("203.0.113.2"));  // struck at the very moment of the pass

  jail_.FindTime = -seconds(1);
  Make();
  Strike("203.0.113.1");
  analyzer_->ExpireOnce();  // the cutoff lies in the future
  EXPECT_EQ(RecordCount(), 0u);
}

TEST_F(ExpiryTest, WalkSurvivesRemovingManyEntries) {
  jail_.Rules = {{kSshRule, 100}};
  Make();
  // 2000 distinct addresses; the last byte is odd exactly for odd i.
  const auto address = [](int i) {
    return "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) Strike(address(i));
  }
  clock_.Advance(minutes(6));
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 1) Strike(address(i));
  }
  clock_.Advance(minutes(5));
  analyzer_->ExpireOnce();
  EXPECT_EQ(RecordCount(), 1000u);
  base::WriteLock lock(analyzer_->mu);
  analyzer_->Records.ForEach([](const std::string& ip, const IPRecord&) {
    EXPECT_EQ(std::stoi(ip.substr(ip.rfind('.') + 1)) % 2, 1) << ip;
  });
}

TEST_F(ExpiryTest, AStrikeKeepsARecordThatWasStruckFirst) {
  // Records are walked in the order of their latest strike, not of their first one.
  jail_.Rules = {{kSshRule, 100}};
  Make();
  Strike("203.0.113.1");
  Strike("203.0.113.2");
  clock_.Advance(minutes(6));
  Strike("203.0.113.1");
  clock_.Advance(minutes(5));
  EXPECT_EQ(analyzer_->ExpireOnce(), 1u);
  EXPECT_TRUE(Record("203.0.113.1"));
  EXPECT_FALSE(Record("203.0.113.2"));
}

TEST_F(ExpiryTest, APassRemovesInSlicesAndStopsAtTheFirstRecentRecord) {
  jail_.Rules = {{kSshRule, 100}};
  Make();
  const size_t old_count = 2 * kExpirySlice + 5;
  for (size_t i = 0; i < old_count; ++i) {
    Strike("45." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255));
  }
  clock_.Advance(minutes(6));
  for (int i = 0; i < 10; ++i) Strike("185.0.0." + std::to_string(i));
  clock_.Advance(minutes(5));
  EXPECT_EQ(analyzer_->ExpireOnce(), old_count);
  EXPECT_EQ(RecordCount(), 10u);
  EXPECT_EQ(analyzer_->ExpireOnce(), 0u);
}

class StrikeCapTest : public AnalyzerTest {
 protected:
  void Strike(const std::string& ip) { analyzer_->ProcessLine(Line(ip), "p"); }
  void SetCapacity(size_t n) {
    base::WriteLock lock(analyzer_->mu);
    analyzer_->Records.SetCapacity(n);
  }
};

TEST_F(StrikeCapTest, TheLeastRecentlyStruckIsForgottenFirst) {
  jail_.Rules = {{kSshRule, 3}};
  Make();
  SetCapacity(3);
  Strike("203.0.113.1");
  clock_.Advance(seconds(1));
  Strike("203.0.113.2");
  clock_.Advance(seconds(1));
  Strike("203.0.113.3");
  clock_.Advance(seconds(1));
  Strike("203.0.113.1");  // now .2 is the least recently struck
  EXPECT_TRUE(LogLines().empty());
  Strike("203.0.113.4");
  EXPECT_FALSE(Record("203.0.113.2"));
  EXPECT_EQ(RecordCount(), 3u);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "⚠️ [sshd] 3 addresses have strikes, the most kept: the least "
                            "recently struck are forgotten first"}));
  Strike("203.0.113.5");  // forgets .3, without a second message
  EXPECT_FALSE(Record("203.0.113.3"));
  EXPECT_EQ(LogLines().size(), 1u);

  // A kept address still reaches its threshold; a forgotten one starts again at 1.
  EXPECT_EQ(analyzer_->ProcessLine(Line("203.0.113.1"), "p").verdict, Verdict::kBan);
  Strike("203.0.113.2");
  EXPECT_EQ(Record("203.0.113.2")->Count, 1);
  EXPECT_EQ(RecordCount(), 3u);
}

TEST_F(ExpiryTest, CleanupThreadStartsOnceAndStopsPromptly) {
  Make();
  analyzer_->StartCleanup();
  analyzer_->StartCleanup();  // a second call leaves the running thread alone
  // The thread waits on a condition variable for its first tick, five minutes away; stopping
  // wakes it at once (a sleeping thread would hold this test for minutes).
  const auto start = std::chrono::steady_clock::now();
  analyzer_->StopCleanup();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
  analyzer_->StartCleanup();  // and the destructor stops it again
}

}  // namespace
}  // namespace tavrind::analyzer
