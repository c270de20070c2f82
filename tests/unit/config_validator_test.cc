// Validation of the merged configuration: messages, their order, defaults and the notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "config/config.h"

namespace tavrind::config {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A jail that passes validation as it stands.
std::unique_ptr<Jail> ValidJail(const std::string& name) {
  // Sets every field validation requires. MaxRetries is positive so no default notice is printed,
  // and FindTimeStr and BanTimeStr stay empty so they take their defaults.
  auto j = std::make_unique<Jail>();
  j->Name = name;
  j->Enabled = true;
  j->MaxRetries = 4;
  j->LogPaths = {"/var/log/x"};
  // The Rule aggregate is the regexp, then MaxRetries. A value of 0 makes the rule take the jail's
  // value during validation.
  j->Rules = {Rule{"from (?P<ip>\\S+)", 0}};
  // The Action aggregate is name, ban command and unban command; a fourth field, used in later
  // tests, is the timeout text.
  j->Actions = {Action{"a", "echo ban", "echo unban"}};
  return j;
}

// Runs Validate, capturing standard output. Returns the error message or "".
std::string Validate(Config& c, std::string* stdout_text = nullptr) {
  // Validate prints a notice for each jail whose MaxRetries defaults, so its standard output is
  // captured. GetCapturedStdout runs whatever Validate returns, ending every capture begun here.
  CaptureStdout();
  base::Status err = c.Validate();
  std::string out = GetCapturedStdout();
  if (stdout_text) *stdout_text = out;
  return err.ok() ? "" : err.error().message();
}

// Each case starts from one valid jail named "a" and changes it. Validate returns a single
// message, so the table also fixes which problem is reported first when there are several.
TEST(ValidateTest, Messages) {
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no jails", [](Config& c) { c.Jails.clear(); }, "no enabled jails found"},
      {"duplicate", [](Config& c) { c.Jails.push_back(ValidJail("a")); }, "duplicate jail name: a"},
      {"duplicate disabled",
       [](Config& c) {
         // A duplicate name fails even when one copy is disabled.
         c.Jails.push_back(ValidJail("a"));
         c.Jails[1]->Enabled = false;
       },
       "duplicate jail name: a"},
      {"duplicate empty names",
       [](Config& c) {
         // Two empty names also count as duplicates, and the message ends with the empty name.
         c.Jails[0]->Name = "";
         c.Jails.push_back(ValidJail(""));
       },
       "duplicate jail name: "},
      {"find_time unit", [](Config& c) { c.Jails[0]->FindTimeStr = "1d"; },
       "jail 'a' has invalid find_time '1d': time: unknown unit \"d\" in duration \"1d\""},
      {"find_time number", [](Config& c) { c.Jails[0]->FindTimeStr = "600"; },
       "jail 'a' has invalid find_time '600': time: missing unit in duration \"600\""},
      {"ban_time", [](Config& c) { c.Jails[0]->BanTimeStr = "soon"; },
       "jail 'a' has invalid ban_time 'soon': time: invalid duration \"soon\""},
      {"ban_time wrapping past 64 bits",
       [](Config& c) { c.Jails[0]->BanTimeStr = "9223372036854775808ns9223372036854775808ns"; },
       "jail 'a' has invalid ban_time '9223372036854775808ns9223372036854775808ns': time: "
       "invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"find_time before log_paths",
       [](Config& c) {
         // find_time is checked before log_paths, so the bad duration is reported instead of the
         // missing paths.
         c.Jails[0]->FindTimeStr = "x";
         c.Jails[0]->LogPaths.clear();
       },
       "jail 'a' has invalid find_time 'x': time: invalid duration \"x\""},
      {"no log_paths", [](Config& c) { c.Jails[0]->LogPaths.clear(); },
       "jail 'a' has no log_paths defined"},
      {"no rules", [](Config& c) { c.Jails[0]->Rules.clear(); }, "jail 'a' has no rules defined"},
      {"empty rule", [](Config& c) { c.Jails[0]->Rules.push_back(Rule{}); },
       "jail 'a' rule #2 is empty"},
      {"bad regex", [](Config& c) { c.Jails[0]->Rules[0].Regexp = "(?P<ip>abc"; },
       "jail 'a' rule #1 invalid regex: missing ): (?P<ip>abc"},
      {"look-ahead", [](Config& c) { c.Jails[0]->Rules[0].Regexp = "(?P<ip>a)(?=b)"; },
       "jail 'a' rule #1 invalid regex: invalid perl operator: (?="},
      {"group named IP", [](Config& c) { c.Jails[0]->Rules[0].Regexp = "(?P<IP>a)"; },
       "jail 'a' rule #1 missing (?P<ip>...) group"},
      {"no group",
       [](Config& c) {
         // Rules are numbered from 1, so the appended rule is #2.
         c.Jails[0]->Rules.push_back(Rule{"plain", 0});
       },
       "jail 'a' rule #2 missing (?P<ip>...) group"},
      {"no actions", [](Config& c) { c.Jails[0]->Actions.clear(); }, "jail 'a' has no actions"},
      {"second jail checked",
       [](Config& c) {
         // Jails are checked in order; the second jail's problem surfaces once the first jail
         // passes.
         c.Jails.push_back(ValidJail("b"));
         c.Jails[1]->Actions.clear();
       },
       "jail 'b' has no actions"},
      {"disabled jail with a bad rule",
       [](Config& c) {
         // A disabled jail's rules are still compiled and reported.
         c.Jails.push_back(ValidJail("b"));
         c.Jails[1]->Enabled = false;
         c.Jails[1]->Rules[0].Regexp = "[";
       },
       "jail 'b' rule #1 invalid regex: missing ]: ["},
      {"timeout without a unit",
       [](Config& c) {
         // The fourth field is the timeout text. "10" lacks a unit, as "600" did for find_time.
         c.Jails[0]->Actions.push_back(Action{"b", "x", "y", "10"});
       },
       "jail 'a' action #2 has invalid timeout '10': time: missing unit in duration \"10\""},
      {"zero timeout", [](Config& c) { c.Jails[0]->Actions[0].TimeoutStr = "0s"; },
       "jail 'a' action #1 has invalid timeout '0s': must be positive"},
      {"negative timeout", [](Config& c) { c.Jails[0]->Actions[0].TimeoutStr = "-1m"; },
       "jail 'a' action #1 has invalid timeout '-1m': must be positive"},
      {"timeout after every other check of the jail",
       [](Config& c) {
         // Timeouts are checked after the rules, so the bad regexp is the one reported.
         c.Jails[0]->Actions[0].TimeoutStr = "x";
         c.Jails[0]->Rules[0].Regexp = "[";
       },
       "jail 'a' rule #1 invalid regex: missing ]: ["},
      {"first problem only",
       [](Config& c) {
         // The first jail's missing actions are reported, not the duplicate name of the jail added
         // after it.
         c.Jails[0]->Actions.clear();
         c.Jails.push_back(ValidJail("a"));
       },
       "jail 'a' has no actions"},
      {"journal match checked after every other check of the jail",
       [](Config& c) {
         // Journal matches are checked after the actions.
         c.Jails[0]->JournalMatches = {"bad"};
         c.Jails[0]->Actions.clear();
       },
       "jail 'a' has no actions"},
      {"journal match checked before the next jail",
       [](Config& c) {
         // "+" and the unit match pass, but the lower-case third entry fails, before the duplicate
         // second jail is reached.
         c.Jails[0]->JournalMatches = {"+", "_SYSTEMD_UNIT=ssh.service", "unit=ssh"};
         c.Jails.push_back(ValidJail("a"));
       },
       "jail 'a' journal_matches entry #3 \"unit=ssh\" is neither + nor FIELD=VALUE with a "
       "journal field name (upper-case letters, digits and _, not starting with a digit or __)"},
      {"no log_paths and no journal_matches",
       [](Config& c) {
         // With neither source the log_paths message is given; journal_matches alone is enough, as
         // a passing case shows.
         c.Jails[0]->LogPaths.clear();
         c.Jails[0]->JournalMatches.clear();
       },
       "jail 'a' has no log_paths defined"},
      {"metrics_file relative", [](Config& c) { c.General.MetricsFile = "m.prom"; },
       "general.metrics_file 'm.prom' must be the absolute path of a file"},
      {"metrics_file a directory", [](Config& c) { c.General.MetricsFile = "/var/lib/"; },
       "general.metrics_file '/var/lib/' must be the absolute path of a file"},
      {"metrics_file dot dot", [](Config& c) { c.General.MetricsFile = "/var/.."; },
       "general.metrics_file '/var/..' must be the absolute path of a file"},
      {"metrics_file after the jails' checks",
       [](Config& c) {
         // metrics_file is checked only after every jail has passed.
         c.General.MetricsFile = "m.prom";
         c.Jails[0]->Actions.clear();
       },
       "jail 'a' has no actions"},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Jails.push_back(ValidJail("a"));
    tc.setup(c);
    EXPECT_EQ(Validate(c), tc.want) << tc.name;
  }
}

