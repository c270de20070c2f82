#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "analyzer/analyzer.h"
#include "analyzer_support.h"

namespace tavrind::analyzer {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(AnalyzerTest, ConstructionState) {
  jail_.Rules = {{kSshRule, 3}, {R"(Invalid user \S+ from (?<ip>\S+))", 7}};
  Analyzer& a = Make({"203.0.113.7", "203.0.113.7", "198.51.100.1"});
  ASSERT_EQ(a.Rules.size(), 2u);
  EXPECT_TRUE(a.Rules[1].Re.ok());
  EXPECT_EQ(a.Rules[1].MaxRetries, 7);
  EXPECT_EQ(&a.Config, &jail_);
  EXPECT_FALSE(a.Debug);
  EXPECT_FALSE(a.IsBanned("203.0.113.5"));
  EXPECT_EQ(a.BanEvents.capacity(), 10u);
  base::ReadLock lock(a.mu);
  EXPECT_EQ(a.Whitelist.size(), 2u);
}

TEST_F(AnalyzerTest, ThirdStrikeBansWithDebugMessages) {
  Analyzer& a = Make({}, /*debug=*/true);
  a.ProcessLine(Line("203.0.113.5") + " #1", "/var/log/auth.log");
  clock_.Advance(minutes(1));
  a.ProcessLine(Line("203.0.113.5") + " #2", "/var/log/auth.log");
  EXPECT_EQ(Record("203.0.113.5")->Count, 2);
  clock_.Advance(minutes(1));
  a.ProcessLine(Line("203.0.113.5") + " #3", "/var/log/secure");

  EXPECT_EQ(Record("203.0.113.5"), std::nullopt);
  ASSERT_EQ(a.BanEvents.size(), 1u);
  EXPECT_EQ(
      *a.BanEvents.TryReceive(),
      (config::BanEvent{"203.0.113.5", "sshd", Line("203.0.113.5") + " #3", "/var/log/secure"}));
  const std::string prefix = "[DEBUG] [sshd] Strike recorded for 203.0.113.5. Count: ";
  EXPECT_THAT(LogLines(),
              ElementsAre(prefix + "1/3. Line: " + Line("203.0.113.5") + " #1",
                          prefix + "2/3. Line: " + Line("203.0.113.5") + " #2",
                          prefix + "3/3. Line: " + Line("203.0.113.5") + " #3",
                          "[DEBUG] [sshd] BAN TRIGGERED for 203.0.113.5 (Hit max retries 3/3)."));

  // After the ban the address has no record: the next hit starts again at 1.
  a.ProcessLine(Line("203.0.113.5"), "/var/log/auth.log");
  EXPECT_EQ(Record("203.0.113.5")->Count, 1);
}

TEST_F(AnalyzerTest, WithoutDebugOnlyTheBanNoticeIsWritten) {
  jail_.IgnoreStrings = {"CRON"};
  Analyzer& a = Make();
  a.IsBanned = [](std::string_view ip) { return ip == "198.51.100.9"; };
  a.ProcessLine("CRON " + Line("203.0.113.5"), "p");
  a.ProcessLine(Line("198.51.100.9"), "p");
  a.ProcessLine(Line("127.0.0.1"), "p");
  for (int i = 0; i < 3; ++i) a.ProcessLine(Line("203.0.113.5"), "p");
  EXPECT_THAT(LogLines(), ElementsAre("NOTICE  [sshd] Ban 203.0.113.5"));
}

TEST_F(AnalyzerTest, IgnoreStrings) {
  jail_.IgnoreStrings = {"publickey", "root", "CRON"};
  Analyzer& a = Make({}, /*debug=*/true);
  // Both "root" and "CRON" occur; the first in configured order is named.
  a.ProcessLine("CRON " + Line("203.0.113.5"), "p");
  // Case-sensitive: "Root" is no ignore string.
  a.ProcessLine("sshd[1]: Failed password for Root from 203.0.113.6 port 22", "p");
  EXPECT_THAT(LogLines(),
              ElementsAre("[DEBUG] [sshd] Ignored log line containing 'root'",
                          "[DEBUG] [sshd] Strike recorded for 203.0.113.6. Count: 1/3. Line: "
                          "sshd[1]: Failed password for Root from 203.0.113.6 port 22"));
  EXPECT_EQ(RecordCount(), 1u);
}

TEST_F(AnalyzerTest, EmptyIgnoreStringDropsEveryLine) {
  jail_.IgnoreStrings = {""};
  Analyzer& a = Make();
  for (int i = 0; i < 5; ++i) a.ProcessLine(Line("203.0.113.5"), "p");
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(AnalyzerTest, FirstMatchingRuleDecidesWithItsOwnThreshold) {
  jail_.MaxRetries = 5;
  jail_.Rules = {{R"(Failed password for root from (?P<ip>\S+))", 1},
                 {R"(Failed password for \S+ from (?P<ip>\S+))", 0},
                 {R"(Failed password for \S+ from (?P<ip>\S+))", 2}};
  Analyzer& a = Make({}, /*debug=*/true);
  a.ProcessLine("Failed password for root from 203.0.113.5 port 22", "p");
  a.ProcessLine("Failed password for admin from 203.0.113.6 port 22", "p");
  a.ProcessLine("Failed password for admin from 203.0.113.6 port 22", "p");
  EXPECT_THAT(
      LogLines(),
      ElementsAre("[DEBUG] [sshd] Strike recorded for 203.0.113.5. Count: 1/1. Line: Failed "
                  "password for root from 203.0.113.5 port 22",
                  "[DEBUG] [sshd] BAN TRIGGERED for 203.0.113.5 (Hit max retries 1/1).",
                  // Rule 2 has no threshold of its own: the jail's 5 applies, not rule 3's 2.
                  "[DEBUG] [sshd] Strike recorded for 203.0.113.6. Count: 1/5. Line: Failed "
                  "password for admin from 203.0.113.6 port 22",
                  "[DEBUG] [sshd] Strike recorded for 203.0.113.6. Count: 2/5. Line: Failed "
                  "password for admin from 203.0.113.6 port 22"));
  // Counted per first-matching rule; the strike that bans is a strike too.
  ASSERT_EQ(a.Counters.RuleCount, 3u);
  EXPECT_EQ(a.Counters.RuleMatches[0].load(), 1u);
  EXPECT_EQ(a.Counters.RuleMatches[1].load(), 2u);
  EXPECT_EQ(a.Counters.RuleMatches[2].load(), 0u);
  EXPECT_EQ(a.Counters.Strikes.load(), 3u);
  EXPECT_EQ(a.Counters.Tracked.load(), 1u);
}

TEST_F(AnalyzerTest, EmptyCaptureDropsTheLine) {
  jail_.Rules = {{R"(from (?P<ip>\d*)x)", 1},  // may capture nothing
                 {R"(a=(?P<ip>\S+)|b=(?P<ip>\S+))", 1},
                 {R"(from (?P<ip>\S+))", 1}};
  Analyzer& a = Make({}, /*debug=*/true);
  // The first rule matches with an empty address; the third would have given one.
  a.ProcessLine("from x from 203.0.113.5", "p");
  // Through the second alternative the leftmost ip group takes no part.
  a.ProcessLine("b=203.0.113.6 from 203.0.113.6", "p");
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_EQ(a.BanEvents.size(), 0u);
  a.ProcessLine("a=203.0.113.7", "p");
  EXPECT_EQ(a.BanEvents.TryReceive()->IP, "203.0.113.7");
  // No rule matches: dropped without a word.
  a.ProcessLine("Accepted publickey for root", "p");
  EXPECT_EQ(LogLines().size(), 2u);
  // A rule that matched without an address still counts as its match, not as a strike.
  EXPECT_EQ(a.Counters.RuleMatches[0].load(), 1u);
  EXPECT_EQ(a.Counters.RuleMatches[1].load(), 2u);
  EXPECT_EQ(a.Counters.Strikes.load(), 1u);
}

TEST_F(AnalyzerTest, StrikeWindowEdges) {
  struct Case {
    const char* name;
    nanoseconds find_time;
    nanoseconds gap;
    int64_t expected_count;  // after two strikes `gap` apart
  } cases[] = {
      {"exactly FindTime counts", minutes(10), minutes(10), 2},
      {"a moment more restarts", minutes(10), minutes(10) + nanoseconds(1), 1},
      {"nine minutes of ten", minutes(10), minutes(9), 2},
      {"zero find time, same instant", nanoseconds(0), nanoseconds(0), 2},
      {"zero find time, a moment later", nanoseconds(0), nanoseconds(1), 1},
      {"negative find time, same instant", nanoseconds(-1), nanoseconds(0), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jail_.FindTime = c.find_time;
    jail_.Rules = {{kSshRule, 100}};
    Make();
    const auto first = clock_.Now();
    analyzer_->ProcessLine(Line("203.0.113.5"), "p");
    clock_.Advance(c.gap);
    analyzer_->ProcessLine(Line("203.0.113.5"), "p");
    const auto r = Record("203.0.113.5");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Count, c.expected_count);
    EXPECT_EQ(r->LastSeen, clock_.Now());
    EXPECT_EQ(r->FirstSeen, c.expected_count == 1 ? clock_.Now() : first);
  }
}

TEST_F(AnalyzerTest, StrikesEachWithinTheWindowAddUpWithoutLimit) {
  jail_.Rules = {{kSshRule, 5}};
  Analyzer& a = Make();
  for (int i = 0; i < 4; ++i) {
    a.ProcessLine(Line("203.0.113.5"), "p");
    clock_.Advance(minutes(9));  // 36 minutes in all, each gap within ten
  }
  EXPECT_EQ(Record("203.0.113.5")->Count, 4);
  a.ProcessLine(Line("203.0.113.5"), "p");
  EXPECT_EQ(a.BanEvents.size(), 1u);
}

TEST_F(AnalyzerTest, ThresholdOfOneOrLessBansAtOnce) {
  for (int64_t threshold : {1, 0, -1}) {
    SCOPED_TRACE(threshold);
    jail_.MaxRetries = threshold;
    jail_.Rules = {{kSshRule, threshold}};  // 0: the jail's value, the same here
    Analyzer& a = Make();
    a.ProcessLine(Line("203.0.113.5"), "p");
    EXPECT_EQ(a.BanEvents.size(), 1u);
    EXPECT_EQ(RecordCount(), 0u);
  }
}

// A ban whose commands all failed hands its strikes back: the next strike within FindTime
// of the hand-back reaches the threshold again (the threshold of the rule that matched the
// event's line), without a first strike of its own.
TEST_F(AnalyzerTest, RestoredStrikesMakeTheNextStrikeBanAgain) {
  const struct {
    const char* name;
    int64_t threshold;  // of the rule that matches the lines
    int meanwhile;      // strikes of the address between the ban event and the hand-back
    nanoseconds gap;    // from the hand-back to the next strike
    Verdict verdict;    // of the next strike
    int64_t count;      // its count
  } cases[] = {
      {"the next strike bans again", 3, 0, minutes(10), Verdict::kBan, 3},
      {"a moment past find_time the window is closed", 3, 0, minutes(10) + nanoseconds(1),
       Verdict::kStrike, 1},
      {"strikes counted meanwhile are not added twice", 3, 1, minutes(1), Verdict::kBan, 3},
      {"a rule's own threshold", 6, 0, minutes(1), Verdict::kBan, 6},
      {"a threshold of one needs nothing back", 1, 0, minutes(1), Verdict::kBan, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jail_.MaxRetries = 2;
    jail_.Rules = {{kSshRule, c.threshold}};
    Analyzer& a = Make();
    for (int64_t i = 0; i < c.threshold; ++i) a.ProcessLine(Line("203.0.113.5"), "p");
    const std::optional<config::BanEvent> event = a.BanEvents.TryReceive();
    ASSERT_TRUE(event);
    for (int i = 0; i < c.meanwhile; ++i) a.ProcessLine(Line("203.0.113.5"), "p");
    clock_.Advance(minutes(1));
    a.RestoreStrikes(*event);
    clock_.Advance(c.gap);
    const Decision d = a.ProcessLine(Line("203.0.113.5"), "p");
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(a.BanEvents.size(), c.verdict == Verdict::kBan ? 1u : 0u);
    // Restored strikes are not new strikes.
    EXPECT_EQ(a.Counters.Strikes.load(), static_cast<uint64_t>(c.threshold + c.meanwhile + 1));
  }
}

// The hand-back is applied at the next strike the jail counts, of any address, with the
// time of the hand-back: the window runs from there.
TEST_F(AnalyzerTest, RestoredStrikesAreStampedWithTheHandBack) {
  Analyzer& a = Make();
  const config::BanEvent event{"203.0.113.5", "sshd", Line("203.0.113.5"), "p"};
  a.RestoreStrikes(event);
  EXPECT_EQ(Record("203.0.113.5"), std::nullopt) << "nothing is applied before a strike";
  const auto handed_back = clock_.Now();
  clock_.Advance(minutes(4));
  a.ProcessLine(Line("198.51.100.1"), "p");
  const std::optional<IPRecord> r = Record("203.0.113.5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Count, 2);
  EXPECT_EQ(r->FirstSeen, handed_back);
  EXPECT_EQ(r->LastSeen, handed_back);
  EXPECT_EQ(a.Counters.Tracked.load(), 2u);
  // Ten minutes after the hand-back, not after the strike that applied it.
  clock_.Advance(minutes(6) + nanoseconds(1));
  EXPECT_EQ(a.ProcessLine(Line("203.0.113.5"), "p").count, 1);
}

TEST_F(AnalyzerTest, LocalAndPrivateAddressesAreNeverCounted) {
  Analyzer& a = Make({}, /*debug=*/true);
  for (const char* ip : {"127.0.0.1", "fe80::1", "10.0.0.1", "::ffff:192.168.1.1"}) {
    a.ProcessLine(Line(ip), "p");
  }
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(AnalyzerTest, WhitelistIsExactText) {
  Analyzer& a = Make({"203.0.113.7", "198.51.100.0/24"}, /*debug=*/true);
  a.ProcessLine(Line("203.0.113.7"), "p");
  EXPECT_THAT(LogLines(), IsEmpty());
  a.ProcessLine(Line("198.51.100.3"), "p");
  EXPECT_TRUE(Record("198.51.100.3").has_value());
}

TEST_F(AnalyzerTest, AddressesAreKeyedByTheirCanonicalText) {
  jail_.Rules = {{R"(from (?P<ip>.+) port)", 5}};
  Analyzer& a = Make();
  // A host name is dropped, and two spellings of one address are one address.
  for (const char* ip : {"evil.example.com", "2001:db8::1", "2001:DB8::1", "2001:db8::1"}) {
    a.ProcessLine(std::string("from ") + ip + " port", "p");
  }
  EXPECT_EQ(Record("evil.example.com"), std::nullopt);
  EXPECT_EQ(Record("2001:db8::1")->Count, 3);
  EXPECT_EQ(Record("2001:DB8::1"), std::nullopt);
  // White space around the capture is trimmed: the address is what counts.
  a.ProcessLine("from \t10.0.0.1 port", "p");
  a.ProcessLine("from  203.0.113.9 port", "p");
  EXPECT_EQ(Record("203.0.113.9")->Count, 1);
  EXPECT_EQ(RecordCount(), 2u);
}

TEST_F(AnalyzerTest, InvalidUtf8LineKeepsTheOriginalBytes) {
  jail_.Rules = {{R"(from (?P<ip>\S+) port)", 1}};
  Analyzer& a = Make();
  const std::string line = "bad\xFFhost from 203.0.113.9 port \xC3";
  a.ProcessLine(line, "p");
  const auto event = a.BanEvents.TryReceive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->IP, "203.0.113.9");
  EXPECT_EQ(event->LogLine, line);
}

TEST_F(AnalyzerTest, BannedAddressesAreDroppedAndTheHookRunsWithoutTheLock) {
  Analyzer& a = Make({}, /*debug=*/true);
  std::vector<std::string> asked;
  bool lock_was_free = false;
  a.IsBanned = [&](std::string_view ip) {
    asked.emplace_back(ip);
    // Another thread must be able to take the write lock while the hook runs.
    std::thread other([&] { a.ExpireOnce(); });
    other.join();
    lock_was_free = true;
    return ip == "203.0.113.5";
  };
  a.ProcessLine(Line("203.0.113.5"), "p");
  a.ProcessLine(Line("127.0.0.1"), "p");  // the banned screen comes before the local one
  EXPECT_TRUE(lock_was_free);
  EXPECT_THAT(asked, ElementsAre("203.0.113.5", "127.0.0.1"));
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_THAT(
      LogLines(),
      ElementsAre("[DEBUG] [sshd] Dropping repeated hit from already banned IP 203.0.113.5"));
}

}  // namespace
}  // namespace tavrind::analyzer
