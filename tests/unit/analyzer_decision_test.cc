// What ProcessLine and Classify report for each screen of a line.
#include <gtest/gtest.h>

#include <thread>

#include "analyzer/analyzer.h"
#include "analyzer_support.h"

namespace tavrind::analyzer {
namespace {

// The fixture's failed-password line, for the table below.
std::string SshLine(const std::string& ip) {
  return "sshd[1]: Failed password for root from " + ip + " port 22 ssh2";
}

struct ScreenCase {
  std::string name;
  std::string line;
  Verdict verdict;
  int ignore;
  int rule;
  std::string ip;
};

class DecisionTest : public AnalyzerTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(DecisionTest, ClassifyAndProcessLineAgreeOnEveryScreen) {
  jail_.IgnoreStrings = {"CRON", "sudo"};
  jail_.Rules = {{R"(Invalid user (?P<ip>\S*) x)", 0}, {kSshRule, 5}};
  Analyzer& a = Make({"203.0.113.50"});
  a.IsBanned = [](std::string_view ip) { return ip == "198.51.100.9"; };
  const ScreenCase& c = GetParam();

  const Decision classified = a.Classify(c.line);
  EXPECT_EQ(classified.verdict, c.verdict);
  EXPECT_EQ(classified.ignore, c.ignore);
  EXPECT_EQ(classified.rule, c.rule);
  EXPECT_EQ(classified.ip, c.ip);
  EXPECT_EQ(RecordCount(), 0u);  // Classify counts nothing

  const Decision processed = a.ProcessLine(c.line, "/var/log/auth.log");
  const Verdict expected = c.verdict == Verdict::kCounts ? Verdict::kStrike : c.verdict;
  EXPECT_EQ(processed.verdict, expected);
  EXPECT_EQ(processed.rule, c.rule);
  EXPECT_EQ(processed.ip, c.ip);
  EXPECT_EQ(RecordCount(), c.verdict == Verdict::kCounts ? 1u : 0u);

  // The same line matched ahead of time, on another thread, as the daemon's reading thread
  // does for part of each batch: the same decision, the address a view into the line.
  LineMatch early;
  std::thread([&] { early = a.Match(c.line); }).join();
  ASSERT_TRUE(early.ready);
  const Decision prepared = a.ProcessLine(c.line, "/var/log/auth.log", early);
  EXPECT_EQ(prepared.verdict, expected);
  EXPECT_EQ(prepared.ignore, c.ignore);
  EXPECT_EQ(prepared.rule, c.rule);
  EXPECT_EQ(prepared.ip, c.ip);
  if (!c.ip.empty()) {
    EXPECT_GE(prepared.ip.data(), c.line.data());
    EXPECT_LE(prepared.ip.data() + prepared.ip.size(), c.line.data() + c.line.size());
  }
  if (c.verdict == Verdict::kCounts) EXPECT_EQ(prepared.count, 2);
}

// The reading thread matches with a copy of the rules of its own: it must find exactly
// what the analyzer's own rules find, and the decision must not depend on which did.
TEST_P(DecisionTest, AMatcherOfItsOwnFindsWhatTheAnalyzerFinds) {
  jail_.IgnoreStrings = {"CRON", "sudo"};
  jail_.Rules = {{R"(Invalid user (?P<ip>\S*) x)", 0}, {kSshRule, 5}};
  Analyzer& a = Make({"203.0.113.50"});
  a.IsBanned = [](std::string_view ip) { return ip == "198.51.100.9"; };
  const ScreenCase& c = GetParam();

  const std::unique_ptr<LineMatcher> matcher = a.NewMatcher();
  LineMatch early;
  std::thread([&] { early = matcher->Match(c.line); }).join();
  const LineMatch own = a.Match(c.line);
  EXPECT_TRUE(early.ready);
  EXPECT_EQ(early.ignore, own.ignore);
  EXPECT_EQ(early.rule, own.rule);
  EXPECT_EQ(early.ip_offset, own.ip_offset);
  EXPECT_EQ(early.ip_size, own.ip_size);
  const Decision d = a.ProcessLine(c.line, "/var/log/auth.log", early);
  EXPECT_EQ(d.verdict, c.verdict == Verdict::kCounts ? Verdict::kStrike : c.verdict);
  EXPECT_EQ(d.rule, c.rule);
  EXPECT_EQ(d.ip, c.ip);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, DecisionTest,
    ::testing::Values(
        ScreenCase{"SecondIgnoreString", "sudo: " + SshLine("203.0.113.5"), Verdict::kIgnored, 1,
                   -1, ""},
        ScreenCase{"NoRule", "Accepted password for root", Verdict::kNoMatch, -1, -1, ""},
        ScreenCase{"EmptyCapture", "Invalid user  x", Verdict::kNoAddress, -1, 0, ""},
        ScreenCase{"Banned", SshLine("198.51.100.9"), Verdict::kBanned, -1, 1, "198.51.100.9"},
        ScreenCase{"Local", SshLine("10.1.2.3"), Verdict::kLocal, -1, 1, "10.1.2.3"},
        ScreenCase{"Whitelisted", SshLine("203.0.113.50"), Verdict::kWhitelisted, -1, 1,
                   "203.0.113.50"},
        ScreenCase{"Counts", SshLine("203.0.113.5"), Verdict::kCounts, -1, 1, "203.0.113.5"},
        // Matched through a sanitised copy: the capture still comes from the line itself.
        ScreenCase{"CountsAfterInvalidUtf8", "\xff\xfe " + SshLine("203.0.113.6"), Verdict::kCounts,
                   -1, 1, "203.0.113.6"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AnalyzerTest, ProcessLineReportsCountAndThresholdUpToTheBan) {
  jail_.Rules = {{kSshRule, 0}};  // the jail's 3 applies
  Analyzer& a = Make();
  for (int64_t n = 1; n <= 3; ++n) {
    const Decision d = a.ProcessLine(Line("203.0.113.5"), "/var/log/auth.log");
    EXPECT_EQ(d.verdict, n < 3 ? Verdict::kStrike : Verdict::kBan);
    EXPECT_EQ(d.count, n);
    EXPECT_EQ(d.threshold, 3);
  }
  EXPECT_EQ(a.BanEvents.size(), 1u);
  EXPECT_EQ(a.Classify(Line("203.0.113.5")).threshold, 3);
}

}  // namespace
}  // namespace tavrind::analyzer
