// general.state_file with the real daemon across restarts: bans keep their end and run no
// command again on the same boot, and run again after a reboot (another boot id); a ban
// that ended while the daemon was down is lifted at start; strikes and growing bans go on
// where they stopped; kill -9 during a flood of bans loses and doubles nothing; a corrupt
// file is moved aside, a symbolic link and a second daemon are refused; -status reads the
// file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string Line(const std::string& ip) { return "Dec 14 06:24:04 host sshd[1]: fail from " + ip; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One daemon with a state file, restarted by the test.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = dir.Write("auth.log", "");
    bans = dir.Path("bans");
    state = dir.Path("state.db");
    boot = dir.Write("boot_id", "11111111-2222-3333-4444-555555555555\n");
    ::setenv("TAVRIND_BOOT_ID_PATH", boot.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TAVRIND_BOOT_ID_PATH"); }

  void Configure(const std::string& jail_extra, const std::string& ban_time = "1h",
                 int max_retries = 1) {
    dir.Write("tavrind.yaml", "general:\n  state_file: " + state +
                                  "\n"
                                  "jails:\n"
                                  "  - name: sshd\n"
                                  "    enabled: true\n"
                                  "    log_paths: [" +
                                  auth + "]\n    max_retries: " + std::to_string(max_retries) +
                                  "\n    ban_time: " + ban_time + "\n" + jail_extra +
                                  "    rules:\n"
                                  "      - regexp: 'fail from (?P<ip>\\S+)'\n"
                                  "    actions:\n"
                                  "      - name: record\n"
                                  "        ban_command: echo ban {{.IP}} >> " +
                                  bans +
                                  "\n"
                                  "        unban_command: echo unban {{.IP}} >> " +
                                  bans + "\n");
  }
  // Starts the daemon and waits until this run (the log is kept across runs) is running.
  void Start() {
    const size_t runs = Count(ReadFileOrEmpty(dir.Path("tavrind.log")), "tavrind is running...");
    daemon = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    ASSERT_TRUE(WaitFor([&] { return Count(daemon->Log(), "tavrind is running...") > runs; }))
        << daemon->Log() << daemon->Stdout();
  }
  void Stop() {
    daemon->Signal(SIGTERM);
    ASSERT_EQ(ExitStatus(daemon->Wait()), 0) << daemon->Log();
  }
  void Strike(const std::string& ip) { AppendFile(auth, Line(ip) + "\n"); }
  std::string Bans() const { return ReadFileOrEmpty(bans); }
  bool WaitForBans(const std::string& text, size_t times = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitFor([&] { return Count(Bans(), text) >= times; }, timeout);
  }
  // The log of the current run only (the log file is kept across restarts).
  std::string RunLog() const {
    const std::string log = daemon->Log();
    return log.substr(log.rfind("... Tavrin Starting..."));
  }

  TempDir dir;
  std::string auth, bans, state, boot;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(StateTest, BanSurvivesRestartWithItsEndAndNoCommandRunsAgain) {
  Configure("", "3s");
  Start();
  Strike("192.0.2.1");
  ASSERT_TRUE(WaitForBans("ban 192.0.2.1\n")) << daemon->Log();
  const auto banned = std::chrono::steady_clock::now();
  Stop();
  Start();
  EXPECT_NE(RunLog().find("💾 [sshd] Restored from the state file: 1 ban, 0 offenders, 0 tracked "
                          "addresses"),
            std::string::npos)
      << RunLog();
  // Still banned: a new failure is dropped, and nothing ran again.
  Strike("192.0.2.1");
  ASSERT_TRUE(WaitForBans("unban 192.0.2.1\n")) << daemon->Log();
  const auto lifted = std::chrono::steady_clock::now() - banned;
  EXPECT_EQ(Bans(), "ban 192.0.2.1\nunban 192.0.2.1\n");
  EXPECT_GT(lifted, std::chrono::milliseconds(2500));
  EXPECT_LT(lifted, std::chrono::milliseconds(6000));
}

TEST_F(StateTest, BanThatEndedWhileStoppedIsLiftedAtStart) {
  Configure("", "1s");
  Start();
  Strike("198.51.100.7");
  ASSERT_TRUE(WaitForBans("ban 198.51.100.7\n"));
  Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Start();
  EXPECT_EQ(Bans(), "ban 198.51.100.7\nunban 198.51.100.7\n");
  EXPECT_NE(RunLog().find("🔓 [sshd] Unbanning 198.51.100.7"), std::string::npos) << RunLog();
}

TEST_F(StateTest, AnotherBootRunsTheBanCommandsAgain) {
  Configure("");
  Start();
  Strike("2001:db8::5");
  ASSERT_TRUE(WaitForBans("ban 2001:db8::5\n"));
  Stop();
  WriteFile(boot, "99999999-2222-3333-4444-555555555555\n");
  Start();
  EXPECT_EQ(Bans(), "ban 2001:db8::5\nban 2001:db8::5\n");
  EXPECT_NE(RunLog().find("💾 [sshd] The machine has rebooted since the state was stored: the ban "
                          "commands of 1 ban ran again"),
            std::string::npos)
      << RunLog();
}

TEST_F(StateTest, StrikesAndGrowingBansGoOnWhereTheyStopped) {
  Configure("    repeat_bans:\n      factor: 2\n      max_ban_time: 1h\n      forget_after: 1h\n",
            "300ms", 1);
  Start();
  for (int n = 1; n <= 3; ++n) {
    // A line that comes while the previous unban's commands still run is dropped as
    // already banned: strike again until the ban comes.
    for (int tries = 0; tries < 10 && Count(Bans(), "ban 203.0.113.9\n") < size_t(2 * n - 1);
         ++tries) {
      Strike("203.0.113.9");
      WaitForBans("ban 203.0.113.9\n", 2 * n - 1, std::chrono::seconds(1));
    }
    ASSERT_TRUE(WaitForBans("unban 203.0.113.9\n", n, std::chrono::seconds(10))) << daemon->Log();
  }
  EXPECT_NE(daemon->Log().find("Banning 203.0.113.9 for 1.2s"), std::string::npos);
  Stop();
  Start();
  EXPECT_NE(RunLog().find("1 offender"), std::string::npos) << RunLog();
  Strike("203.0.113.9");
  ASSERT_TRUE(daemon->WaitForLog("Banning 203.0.113.9 for 2.4s")) << RunLog();
}

TEST_F(StateTest, StrikesCountedBeforeAStopCountAfterIt) {
  Configure("", "1h", 5);
  Start();
  for (int i = 0; i < 4; ++i) Strike("192.0.2.44");
  ASSERT_TRUE(WaitFor([&] { return daemon->Log().empty() == false; }));
  // The fourth strike is counted before the stop: the snapshot at stop holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Stop();
  Start();
  EXPECT_NE(RunLog().find("1 tracked address"), std::string::npos) << RunLog();
  Strike("192.0.2.44");
  ASSERT_TRUE(WaitForBans("ban 192.0.2.44\n")) << RunLog();
}

// kill -9 at random moments during a flood of bans, again and again: every ban whose
// command ran is, in the end, lifted exactly once after it, and no address is banned twice
// without an unban between.
TEST_F(StateTest, KilledDuringAFloodLosesAndDoublesNoBan) {
  Configure("", "2s");
  std::mt19937 random(20261215);
  int next = 0;
  for (int round = 0; round < 20; ++round) {
    Start();
    std::string lines;
    for (int i = 0; i < 30; ++i, ++next) {
      lines += Line("203.0." + std::to_string(next / 250) + "." + std::to_string(next % 250 + 1));
      lines += "\n";
    }
    AppendFile(auth, lines);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    daemon->Signal(SIGKILL);
    daemon->Wait();
  }
  Start();
  // Every ban is over within its 2 s (and those stored as pending are lifted at start).
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::map<std::string, std::vector<std::string>> history;  // address -> its commands in order
  for (const std::string& line : SplitLines(Bans())) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    history[line.substr(space + 1)].push_back(line.substr(0, space));
  }
  ASSERT_FALSE(history.empty());
  for (const auto& [ip, commands] : history) {
    bool in_force = false;
    for (const std::string& c : commands) {
      if (c == "ban") {
        EXPECT_FALSE(in_force) << ip << " banned twice without an unban";
        in_force = true;
      } else {
        in_force = false;  // an unban of a ban that may not have run is harmless
      }
    }
    EXPECT_FALSE(in_force) << ip << " was never lifted";
  }
}

