// The warnings of tavrind-check that need no process: durations and log_paths overlaps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/load.h"
#include "support/test_support.h"

namespace tavrind::check {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

TEST(LintTest, PatternsOfEnabledJailsThatOverlapOrMatchNothing) {
  testing::TempDir dir;
  dir.Write("a.log", "");
  dir.Write("b.error.log", "");
  config::Config cfg;
  auto jail = std::make_unique<config::Jail>();
  jail->Name = "j";
  jail->Enabled = true;
  jail->FindTimeStr = "10m";
  jail->BanTimeStr = "-30";
  jail->Rules = {{"^x(?P<ip>y)", 0}};
  jail->LogPaths = {dir.Path("*.log"), dir.Path("a.log"), dir.Path("b.*"), dir.Path("[")};
  cfg.Jails.push_back(std::move(jail));
  auto disabled = std::make_unique<config::Jail>(*cfg.Jails[0]);
  disabled->Name = "off";
  disabled->Enabled = false;
  disabled->BanTimeStr = "1h";
  cfg.Jails.push_back(std::move(disabled));

  const std::vector<Warning> warnings = Lint(cfg, {});
  EXPECT_THAT(warnings,
              ElementsAre(Field(&Warning::text,
                                "ban_time '-30' has no unit and fails validation; "
                                "write '-30s' for seconds or '-30m' for minutes"),
                          Field(&Warning::text, "\"" + dir.Path("a.log") +
                                                    "\" is matched by log_paths patterns #1 and "
                                                    "#2: it is followed twice and each of its "
                                                    "lines counts twice"),
                          Field(&Warning::text, "log_paths pattern \"" + dir.Path("b.*") +
                                                    "\" matches only files whose suffix is never "
                                                    "followed (.error.log, .errr.log)"),
                          Field(&Warning::text, "log_paths pattern \"" + dir.Path("[") +
                                                    "\" is malformed (syntax error in pattern) "
                                                    "and skipped")));
  EXPECT_EQ(warnings[0].where, "jail 'j'");
}

TEST(LintTest, CommandTemplates) {
  config::Config cfg;
  auto jail = std::make_unique<config::Jail>();
  jail->Name = "j";
  jail->Rules = {{"^x(?P<ip>y)", 0}};
  jail->Actions = {
      {"clean", "nft add {{.IP}} \"{ \"{{.IP}}\" }\"", "nft delete {{.IP}}"},
      {"quoted", "logger 'ban {{.IP}}' \"in {{.JailName}}\"", ""},
      {"line", "", "echo {{.LogLine}}; echo {{.}}"},
      {"subst", "echo $(echo {{.IP}})", ""},
  };
  cfg.Jails.push_back(std::move(jail));
  std::vector<std::string> texts;
  for (const Warning& w : Lint(cfg, {})) texts.push_back(w.text);
  EXPECT_THAT(
      texts,
      ElementsAre(
          "action #2 (quoted) ban_command has {{.IP}} inside single quotes: the value arrives "
          "there without quotes of its own, so a command that reads it as shell text again "
          "(sh -c, ssh, eval) would run it",
          "action #2 (quoted) ban_command has {{.JailName}} inside double quotes: the value "
          "arrives there without quotes of its own, so a command that reads it as shell text "
          "again (sh -c, ssh, eval) would run it",
          "action #3 (line) unban_command inserts the log line: a line over 128 KiB cannot be "
          "passed to sh and the command then fails; prefer {{.IP}}",
          "action #4 (subst) ban_command cannot be built and never runs: template: cmd:1: "
          "{{.IP}} stands inside a command substitution, where its shell quoting cannot be "
          "known for certain"));
}

}  // namespace
}  // namespace tavrind::check
