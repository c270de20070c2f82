// The warnings of tavrind-check that need no process: durations and log_paths overlaps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/load.h"
#include "support/test_support.h"

namespace tavrind::check {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Only jail j's problems are expected. The disabled copy carries the same log_paths, rules and
// find time, yet it adds none of the four warnings, so Lint passes over jails that are not
// enabled.
TEST(LintTest, PatternsOfEnabledJailsThatOverlapOrMatchNothing) {
  testing::TempDir dir;
  // Empty files are enough, since each pattern is matched against the files that exist in the
  // directory.
  dir.Write("a.log", "");
  dir.Write("b.error.log", "");
  config::Config cfg;
  auto jail = std::make_unique<config::Jail>();
  jail->Name = "j";
  jail->Enabled = true;
  jail->FindTimeStr = "10m";
  // A ban time without a unit draws the first warning. The find time "10m" has its unit and draws
  // none.
  jail->BanTimeStr = "-30";
  jail->Rules = {{"^x(?P<ip>y)", 0}};
  // Patterns are numbered from 1 in this order. a.log matches #1 and #2, the one overlap expected.
  // b.error.log matches #1 and #3 but is not reported as followed twice, because its suffix is
  // never followed. "[" cannot be parsed and is reported as skipped.
  jail->LogPaths = {dir.Path("*.log"), dir.Path("a.log"), dir.Path("b.*"), dir.Path("[")};
  cfg.Jails.push_back(std::move(jail));
  // Copies every field of j, its log_paths included, before the name, the enabled flag and the ban
  // time are changed.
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
  // The jail is named in where, never in the text.
  EXPECT_EQ(warnings[0].where, "jail 'j'");
}

// The first action, "clean", draws nothing: in its second placeholder the double quotes close
// before {{.IP}}, so it stands unquoted like the first. The second action draws one warning per
// quoted placeholder, in the order they appear. The third draws one warning for its whole
// unban_command, although it holds both {{.LogLine}} and {{.}}. Empty commands draw none.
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

// Text from the log handed to a program that reads its words as shell text again runs as
// commands, however well each value is quoted for the first shell.
TEST(LintTest, LogTextHandedToAShellAgain) {
  struct Case {
    std::string command;
    std::string want;  // the warning's text after "action #1 (a) ban_command ", or ""
  };
  // Environment assignments, sudo, a full path and joined flags such as -lc are all seen through.
  // A shell given a script rather than -c draws nothing, and so does an eval in an earlier command
  // of the line. The warning names the log-text placeholder, such as {{.LogPath}}, never the
  // {{.IP}} before it.
  const Case cases[] = {
      {"eval echo {{.LogLine}}", "hands {{.LogLine}} to eval"},
      {"logger x; eval \"echo\" {{.IP}} {{.LogPath}}", "hands {{.LogPath}} to eval"},
      {"sh -c {{.LogLine}}", "hands {{.LogLine}} to sh -c"},
      {"/bin/bash -lc {{.}}", "hands {{.}} to bash -c"},
      {"sudo su -c {{.LogLine}} root", "hands {{.LogLine}} to su -c"},
      {"FOO=1 ssh fw nft add {{.LogLine}}", "hands {{.LogLine}} to ssh"},
      {"echo x | ssh fw logger {{.LogPath}}", "hands {{.LogPath}} to ssh"},
      // The address and the jail's name are not the log's text.
      {"ssh fw nft add element inet t s {{.IP}} {{.JailName}}", ""},
      // Other programs take the value as one argument and nothing more.
      {"logger -t tavrind {{.LogLine}}", ""},
      {"sh /usr/local/bin/notify {{.LogPath}}", ""},
      {"eval x; logger {{.LogLine}}", ""},
  };
  // Each command sits alone in a fresh jail as action "a", so every expected text begins "action
  // #1 (a) ban_command ".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    config::Config cfg;
    auto jail = std::make_unique<config::Jail>();
    jail->Name = "j";
    jail->Rules = {{"^x(?P<ip>y)", 0}};
    jail->Actions = {{"a", c.command, ""}};
    cfg.Jails.push_back(std::move(jail));
    std::string found;
    for (const Warning& w : Lint(cfg, {})) {
      // Keeps the last warning about handing a value on to a program. Any other lint warning for
      // the same command is ignored.
      if (w.text.find(" to ") != std::string::npos && w.text.find("hands") != std::string::npos)
        found = w.text;
    }
    if (c.want.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_EQ(found, "action #1 (a) ban_command " + c.want +
                           ", which reads it as shell text again: text from the log would run "
                           "as commands");
    }
  }
}

// Fields without a leading underscore, _COMM and _CMDLINE are the process's own word:
// a jail reading entries chosen by them alone reads what any local user writes.
TEST(LintTest, JournalMatchesAnyProcessCanSatisfy) {
  struct Case {
    std::vector<std::string> matches;
    std::string fields;  // named in the warning, or "" for none
  };
  // A field journald sets, such as _SYSTEMD_UNIT or _UID, anywhere in a group makes that group
  // safe. A field named twice is listed once, in the order of first use. An empty list draws
  // nothing.
  const Case cases[] = {
      {{"SYSLOG_IDENTIFIER=sshd"}, "SYSLOG_IDENTIFIER"},
      {{"SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session", "_COMM=sshd"},
       "SYSLOG_IDENTIFIER, _COMM"},
      {{"MESSAGE=x", "_CMDLINE=sshd"}, "MESSAGE, _CMDLINE"},
      {{"_SYSTEMD_UNIT=ssh.service", "SYSLOG_IDENTIFIER=sshd"}, ""},
      {{"_UID=0", "SYSLOG_IDENTIFIER=sshd", "_COMM=sshd"}, ""},
      // Either group lets an entry in: one group of the process's own fields is enough.
      {{"_SYSTEMD_UNIT=ssh.service", "+", "_COMM=dropbear"}, "_COMM"},
      {{"_COMM=dropbear", "+", "_UID=0"}, "_COMM"},
      {{"_UID=0", "+", "_SYSTEMD_UNIT=x.service"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    config::Config cfg;
    auto jail = std::make_unique<config::Jail>();
    jail->Name = "j";
    jail->Rules = {{"^x(?P<ip>y)$", 0}};
    jail->JournalMatches = c.matches;
    cfg.Jails.push_back(std::move(jail));
    std::string found;
    for (const Warning& w : Lint(cfg, {})) {
      // Only the journal_matches warning is compared; if several were found, the last one wins.
      if (w.text.starts_with("journal_matches")) found = w.text;
    }
    if (c.fields.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_EQ(found, "journal_matches select entries by " + c.fields +
                           " alone, which any process sets for itself: any local user can "
                           "write entries this jail reads (logger -t sshd ...); add a field "
                           "journald sets, such as _UID=0");
    }
  }
}

}  // namespace
}  // namespace tavrind::check