TEST_F(StateTest, CorruptFileIsMovedAsideAndTheDaemonStarts) {
  Configure("");
  WriteFile(state, std::string(4096, 'x'));
  Start();
  EXPECT_NE(RunLog().find("⚠️ State file " + state + " could not be used"), std::string::npos)
      << RunLog();
  EXPECT_NE(RunLog().find("moved aside to " + state + ".corrupt."), std::string::npos);
  Strike("192.0.2.8");
  ASSERT_TRUE(WaitForBans("ban 192.0.2.8\n"));
}

TEST_F(StateTest, SymbolicLinkAndSecondDaemonAreRefused) {
  Configure("");
  Start();
  // A second daemon on the same file stops at start-up.
  TempDir other;
  other.Write("tavrind.yaml", ReadFileOrEmpty(dir.Path("tavrind.yaml")));
  DaemonProcess second(other.path(), {});
  EXPECT_EQ(ExitStatus(second.Wait()), 1);
  EXPECT_NE(second.Log().find("Error opening state file"), std::string::npos) << second.Log();
  Stop();

  const std::string link = dir.Path("link.db");
  ASSERT_EQ(::symlink(state.c_str(), link.c_str()), 0);
  other.Write("tavrind.yaml", ReplaceAll(ReadFileOrEmpty(dir.Path("tavrind.yaml")), state, link));
  DaemonProcess linked(other.path(), {});
  EXPECT_EQ(ExitStatus(linked.Wait()), 1);
  EXPECT_NE(linked.Log().find("Error opening state file"), std::string::npos) << linked.Log();
}

TEST_F(StateTest, StatusReadsTheBansOfEarlierRunsFromTheFile) {
  Configure("");
  Start();
  Strike("192.0.2.77");
  ASSERT_TRUE(WaitForBans("ban 192.0.2.77\n"));
  Stop();
  Start();
  // Without -config: the configuration the daemon's log names.
  const ProgramOutcome status =
      RunProgram({TAVRIND_CHECK_PATH, "-status", "-log", daemon->LogPath()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("bans: from the state file " + state), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("jail sshd: 1 address banned"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  192.0.2.77  since "), std::string::npos) << status.out;
  // The ban time, not the moment its commands took on top of it.
  EXPECT_NE(status.out.find("  for 1h0m0s  left about "), std::string::npos) << status.out;
}

}  // namespace
}  // namespace tavrind::testing
