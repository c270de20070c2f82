// Whole pipelines in the real daemon: lines appended to followed files lead to ban and
// unban commands run through the shell, with their exact log lines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

// Maps a wait status to the exit code, or -1 when the process did not exit normally (for example
// killed by a signal), so a crash never compares equal to 0.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The files a process holds open, as their resolved paths.
std::vector<std::string> OpenFiles(int pid) {
  // Lists /proc/<pid>/fd; if the directory cannot be opened the result is empty, which would make
  // the "not open" checks pass vacuously.
  std::vector<std::string> files;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[PATH_MAX];
      // readlink does not NUL-terminate, so the string is built from the returned length; "." and
      // ".." are not links, give n <= 0 and are skipped.
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
      if (n > 0) files.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(d);
  }
  return files;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = dir.Write("auth.log", "old fail from 203.0.113.99\n");
    actions = dir.Path("actions");
  }

  // A jail on `file` whose actions append "<kind> <ip> <jail>" to the actions file.
  std::string Jail(const std::string& name, const std::string& file, int max_retries,
                   const std::string& ban_time, const std::string& extra = "") const {
    // The YAML is built with fixed indentation: `extra` is appended after the actions and must
    // itself be indented as a jail key (four spaces). The {{.IP}} and {{.JailName}} placeholders
    // reach the shell quoted, as the expected "[EXEC]" lines show.
    return "  - name: " + name + "\n    enabled: true\n    log_paths: ['" + file +
           "']\n    rules:\n      - regexp: 'fail from (?P<ip>\\S+)'\n    max_retries: " +
           std::to_string(max_retries) + "\n    ban_time: " + ban_time +
           "\n    actions:\n      - name: rec\n        ban_command: 'echo ban {{.IP}} "
           "{{.JailName}} >> " +
           actions + "'\n        unban_command: 'echo unban {{.IP}} {{.JailName}} >> " + actions +
           "'\n" + extra;
  }

  std::unique_ptr<DaemonProcess> Start(const std::string& jails, const std::string& general = "",
                                       const std::string& cache_db = "") {
    // `general` replaces the default "debug: false" and must carry its own two-space indentation
    // and trailing newline.
    dir.Write("tavrind.yaml",
              "general:\n" + (general.empty() ? "  debug: false\n" : general) + "jails:\n" + jails);
    auto d = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{}, cache_db);
    // EXPECT rather than ASSERT so the daemon is still returned; a test then fails later with the
    // log printed.
    EXPECT_TRUE(d->WaitForLog("tavrind is running...")) << d->Log() << d->Stdout();
    return d;
  }

  std::vector<std::string> Actions() const { return SplitLines(ReadFileOrEmpty(actions)); }
  // Waits for at least n lines, not exactly n; tests compare the full list afterwards to catch
  // extra actions.
  bool WaitForActions(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return Actions().size() >= n; }, timeout);
  }

  TempDir dir;
  std::string auth, actions;
};

TEST_F(PipelineTest, BanThenUnbanWithExactLogLines) {
  auto d = Start(Jail("ssh", auth, 3, "1s"));
  AppendFile(auth, "fail from 203.0.113.7\nfail from 203.0.113.7\nfail from 10.0.0.1\n");
  AppendFile(auth, "fail from 203.0.113.7 with \"quotes\"\tand tab\n");
  ASSERT_TRUE(WaitForActions(2)) << d->Log();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.7 ssh", "unban 203.0.113.7 ssh"}));
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0);

  // Only the lines after "tavrind is running..." are compared, so start-up output may change
  // without affecting this test.
  auto lines = StripHeaders(d->Log());
  auto from = std::find(lines.begin(), lines.end(), "tavrind is running...");
  ASSERT_NE(from, lines.end());
  std::vector<std::string> tail(from + 1, lines.end());
  // The Reason field is the whole triggering line, JSON-style escaped: the quotes become \" and
  // the tab becomes \t.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "NOTICE  [ssh] Ban 203.0.113.7",
                      "🔒 [ssh] Banning 203.0.113.7 for 1s",
                      "🔒 [BAN TRIGGERED] IP: 203.0.113.7 | Jail: ssh | LogFile: " + auth +
                          " | Reason: \"fail from 203.0.113.7 with \\\"quotes\\\"\\tand tab\"",
                      " [EXEC] [ssh] ban (rec): echo ban '203.0.113.7' 'ssh' >> " + actions,
                      "🔓 [ssh] Unbanning 203.0.113.7",
                      " [EXEC] [ssh] unban (rec): echo unban '203.0.113.7' 'ssh' >> " + actions,
                      "Stopping tavrind...",
                  }));
}