// An empty jail list fails, but a list whose only jail is disabled passes. For metrics_file only
// the form of the path is checked, so its directory need not exist.
TEST(ValidateTest, PassingConfigurations) {
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
  };
  const Case cases[] = {
      {"all disabled", [](Config& c) { c.Jails[0]->Enabled = false; }},
      {"(?<ip>) form", [](Config& c) { c.Jails[0]->Rules[0].Regexp = "x (?<ip>\\d+)"; }},
      {"empty commands", [](Config& c) { c.Jails[0]->Actions = {Action{}}; }},
      {"ip among others", [](Config& c) { c.Jails[0]->Rules[0].Regexp = "(?P<a>x)(?P<ip>y)"; }},
      {"journal_matches without log_paths",
       [](Config& c) {
         c.Jails[0]->LogPaths.clear();
         c.Jails[0]->JournalMatches = {"_SYSTEMD_UNIT=ssh.service"};
       }},
      {"metrics_file", [](Config& c) { c.General.MetricsFile = "/no/such/dir/m.prom"; }},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Jails.push_back(ValidJail("a"));
    tc.setup(c);
    EXPECT_EQ(Validate(c), "") << tc.name;
  }
}

// Accepted forms are "+" alone or NAME=VALUE. NAME is upper-case letters, digits and _, not
// starting with a digit or "__", and at most 64 characters: 64 'A's pass, 65 fail. VALUE may be
// empty or hold spaces and further '='.
TEST(ValidateTest, JournalMatchForms) {
  struct Case {
    std::string match;
    bool valid;
  } cases[] = {
      {"+", true},
      {"_SYSTEMD_UNIT=ssh.service", true},
      {"SYSLOG_IDENTIFIER=sshd-session", true},
      {"FIELD=", true},
      {"A1_=x=y z", true},
      {std::string(64, 'A') + "=x", true},
      {std::string(65, 'A') + "=x", false},
      {"lower=x", false},
      {"Mixed=x", false},
      {"1FIELD=x", false},
      {"__CURSOR=x", false},
      {"NOEQUALS", false},
      {"=x", false},
      {"A B=x", false},
      {"A-B=x", false},
      {"", false},
      {"++", false},
      {" +", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJournalMatch(c.match), c.valid) << c.match;
}

// Both texts get the same value. Empty gives 10 minutes for find_time but 1 hour for ban_time. "0"
// needs no unit, unlike "600"; negative values pass; "1.5h" and "1h30m" both give 90 minutes.
TEST(ValidateTest, Durations) {
  struct Case {
    std::string text;
    base::Duration want;
  };
  const Case find_cases[] = {
      {"", 10min}, {"0", 0s}, {"1.5h", 90min}, {"-5m", -5min}, {"1h30m", 90min},
  };
  for (const Case& tc : find_cases) {
    Config c;
    c.Jails.push_back(ValidJail("a"));
    c.Jails[0]->FindTimeStr = tc.text;
    c.Jails[0]->BanTimeStr = tc.text;
    ASSERT_EQ(Validate(c), "") << tc.text;
    EXPECT_EQ(c.Jails[0]->FindTime, tc.want) << tc.text;
    EXPECT_EQ(c.Jails[0]->BanTime, tc.text.empty() ? base::Duration(1h) : tc.want) << tc.text;
  }
}

// The action from ValidJail has no timeout text, so it is first and stays at 0. "1.5s" shows
// fractions are accepted, giving 1500ms.
TEST(ValidateTest, ActionTimeouts) {
  Config c;
  c.Jails.push_back(ValidJail("a"));
  c.Jails[0]->Actions.push_back(Action{"b", "x", "y", "1.5s"});
  c.Jails[0]->Actions.push_back(Action{"c", "x", "y", "10m"});
  ASSERT_EQ(Validate(c), "");
  EXPECT_EQ(c.Jails[0]->Actions[0].Timeout, 0s);  // none given: no time limit
  EXPECT_EQ(c.Jails[0]->Actions[1].Timeout, 1500ms);
  EXPECT_EQ(c.Jails[0]->Actions[2].Timeout, 10min);
}

TEST(ValidateTest, RetryDefaults) {
  Config c;
  // This jail and its first rule are 0. The jail becomes 3 with a notice and that 3 passes to the
  // first rule, while the added rule keeps its own 5.
  c.Jails.push_back(ValidJail("none"));  // no value anywhere
  c.Jails[0]->MaxRetries = 0;
  c.Jails[0]->Rules.push_back(Rule{"b(?P<ip>x)", 5});
  c.Jails.push_back(ValidJail("two"));  // the jail's value passes to its rules
  c.Jails[1]->MaxRetries = 2;
  // -1 is kept and passed to the jail's rules, and no notice is printed for it, so the output
  // holds only the line for 'none'.
  c.Jails.push_back(ValidJail("negative"));  // only 0 counts as absent
  c.Jails[2]->MaxRetries = -1;

  std::string out;
  ASSERT_EQ(Validate(c, &out), "");
  EXPECT_EQ(out, "  [Config] Jail 'none' MaxRetries was 0. Defaulting to 3.\n");
  EXPECT_EQ(c.Jails[0]->MaxRetries, 3);
  EXPECT_EQ(c.Jails[0]->Rules[0].MaxRetries, 3);
  EXPECT_EQ(c.Jails[0]->Rules[1].MaxRetries, 5);
  EXPECT_EQ(c.Jails[1]->Rules[0].MaxRetries, 2);
  EXPECT_EQ(c.Jails[2]->MaxRetries, -1);
  EXPECT_EQ(c.Jails[2]->Rules[0].MaxRetries, -1);
}

// One notice per defaulted jail, in the order of the jail list.
TEST(ValidateTest, NoticeForEveryDefaultedJailInOrder) {
  Config c;
  for (const char* name : {"x", "y"}) {
    c.Jails.push_back(ValidJail(name));
    c.Jails.back()->MaxRetries = 0;
  }
  std::string out;
  ASSERT_EQ(Validate(c, &out), "");
  EXPECT_EQ(out,
            "  [Config] Jail 'x' MaxRetries was 0. Defaulting to 3.\n"
            "  [Config] Jail 'y' MaxRetries was 0. Defaulting to 3.\n");
}

// Validate changes the config as it goes and keeps those changes when it fails. The defaulted
// MaxRetries reaches both rules, including the failing rule #2, and FindTime is already set from
// its empty text.
TEST(ValidateTest, ChangesMadeBeforeAFailureRemain) {
  Config c;
  c.Jails.push_back(ValidJail("a"));
  c.Jails[0]->MaxRetries = 0;
  c.Jails[0]->Rules.push_back(Rule{"no group here", 0});
  std::string out;
  EXPECT_EQ(Validate(c, &out), "jail 'a' rule #2 missing (?P<ip>...) group");
  EXPECT_EQ(out, "  [Config] Jail 'a' MaxRetries was 0. Defaulting to 3.\n");
  EXPECT_EQ(c.Jails[0]->Rules[0].MaxRetries, 3);
  EXPECT_EQ(c.Jails[0]->Rules[1].MaxRetries, 3);
  EXPECT_EQ(c.Jails[0]->FindTime, 10min);
}

// A second run must be a no-op. After the first run MaxRetries is 3 rather than 0, so no notice
// repeats. Parsed durations and rule values, such as jail b's explicit 7, stay as they were.
TEST(ValidateTest, SecondRunChangesNothing) {
  Config c;
  c.Jails.push_back(ValidJail("a"));
  c.Jails[0]->MaxRetries = 0;
  c.Jails[0]->FindTimeStr = "1m";
  c.Jails.push_back(ValidJail("b"));
  c.Jails[1]->Rules[0].MaxRetries = 7;
  std::string out;
  ASSERT_EQ(Validate(c, &out), "");
  ASSERT_FALSE(out.empty());

  // Copies taken after the first run are the reference for the second.
  const Jail before_a = *c.Jails[0];
  const Jail before_b = *c.Jails[1];
  ASSERT_EQ(Validate(c, &out), "");
  EXPECT_EQ(out, "");
  for (const auto& [after, before] :
       {std::pair{c.Jails[0].get(), &before_a}, std::pair{c.Jails[1].get(), &before_b}}) {
    EXPECT_EQ(after->MaxRetries, before->MaxRetries);
    EXPECT_EQ(after->FindTime, before->FindTime);
    EXPECT_EQ(after->BanTime, before->BanTime);
    ASSERT_EQ(after->Rules.size(), before->Rules.size());
    for (size_t i = 0; i < after->Rules.size(); ++i) {
      EXPECT_EQ(after->Rules[i].MaxRetries, before->Rules[i].MaxRetries);
    }
  }
}

// repeat_bans: its checks, run after every other check of the same jail.
TEST(ValidateTest, RepeatBans) {
  // ValidJail leaves BanTimeStr empty, so ban_time is the 1h default. A cap of "1h" passes, "30m"
  // fails, and the message prints the ban time as 1h0m0s.
  struct Case {
    std::string name;
    std::function<void(Jail&)> setup;
    std::string want;
  };
  // Builds a setup that gives the jail a policy from a factor, a max_ban_time text and a
  // forget_after text.
  auto with = [](double factor, std::string max, std::string forget) {
    return [=](Jail& j) { j.RepeatBans = RepeatBanPolicy{factor, max, forget}; };
  };
  // The factor must be strictly above 1, so 1, 0.5 and 0 fail, and infinity fails too. "0" parses
  // as a duration but forget_after must be above 0.
  const Case cases[] = {
      {"valid", with(2, "168h", "24h"), ""},
      {"valid 1.5, cap equal to ban_time", with(1.5, "1h", "1s"), ""},
      {"factor 1", with(1, "168h", "24h"),
       "jail 'a' has invalid repeat_bans.factor 1: must be greater than 1"},
      {"factor below 1", with(0.5, "168h", "24h"),
       "jail 'a' has invalid repeat_bans.factor 0.5: must be greater than 1"},
      {"factor missing", with(0, "168h", "24h"),
       "jail 'a' has invalid repeat_bans.factor 0: must be greater than 1"},
      {"factor infinite", with(std::numeric_limits<double>::infinity(), "168h", "24h"),
       "jail 'a' has invalid repeat_bans.factor inf: must be greater than 1"},
      {"max missing", with(2, "", "24h"), "jail 'a' has no repeat_bans.max_ban_time"},
      {"max invalid", with(2, "1w", "24h"),
       "jail 'a' has invalid repeat_bans.max_ban_time '1w': time: unknown unit \"w\" in duration "
       "\"1w\""},
      {"forget missing", with(2, "168h", ""), "jail 'a' has no repeat_bans.forget_after"},
      {"forget invalid", with(2, "168h", "day"),
       "jail 'a' has invalid repeat_bans.forget_after 'day': time: invalid duration \"day\""},
      {"forget zero", with(2, "168h", "0"),
       "jail 'a' has invalid repeat_bans.forget_after '0': must be greater than 0"},
      {"cap below ban_time", with(2, "30m", "24h"),
       "jail 'a' has repeat_bans.max_ban_time '30m' below its ban_time 1h0m0s"},
      {"specified checks come first",
       [](Jail& j) {
         // Every repeat_bans field is bad here, yet the missing actions are reported first.
         j.RepeatBans = RepeatBanPolicy{1, "", ""};
         j.Actions.clear();
       },
       "jail 'a' has no actions"},
  };
  for (const Case& c : cases) {
    Config config;
    config.Jails.push_back(ValidJail("a"));
    c.setup(*config.Jails[0]);
    EXPECT_EQ(Validate(config), c.want) << c.name;
  }
  // On success both texts are parsed into MaxBanTime and ForgetAfter.
  Config config;
  config.Jails.push_back(ValidJail("a"));
  with(2, "168h", "24h")(*config.Jails[0]);
  ASSERT_EQ(Validate(config), "");
  EXPECT_EQ(config.Jails[0]->RepeatBans->MaxBanTime, 168h);
  EXPECT_EQ(config.Jails[0]->RepeatBans->ForgetAfter, 24h);
}

}  // namespace
}  // namespace tavrind::config
