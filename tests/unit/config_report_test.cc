// The loader's report (files read, unknown keys, notices) and the validator's collected
// notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/loader.h"
#include "support/test_support.h"

namespace tavrind::config {

// Lets gtest print an UnknownKey in failure messages as "file:line: key". It is defined in
// UnknownKey's own namespace so gtest's lookup finds it.
void PrintTo(const UnknownKey& k, std::ostream* os) {
  *os << k.file << ":" << k.line << ": " << k.key;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(UnknownKeysTest, ReportedWithLineAndPlaceAtEveryLevel) {
  Config config;
  std::vector<UnknownKey> unknown;
  // The unknown keys sit at the top level, in general, under an anchor pulled in with "<<", in a
  // rule and in an action. Each should be reported with its own line.
  ASSERT_EQ(ReadConfigText(R"(genral: 1
general:
  debug: true
  whitelst: [a]
defaults: &d
  max_retry: 4
jails:
  - name: a
    <<: *d
    rules:
      - regexp: x
        maxretries: 2
    actions:
      - name: n
        ban: x
)",
                           config, &unknown),
            base::Status::Ok());
  EXPECT_THAT(unknown,
              ElementsAre(UnknownKey{"", 1, "genral"}, UnknownKey{"", 4, "general.whitelst"},
                          UnknownKey{"", 5, "defaults"}, UnknownKey{"", 6, "jails[0].max_retry"},
                          UnknownKey{"", 12, "jails[0].rules[0].maxretries"},
                          UnknownKey{"", 15, "jails[0].actions[0].ban"}));
  EXPECT_TRUE(config.General.Debug);  // reading itself is unchanged
  EXPECT_EQ(config.Jails.at(0)->Rules.at(0).Regexp, "x");
}

TEST(LoadReportTest, NamesTheFilesMergedAndTheirUnknownKeys) {
  testing::TempDir dir;
  const std::string jail =
      "  - name: {}\n    log_paths: [x]\n    rules: [{regexp: '(?P<ip>x)'}]\n"
      "    actions: [{name: a}]\n";
  const std::string main =
      dir.Write("main.yaml", "general:\n  include_dir: " + dir.Path("inc-*.yaml") +
                                 "\njails:\n  - name: m\n    log_paths: [x]\n    rules: [{regexp: "
                                 "'(?P<ip>x)'}]\n    actions: [{name: a}]\n    colour: red\n");
  dir.Write("inc-1.yaml",
            "jails:\n  - name: i\n    typo: 1\n    log_paths: [x]\n"
            "    rules: [{regexp: '(?P<ip>x)'}]\n    actions: [{name: a}]\n");
  // A file that fails to read is skipped. It is left out of report.files, and its keys are never
  // reported.
  dir.Write("inc-2.yaml", "jails: [\n  broken: 1\n");  // skipped: its keys are not reported

  LoadReport report;
  auto loaded = LoadConfig(main, &report);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ((*loaded)->Jails.size(), 2u);
  EXPECT_THAT(report.files, ElementsAre(main, dir.Path("inc-1.yaml")));
  // Unknown keys name the file they came from. Each path restarts at jails[0] within its own file.
  EXPECT_THAT(report.unknown_keys,
              ElementsAre(UnknownKey{main, 8, "jails[0].colour"},
                          UnknownKey{dir.Path("inc-1.yaml"), 3, "jails[0].typo"}));

  // Reading without validation keeps what validation would fill in.
  auto raw = ReadConfigFiles(main);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)->Jails.at(0)->MaxRetries, 0);
  std::vector<std::string> notices;
  EXPECT_EQ((*raw)->Validate(&notices), base::Status::Ok());
  // Notices come in jail order, main file first, and each ends in its own line break.
  EXPECT_THAT(notices, ElementsAre("  [Config] Jail 'm' MaxRetries was 0. Defaulting to 3.\n",
                                   "  [Config] Jail 'i' MaxRetries was 0. Defaulting to 3.\n"));
  EXPECT_EQ((*raw)->Jails.at(0)->MaxRetries, 3);
  // LoadConfig hands the same notices back in its report.
  EXPECT_EQ(report.notices, notices);
}

TEST(LoadReportTest, WithoutUnknownKeysWantedTheRestIsTheSame) {
  testing::TempDir dir;
  const std::string path =
      dir.Write("c.yaml",
                "jails:\n  - name: a\n    colour: red\n    log_paths: [x]\n"
                "    rules: [{regexp: '(?P<ip>x)'}]\n    actions: [{name: a}]\n");
  LoadReport all;
  LoadReport quiet;
  // Turning unknown keys off leaves the files, messages and notices unchanged.
  quiet.want_unknown_keys = false;
  ASSERT_TRUE(LoadConfig(path, &all).ok());
  ASSERT_TRUE(LoadConfig(path, &quiet).ok());
  EXPECT_THAT(all.unknown_keys, ElementsAre(UnknownKey{path, 3, "jails[0].colour"}));
  EXPECT_THAT(quiet.unknown_keys, IsEmpty());
  EXPECT_EQ(quiet.files, all.files);
  EXPECT_EQ(quiet.messages, all.messages);
  EXPECT_EQ(quiet.notices, all.notices);
}

TEST(LoadReportTest, AFailedLoadGivesTheSameErrorWithOrWithoutAReport) {
  testing::TempDir dir;
  // The error with a report and the error without one must be equal. A failed load adds no unknown
  // keys to the report.
  const std::string path = dir.Write("c.yaml", "jails:\n  - name: a\n    find_time: 600\n");
  LoadReport report;
  auto with = LoadConfig(path, &report);
  auto without = LoadConfig(path);
  ASSERT_FALSE(with.ok());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(with.error(), without.error());
  EXPECT_THAT(report.unknown_keys, IsEmpty());
}

}  // namespace
}  // namespace tavrind::config