TEST_F(PipelineTest, RepeatBansMakeTheSecondBanLastTwiceAsLong) {
  // With factor 2 the second ban lasts 2s (1s × 2), capped by max_ban_time; forget_after 1h keeps
  // the first ban remembered.
  auto d = Start(Jail("ssh", auth, 1, "1s",
                      "    repeat_bans:\n      factor: 2\n      max_ban_time: 1h\n"
                      "      forget_after: 1h\n"));
  // How long the address stays banned, from its ban command's line to its unban's.
  auto ban_and_measure = [&](size_t actions_before) {
    // Time runs from seeing the ban action to seeing the unban, so polling delay cuts both ends;
    // 1900ms leaves 100ms of slack below the expected 2s.
    AppendFile(auth, "fail from 203.0.113.7\n");
    EXPECT_TRUE(WaitForActions(actions_before + 1)) << d->Log();
    const auto banned = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForActions(actions_before + 2)) << d->Log();
    return std::chrono::steady_clock::now() - banned;
  };
  const auto first = ban_and_measure(0);
  // Two actions (ban, unban) already exist from the first round, so this round waits for the 3rd
  // and 4th lines.
  const auto second = ban_and_measure(2);
  EXPECT_GE(second, std::chrono::milliseconds(1900));
  EXPECT_GT(second, first);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.7 ssh", "unban 203.0.113.7 ssh",
                                                 "ban 203.0.113.7 ssh", "unban 203.0.113.7 ssh"}));
  const std::string log = d->Log();
  EXPECT_NE(log.find("🔒 [ssh] Banning 203.0.113.7 for 1s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("🔒 [ssh] Banning 203.0.113.7 for 2s\n"), std::string::npos) << log;
}

TEST_F(PipelineTest, TwoJailsOnOneFileBanIndependently) {
  // Three lines: jail a (threshold 2) bans at the second, b (threshold 3) at the third; each jail
  // keeps its own count.
  auto d = Start(Jail("a", auth, 2, "1h") + Jail("b", auth, 3, "1h"));
  AppendFile(auth, "fail from 203.0.113.8\nfail from 203.0.113.8\nfail from 203.0.113.8\n");
  ASSERT_TRUE(WaitForActions(2)) << d->Log();
  auto got = Actions();
  // The two jails run their commands independently, so the file order is not fixed; sorting makes
  // the check order-free.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ban 203.0.113.8 a", "ban 203.0.113.8 b"}));
}

TEST_F(PipelineTest, DisabledJailOpensNothingAndCountsNothing) {
  std::string other = dir.Write("other.log", "");
  std::string disabled = Jail("off", other, 1, "1h");
  // 13 is the length of "enabled: true", so only that text is replaced.
  disabled.replace(disabled.find("enabled: true"), 13, "enabled: false");
  auto d = Start(Jail("on", auth, 1, "1h") + disabled);
  auto files = OpenFiles(d->pid());
  EXPECT_NE(std::find(files.begin(), files.end(), auth), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), other), files.end());
  AppendFile(other, "fail from 203.0.113.9\n");
  AppendFile(auth, "fail from 203.0.113.10\n");
  ASSERT_TRUE(WaitForActions(1));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.10 on"}));
  EXPECT_EQ(d->Log().find("Watching file: " + other), std::string::npos);
}

