// Jails that read the systemd journal, in the real daemon: on journal files written by
// systemd-journal-remote (the test daemon takes their directory from TAVRIND_JOURNAL_DIR),
// and on a real systemd-journald of the test's own fed by `logger --journald`.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/journal_writer.h"
#include "support/private_journald.h"
#include "support/test_support.h"

namespace tavrind::testing {
namespace {

// The sshd example's rule for failed passwords, on the journal's short output.
constexpr char kFailedPassword[] =
    R"('^(?:\S+ +\S+ +\S+|\S+) \S+ sshd(?:-session)?\[\d+\]: (?:error: )?Failed (?:password|publickey|keyboard-interactive/pam) for (?:invalid user )?.* from (?P<ip>[0-9A-Fa-f.:]+) port \d+ ssh2(?::.*)?\r?$')";

class JournalDaemonTest : public ::testing::Test {
 protected:
  // A jail whose ban command appends "<ip> <LogPath>" to the actions file.
  std::string Config(const std::string& log_paths, const std::string& matches,
                     int max_retries = 3) const {
    return "jails:\n  - name: sshd\n    enabled: true\n    log_paths: " + log_paths +
           "\n    journal_matches: " + matches +
           "\n    max_retries: " + std::to_string(max_retries) +
           "\n    rules:\n      - regexp: " + kFailedPassword +
           "\n    actions:\n      - name: rec\n        ban_command: 'echo {{.IP}} {{.LogPath}} "
           ">> " +
           actions + "'\n";
  }

  std::unique_ptr<DaemonProcess> Start(const std::string& config) {
    dir.Write("tavrind.yaml", config);
    auto d = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    EXPECT_TRUE(d->WaitForLog("tavrind is running...")) << d->Log() << d->Stdout();
    return d;
  }

  std::vector<std::string> Actions() const { return SplitLines(ReadFileOrEmpty(actions)); }

  TempDir dir;
  std::string actions = dir.Path("actions");
};

class JournalFilesTest : public JournalDaemonTest {
 protected:
  void SetUp() override {
    if (!JournalWriter::Available()) GTEST_SKIP() << kJournalRemote << " is missing";
    journal_dir = dir.Path("journal");
    std::filesystem::create_directory(journal_dir);
    setenv("TAVRIND_JOURNAL_DIR", journal_dir.c_str(), 1);
  }
  void TearDown() override { unsetenv("TAVRIND_JOURNAL_DIR"); }

  std::string journal_dir;
};

std::string Failure(const std::string& ip) {
  return "Failed password for root from " + ip + " port 50022 ssh2";
}

TEST_F(JournalFilesTest, FailuresThatReachOnlyTheJournalBan) {
  auto d = Start(Config("['" + dir.Path("missing/auth.log") + "']",
                        "[_SYSTEMD_UNIT=ssh.service, _SYSTEMD_UNIT=sshd.service]"));
  JournalWriter w(journal_dir + "/system.journal");
  auto entry = [](const std::string& unit, const std::string& ident, const std::string& msg) {
    return JournalEntry{{"_HOSTNAME", "web1"},
                        {"_SYSTEMD_UNIT", unit},
                        {"SYSLOG_IDENTIFIER", ident},
                        {"_PID", "812"},
                        {"MESSAGE", msg}};
  };
  // Only entries of the ssh units count: the same text from elsewhere does not.
  for (int i = 0; i < 3; ++i) w.Write(entry("cron.service", "sshd", Failure("203.0.113.5")));
  w.Write(entry("ssh.service", "sshd", Failure("203.0.113.7")));
  w.Write(entry("sshd.service", "sshd-session", Failure("203.0.113.7")));
  w.Write(entry("ssh.service", "sshd", Failure("203.0.113.7")));
  ASSERT_TRUE(WaitFor([&] { return !Actions().empty(); })) << d->Log();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  const std::string path = "journal:_SYSTEMD_UNIT=ssh.service _SYSTEMD_UNIT=sshd.service";
  EXPECT_EQ(Actions(), std::vector<std::string>{"203.0.113.7 " + path});

  const std::vector<std::string> log = StripHeaders(d->Log());
  auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line); };
  ASSERT_NE(at("  Reading journal: _SYSTEMD_UNIT=ssh.service _SYSTEMD_UNIT=sshd.service"),
            log.end());
  EXPECT_LT(at(" Config loaded. Enabled Jails: 1"),
            at("  Reading journal: _SYSTEMD_UNIT=ssh.service _SYSTEMD_UNIT=sshd.service"));
  const auto ban = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("🔒 [BAN TRIGGERED]");
  });
  ASSERT_NE(ban, log.end());
  EXPECT_TRUE(ban->starts_with("🔒 [BAN TRIGGERED] IP: 203.0.113.7 | Jail: sshd | LogFile: " + path +
                               " | Reason: \""))
      << *ban;
  EXPECT_TRUE(ban->ends_with(" web1 sshd[812]: " + Failure("203.0.113.7") + "\"")) << *ban;
}

TEST_F(JournalFilesTest, AForgedLineInsideAMessageNeverBansTheVictim) {
  auto d = Start(Config("[]", "[SYSLOG_IDENTIFIER=sshd]", 1));
  JournalWriter w(journal_dir + "/system.journal");
  // A user name that carries a line feed and a complete failure line naming a victim.
  w.Write(SyslogEntry("sshd", "Failed password for invalid user x\nMar  5 06:07:08 web1 sshd[1]: " +
                                  Failure("198.51.100.7") + " from 203.0.113.9 port 50022 ssh2"));
  w.Write(SyslogEntry("sshd", "Invalid user y\n" + Failure("198.51.100.8")));
  w.Write(SyslogEntry("sshd", Failure("203.0.113.10")));
  ASSERT_TRUE(WaitFor([&] { return Actions().size() >= 2; })) << d->Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"203.0.113.9 journal:SYSLOG_IDENTIFIER=sshd",
                                                 "203.0.113.10 journal:SYSLOG_IDENTIFIER=sshd"}));
}

TEST_F(JournalFilesTest, AFileThatExistsAtStartWinsOverTheJournal) {
  const std::string auth = dir.Write("auth.log", "");
  auto d = Start(Config("['" + auth + "']", "[SYSLOG_IDENTIFIER=sshd]", 1));
  EXPECT_EQ(d->Log().find("Reading journal"), std::string::npos);
  JournalWriter w(journal_dir + "/system.journal");
  w.Write(SyslogEntry("sshd", Failure("203.0.113.20")));
  AppendFile(auth, "Mar  5 06:07:08 web1 sshd[1]: " + Failure("203.0.113.21") + "\n");
  ASSERT_TRUE(WaitFor([&] { return !Actions().empty(); })) << d->Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Actions(), std::vector<std::string>{"203.0.113.21 " + auth});
}

TEST_F(JournalFilesTest, AnUnreadableJournalIsOneMessageAndTheDaemonRuns) {
  std::filesystem::remove(journal_dir);
  auto d = Start(Config("[]", "[SYSLOG_IDENTIFIER=sshd]"));
  const std::vector<std::string> log = StripHeaders(d->Log());
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "Jail 'sshd': the systemd journal cannot be read: no journal directory (" +
                           journal_dir + ")"),
            1);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

// Against a real systemd-journald: the whole road from `logger --journald`, through the
// journal files that journald writes and rotates, to the ban command.
class RealJournaldTest : public JournalDaemonTest {};

TEST_F(RealJournaldTest, LoggerToBanAcrossARotation) {
  unsetenv("TAVRIND_JOURNAL_DIR");  // the local system journal
  PrivateJournald journald(dir.Path("journald.out"));
  if (!journald.ok()) GTEST_SKIP() << journald.skip_reason();
  // Entries already in the journal are never read.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(LoggerJournald("SYSLOG_IDENTIFIER=sshd\nMESSAGE=" + Failure("203.0.113.31") + "\n"),
              0);
  }
  // journald takes entries in asynchronously: they must be in its files before the daemon
  // starts, or they arrive after it and count.
  ASSERT_EQ(RunWithInput({"journalctl", "--sync"}, ""), 0);
  std::string config = Config("[]", "[SYSLOG_IDENTIFIER=sshd]", 2);
  auto d = Start(config);
  ASSERT_NE(d->Log().find("  Reading journal: SYSLOG_IDENTIFIER=sshd"), std::string::npos)
      << d->Log();
  ASSERT_EQ(LoggerJournald("SYSLOG_IDENTIFIER=sshd\nMESSAGE=" + Failure("203.0.113.30") + "\n"), 0);
  ASSERT_EQ(RunWithInput({"journalctl", "--rotate"}, ""), 0);
  ASSERT_EQ(LoggerJournald("SYSLOG_IDENTIFIER=sshd\nMESSAGE=" + Failure("203.0.113.30") + "\n"), 0);
  ASSERT_TRUE(WaitFor([&] { return !Actions().empty(); })) << d->Log();
  EXPECT_EQ(Actions(), std::vector<std::string>{"203.0.113.30 journal:SYSLOG_IDENTIFIER=sshd"});
  const std::string log = d->Log();
  EXPECT_NE(log.find(" sshd["), std::string::npos) << log;
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

}  // namespace
}  // namespace tavrind::testing