TEST_F(PipelineTest, CacheDatabaseAddressesAreNeverBanned) {
  std::string db_path = dir.Path("cache.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE cache (data_key TEXT, data_value TEXT);"
                         "INSERT INTO cache VALUES ('public_ips', '[\"203.0.113.11\"]');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto d = Start(Jail("ssh", auth, 1, "1h"), "  whitelist: [203.0.113.12]\n", db_path);
  // With max_retries 1 any counted line bans at once, so only .13 may reach the actions file.
  AppendFile(auth, "fail from 203.0.113.11\nfail from 203.0.113.12\nfail from 203.0.113.13\n");
  ASSERT_TRUE(WaitForActions(1));
  // Stopping before comparing ensures no late ban of .11 or .12 can appear after the check.
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.13 ssh"}));
}

TEST_F(PipelineTest, UnreadableCacheDatabaseOnlyWarns) {
  auto d = Start(Jail("ssh", auth, 1, "1h"), "", dir.Path("missing/cache.db"));
  // The parent directory does not exist, so SQLite cannot create the file (result code 14);
  // start-up carries on and bans still work.
  EXPECT_NE(d->Log().find("⚠️ Warning: DB Whitelist load failed: query failed: unable to open "
                          "database file (14)\n"),
            std::string::npos)
      << d->Log();
  AppendFile(auth, "fail from 203.0.113.14\n");
  EXPECT_TRUE(WaitForActions(1));
}

TEST_F(PipelineTest, AnEndlessCacheViewOnlyWarns) {
  // Whoever owns the data directory may plant a view that never ends: start-up gives up on
  // it after its time limit and carries on.
  std::string db_path = dir.Path("cache.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // The WHERE n < 0 never holds, so the recursive query scans forever without yielding a row; only
  // the daemon's 2s limit ends it.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIEW cache AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
                         "SELECT n + 1 FROM r) SELECT 'public_ips' AS data_key, '[]' AS "
                         "data_value FROM r WHERE n < 0;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto d = Start(Jail("ssh", auth, 1, "1h"), "", db_path);
  EXPECT_NE(
      d->Log().find("⚠️ Warning: DB Whitelist load failed: query failed: took longer than "
                    "2s: interrupted (9)\n"),
      std::string::npos)
      << d->Log();
  AppendFile(auth, "fail from 203.0.113.15\n");
  EXPECT_TRUE(WaitForActions(1));
}

TEST_F(PipelineTest, HungCommandInOneJailDoesNotSlowAnother) {
  std::string slow_log = dir.Write("slow.log", "");
  // No unban_command and no ban_time: the only action is a command that sleeps ten minutes.
  std::string hang = "  - name: slow\n    enabled: true\n    log_paths: ['" + slow_log +
                     "']\n    rules: [{regexp: 'fail from (?P<ip>\\S+)'}]\n    max_retries: 1\n"
                     "    actions: [{name: hang, ban_command: 'sleep 600'}]\n";
  auto d = Start(hang + Jail("fast", auth, 1, "1h"));
  AppendFile(slow_log, "fail from 203.0.113.15\n");
  // Waiting for the slow jail's EXEC line ensures the sleep is running before the fast jail is
  // tested.
  ASSERT_TRUE(d->WaitForLog("[EXEC] [slow] ban (hang): sleep 600"));
  AppendFile(auth, "fail from 203.0.113.16\n");
  ASSERT_TRUE(WaitForActions(1)) << d->Log();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.16 fast"}));
  // The stop does not wait for the hung command.
  d->Signal(SIGTERM);
  // A 5s limit on the wait shows the stop does not wait out the 600s sleep.
  EXPECT_EQ(ExitStatus(d->Wait(std::chrono::seconds(5))), 0);
}

TEST_F(PipelineTest, StopRunsNoUnbanCommand) {
  auto d = Start(Jail("ssh", auth, 1, "1h"));
  AppendFile(auth, "fail from 203.0.113.17\n");
  ASSERT_TRUE(WaitForActions(1));
  // SIGINT stops the daemon like SIGTERM; the 1h ban is still active, and no unban may run on the
  // way out.
  d->Signal(SIGINT);
  EXPECT_EQ(ExitStatus(d->Wait()), 0);
  // Gives any unban command started during shutdown time to write before the file is read.
  usleep(200 * 1000);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.17 ssh"}));
  EXPECT_EQ(d->Log().find("Unbanning"), std::string::npos);
}

TEST_F(PipelineTest, RotatedFileKeepsBeingFollowed) {
  auto d = Start(Jail("ssh", auth, 2, "1h"));
  AppendFile(auth, "fail from 203.0.113.18\n");
  // Waiting until the file is watched makes the first strike come from the original file before it
  // is renamed away.
  ASSERT_TRUE(WaitFor([&] { return d->Log().find("Watching file") != std::string::npos; }));
  ASSERT_EQ(rename(auth.c_str(), (auth + ".1").c_str()), 0);
  // The new file at the same path holds the second strike; with max_retries 2 the ban shows the
  // count carried over the rotation.
  WriteFile(auth, "fail from 203.0.113.18\n");
  ASSERT_TRUE(WaitForActions(1)) << d->Log();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.18 ssh"}));
}

TEST_F(PipelineTest, ShellCommandsSeeNoDaemonDescriptor) {
  // The command fails on purpose so that its output (ls's own descriptors) is logged.
  std::string jail = "  - name: fd\n    enabled: true\n    log_paths: ['" + auth +
                     "']\n    rules: [{regexp: 'fail from (?P<ip>\\S+)'}]\n    max_retries: 1\n"
                     "    actions: [{name: fds, ban_command: 'ls -l /proc/self/fd/; exit 3'}]\n";
  auto d = Start(jail);
  AppendFile(auth, "fail from 203.0.113.19\n");
  // Exit status 3 makes the daemon log the command's output, which is the only way to see ls's
  // listing.
  ASSERT_TRUE(d->WaitForLog("    Execution failed: exit status 3"));
  std::string log = d->Log();
  size_t output = log.find("exit status 3 | Output: ");
  ASSERT_NE(output, std::string::npos);
  // The listing runs from the output marker to the "Execution failed" line that follows it.
  std::string listing = log.substr(output, log.find("    Execution failed") - output);
  EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(d->LogPath()), std::string::npos) << listing;
  EXPECT_EQ(listing.find(auth), std::string::npos) << listing;
  EXPECT_EQ(listing.find("inotify"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("eventfd"), std::string::npos) << listing;
  // ls opens fd 3 itself to read the directory; any fd 4 would be a descriptor left open by the
  // daemon.
  EXPECT_EQ(listing.find(" 4 -> "), std::string::npos) << "only 0-2 and ls's own 3: " << listing;
}

}  // namespace
}  // namespace tavrind::testing
