// The daemon as a process: command line, start lines, fatal configuration errors, stop
// signals and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

// One enabled jail whose log path does not exist and whose ban command is `true`. It sets no
// max_retries, so each start that loads it prints the MaxRetries default notice checked further
// down. The stop, count and notice tests use it to get the daemon to "tavrind is running...".
constexpr const char* kMinimalJail = R"(jails:
  - name: demo
    enabled: true
    log_paths: ["/nonexistent/demo.log"]
    rules:
      - regexp: 'fail from (?P<ip>\S+)'
    actions:
      - name: noop
        ban_command: "true"
)";

// A process ended by a signal gives -1, so a crash can never pass as an expected status of 0, 1 or
// 2.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Matches whole lines exactly, so log and stdout text must go through StripHeaders first, and
// leading spaces count.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class DaemonTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The usage text expected on stderr has its default -config path inside the test's directory, so
  // it matches only for a daemon started by DaemonProcess with dir.path().
  std::string Usage() const {
    return "Usage of " + std::string(TAVRIND_TESTD_PATH) +
           ":\n  -config string\n    \tPath to configuration file (default \"" + dir.path() +
           "/tavrind.yaml\")\n";
  }
};

// The three start lines reach the log even for -h, so the log is opened before the flags are
// handled.
TEST_F(DaemonTest, HelpWritesStartLinesThenUsageAndExitsZero) {
  DaemonProcess d(dir.path(), {"-h"});
  EXPECT_EQ(ExitStatus(d.Wait()), 0);
  EXPECT_EQ(d.Stderr(), Usage());
  EXPECT_EQ(d.Stdout(), "");
  auto lines = StripHeaders(d.Log());
  // This is an ASSERT rather than an EXPECT, so the indexing of lines[0] to lines[2] below never
  // reads past the end.
  ASSERT_EQ(lines.size(), 3u) << d.Log();
  EXPECT_EQ(lines[0], "========================================");
  EXPECT_EQ(lines[1], "... Tavrin Starting...");
  EXPECT_EQ(lines[2], " Log File Fixed: " + d.LogPath());
}

TEST_F(DaemonTest, UndefinedOptionExitsTwo) {
  DaemonProcess d(dir.path(), {"-x"});
  // An unknown flag ends with status 2, with the flag error placed right before the same usage
  // text. The log still holds only the three start lines.
  EXPECT_EQ(ExitStatus(d.Wait()), 2);
  EXPECT_EQ(d.Stderr(), "flag provided but not defined: -x\n" + Usage());
  EXPECT_EQ(StripHeaders(d.Log()).size(), 3u);
}

TEST_F(DaemonTest, MissingConfigIsFatalOnStdoutAndInLog) {
  // "-h" here is the value of -config and not the help flag, so loading fails trying to open a
  // file named -h.
  DaemonProcess d(dir.path(), {"-config", "-h"});
  EXPECT_EQ(ExitStatus(d.Wait()), 1);
  const std::string message =
      " Error loading config: could not read main config: open -h: no such file or directory";
  auto out = StripHeaders(d.Stdout());
  ASSERT_EQ(out.size(), 1u) << d.Stdout();
  EXPECT_EQ(out[0], message);
  // The raw stdout line differs from the bare message because it starts with a date-and-time
  // header, which StripHeaders removes in the check above.
  EXPECT_NE(d.Stdout(), message + "\n") << "the fatal line carries the date-and-time header";
  EXPECT_TRUE(HasLine(StripHeaders(d.Log()), message)) << d.Log();
  // The fatal load error comes before the running line, so that line never appears.
  EXPECT_EQ(d.Log().find("tavrind is running..."), std::string::npos);
}

TEST_F(DaemonTest, InvalidConfigIsFatal) {
  // With no jails key at all the load is fatal. Compare AllJailsDisabledStillRuns, where jails
  // exist but none is enabled.
  dir.Write("tavrind.yaml", "general:\n  debug: true\n");
  DaemonProcess d(dir.path(), {});
  EXPECT_EQ(ExitStatus(d.Wait()), 1);
  EXPECT_TRUE(HasLine(StripHeaders(d.Stdout()), " Error loading config: no enabled jails found"))
      << d.Stdout();
}

TEST_F(DaemonTest, LogDirectoryUnderARegularFileIsFatal) {
  // The log directory cannot be made when its parent is a regular file.
  std::string blocker = dir.Write("blocker", "x");
  std::string out = dir.Path("out");
  // This test runs through system() with an environment assignment instead of DaemonProcess,
  // sending stdout to a file and dropping stderr. Unlike the config errors, the expected fatal
  // line has no date header.
  std::string cmd = "TAVRIND_LOG_PATH=" + blocker +
                    "/logs/tavrind.log " TAVRIND_TESTD_PATH " -h >" + out + " 2>/dev/null";
  // system() returns a wait status, so ExitStatus can decode it.
  int status = system(cmd.c_str());
  EXPECT_EQ(ExitStatus(status), 1);
  EXPECT_EQ(ReadFileOrEmpty(out), " FATAL: Could not create log directory " + blocker +
                                      "/logs: mkdir " + blocker + ": not a directory\n");
}

// Runs the daemon with `log` as its log path and -h; returns the exit status and stdout.
std::pair<int, std::string> StartWithLog(const TempDir& dir, const std::string& log) {
  // Every call reuses the same out file, and the shell's `>` truncates it, so each result holds
  // only that run's stdout.
  const std::string out = dir.Path("out");
  const std::string cmd =
      "TAVRIND_LOG_PATH=" + log + " " TAVRIND_TESTD_PATH " -h >" + out + " 2>/dev/null";
  const int status = system(cmd.c_str());
  return {ExitStatus(status), ReadFileOrEmpty(out)};
}

// In a log directory that other users can write, whoever can write it could plant the log's
// name: the daemon refuses to write its log through a symbolic link, into a file owned by
// another user, or into a file with another name.
TEST_F(DaemonTest, PlantedLogInASharedDirectoryIsFatal) {
  // chown and lchown to another uid, used below, need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  constexpr uid_t kNobody = 65534;
  const std::string shared = ", in a directory that other users can write\n";
  // The planting happens while the directory is still 0700 and owned by the test. dir_owner and
  // dir_mode are applied only afterwards, right before the daemon starts.
  struct Case {
    std::string name;
    mode_t dir_mode;
    uid_t dir_owner;
    std::function<void(const std::string& log)> plant;
    std::string cause;  // after "open <log>: ", to the end
  } cases[] = {
      {"symlink to a missing file", 0777, 0,
       [&](const std::string& log) {
         ASSERT_EQ(symlink(dir.Path("target").c_str(), log.c_str()), 0);
       },
       "a symbolic link" + shared},
      {"symlink in a sticky directory", 01777, 0,
       [&](const std::string& log) {
         ASSERT_EQ(symlink(dir.Path("target").c_str(), log.c_str()), 0);
       },
       "a symbolic link" + shared},
      {"symlink in a directory of another user", 0755, kNobody,
       [&](const std::string& log) {
         ASSERT_EQ(symlink(dir.Path("target").c_str(), log.c_str()), 0);
       },
       "a symbolic link" + shared},
      {"symlink in a group-writable directory", 0775, 0,
       [&](const std::string& log) {
         ASSERT_EQ(symlink(dir.Path("target").c_str(), log.c_str()), 0);
       },
       "a symbolic link" + shared},
      {"file of another user", 0777, 0,
       [&](const std::string& log) {
         WriteFile(log, "");
         ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
       },
       "owned by uid 65534" + shared},
      {"hard link to a file of root", 0777, 0,
       [&](const std::string& log) {
         // The target belongs to root like the log would, so the link count of 2 is the only thing
         // the daemon can object to.
         WriteFile(dir.Path("target"), "");
         ASSERT_EQ(link(dir.Path("target").c_str(), log.c_str()), 0);
       },
       "a file with 2 links" + shared},
      // Opening a FIFO for writing would wait for a reader for ever.
      {"fifo", 0777, 0, [&](const std::string& log) { ASSERT_EQ(mkfifo(log.c_str(), 0644), 0); },
       "no such device or address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logs = dir.Path("logs");
    // Clears the previous case's directory and target, so the check at the end of the loop sees
    // only what this case left.
    std::filesystem::remove_all(logs);
    std::filesystem::remove(dir.Path("target"));
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    const std::string log = logs + "/tavrind.log";
    c.plant(log);
    // The group is always set to 0, so only dir_owner and dir_mode vary between cases.
    ASSERT_EQ(lchown(logs.c_str(), c.dir_owner, 0), 0);
    ASSERT_EQ(chmod(logs.c_str(), c.dir_mode), 0);
    const auto [status, out] = StartWithLog(dir, log);
    EXPECT_EQ(status, 1);
    // The expected line has the form "FATAL: Could not open log file <log>: open <log>: <cause>",
    // with no date header.
    EXPECT_EQ(out, " FATAL: Could not open log file " + log + ": open " + log + ": " + c.cause);
    // ReadFileOrEmpty gives "" for a missing file too, so this passes whether the target was never
    // made or was left empty.
    EXPECT_EQ(ReadFileOrEmpty(dir.Path("target")), "");  // nothing written behind the name
  }
}

// The same directories with a log that nobody planted, and a symbolic link in a directory
// that only root can write, are used as always.
TEST_F(DaemonTest, OrdinaryLogsAreUsedAsBefore) {
  // No root is needed here. The 0755 symlink case is a directory that only its owner can write.
  struct Case {
    std::string name;
    mode_t dir_mode;
    bool symlink_to_target;
    bool existing;
  } cases[] = {
      {"new file in a shared directory", 0777, false, false},
      {"existing file in a sticky directory", 01777, false, true},
      {"symlink in a private directory", 0755, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logs = dir.Path("logs");
    std::filesystem::remove_all(logs);
    std::filesystem::remove(dir.Path("target"));
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    const std::string log = logs + "/tavrind.log";
    // When the log is a symbolic link, the records land in the target, so that is the file read
    // back.
    const std::string written = c.symlink_to_target ? dir.Path("target") : log;
    if (c.symlink_to_target) ASSERT_EQ(symlink(written.c_str(), log.c_str()), 0);
    if (c.existing) WriteFile(written, "earlier\n");
    ASSERT_EQ(chmod(logs.c_str(), c.dir_mode), 0);
    const auto [status, out] = StartWithLog(dir, log);
    EXPECT_EQ(status, 0) << out;
    auto lines = StripHeaders(ReadFileOrEmpty(written));
    ASSERT_FALSE(lines.empty());
    // The start line names the path the daemon was given, that is, the link and not its target.
    EXPECT_EQ(lines.back(), " Log File Fixed: " + log);
    // rfind with position 0 checks the prefix: the earlier content is kept and the file is
    // appended to, not truncated.
    if (c.existing) EXPECT_EQ(ReadFileOrEmpty(written).rfind("earlier\n", 0), 0u);
  }
}

// The parameter is the stop signal to send, instantiated below with SIGINT and SIGTERM.
class DaemonStopTest : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStopTest, StopSignalEndsWithStatusZero) {
  dir.Write("tavrind.yaml", kMinimalJail);
  DaemonProcess d(dir.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  d.Signal(GetParam());
  d.Signal(GetParam());  // a second signal in quick succession changes nothing
  EXPECT_EQ(ExitStatus(d.Wait()), 0);
  auto lines = StripHeaders(d.Log());
  // Exactly one stopping line shows that the second signal started no second shutdown.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopping tavrind..."), 1) << d.Log();
  EXPECT_TRUE(HasLine(lines, " Config loaded. Enabled Jails: 1")) << d.Log();
  auto running = std::find(lines.begin(), lines.end(), "tavrind is running...");
  ASSERT_NE(running, lines.end());
  // The stopping line comes straight after the running line, so nothing is logged in between.
  EXPECT_EQ(*(running + 1), "Stopping tavrind...");
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest, ::testing::Values(SIGINT, SIGTERM));

TEST_F(DaemonTest, CountsOnlyEnabledJails) {
  // Adds two jails to the list of kMinimalJail. "off" is disabled, and "also" is enabled through
  // the YAML boolean `yes`, so the expected count is 2 (demo and also).
  dir.Write("tavrind.yaml", std::string(kMinimalJail) + R"(  - name: off
    enabled: false
    log_paths: ["/nonexistent/x.log"]
    rules: [{regexp: '(?P<ip>x)'}]
    actions: [{name: a}]
  - name: also
    enabled: yes
    log_paths: ["/nonexistent/y.log"]
    rules: [{regexp: '(?P<ip>y)'}]
    actions: [{name: a}]
)");
  DaemonProcess d(dir.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  d.Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d.Wait()), 0);
  std::string log = d.Log();
  EXPECT_NE(log.find(" Config loaded. Enabled Jails: 2\n"), std::string::npos);
  // The count line must be followed by exactly one line break.
  EXPECT_EQ(log.find(" Config loaded. Enabled Jails: 2\n\n"), std::string::npos)
      << "no empty line after the count";
}

TEST_F(DaemonTest, AllJailsDisabledStillRuns) {
  // This jail has no enabled key, and the expected count of 0 shows that a missing key means
  // disabled. The daemon still runs.
  dir.Write("tavrind.yaml", R"(jails:
  - name: off
    log_paths: ["/nonexistent/x.log"]
    rules: [{regexp: '(?P<ip>x)'}]
    actions: [{name: a}]
)");
  DaemonProcess d(dir.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  EXPECT_NE(d.Log().find(" Config loaded. Enabled Jails: 0\n"), std::string::npos);
  d.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(d.Wait()), 0);
}

TEST_F(DaemonTest, IncludeFilesAreMergedAndLogged) {
  std::string inc = dir.Path("conf.d");
  // Two rules in this included jail give the "Rules count: 2" debug line below.
  dir.Write("conf.d/b.yaml", R"(jails:
  - name: inc
    enabled: true
    log_paths: ["/nonexistent/z.log"]
    rules: [{regexp: '(?P<ip>z)'}, {regexp: '(?P<ip>w)'}]
    actions: [{name: a}]
)");
  // include_dir is a glob pattern, and the loader logs the pattern as written.
  dir.Write("tavrind.yaml", "general:\n  include_dir: " + inc + "/*.yaml\n" + kMinimalJail);
  DaemonProcess d(dir.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  d.Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d.Wait()), 0);
  auto lines = StripHeaders(d.Log());
  // Leading spaces differ from record to record (none here, one or four elsewhere), and HasLine
  // compares them exactly.
  EXPECT_TRUE(HasLine(lines, "[LOADER] Loaded main config: " + dir.path() + "/tavrind.yaml"));
  EXPECT_TRUE(HasLine(lines, " [LOADER] Found 1 external config files in: " + inc + "/*.yaml"));
  EXPECT_TRUE(HasLine(lines, "    Merging jail config: " + inc + "/b.yaml"));
  EXPECT_TRUE(HasLine(lines, "DEBUG: Jail 'inc' loaded. Rules count: 2"));
  EXPECT_TRUE(HasLine(lines, " Config loaded. Enabled Jails: 2")) << d.Log();
  // In this order, right after the start lines, and the debug line adds no empty line.
  const std::vector<std::string> want = {
      " Log File Fixed: " + d.LogPath(),
      "[LOADER] Loaded main config: " + dir.path() + "/tavrind.yaml",
      " [LOADER] Found 1 external config files in: " + inc + "/*.yaml",
      "    Merging jail config: " + inc + "/b.yaml",
      "DEBUG: Jail 'inc' loaded. Rules count: 2",
      " Config loaded. Enabled Jails: 2",
  };
  // Indexes 0 and 1 are the separator and "Starting" lines, so the expected window begins at index
  // 2.
  ASSERT_GE(lines.size(), 2 + want.size()) << d.Log();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 2 + want.size()), want)
      << d.Log();
}

TEST_F(DaemonTest, LoaderRecordsAndNoticesPrecedeAValidationFailure) {
  // A second jail with the same name as the first, which fails validation after the main config
  // has been read.
  dir.Write("tavrind.yaml", std::string(kMinimalJail) + "  - name: demo\n");
  DaemonProcess d(dir.path(), {});
  EXPECT_EQ(ExitStatus(d.Wait()), 1);
  const std::string fatal = " Error loading config: duplicate jail name: demo";
  auto out = StripHeaders(d.Stdout());
  // The MaxRetries notice for the first demo jail is printed before the failure is reported.
  EXPECT_EQ(out, (std::vector<std::string>{
                     "  [Config] Jail 'demo' MaxRetries was 0. Defaulting to 3.", fatal}))
      << d.Stdout();
  auto lines = StripHeaders(d.Log());
  // Five lines: the three start lines, the loader record and the fatal line. The notice does not
  // appear among them.
  ASSERT_EQ(lines.size(), 5u) << d.Log();
  EXPECT_EQ(lines[3], "[LOADER] Loaded main config: " + dir.path() + "/tavrind.yaml");
  EXPECT_EQ(lines[4], fatal);
}

TEST_F(DaemonTest, RetryNoticeGoesToStdoutWithoutHeader) {
  dir.Write("tavrind.yaml", kMinimalJail);
  DaemonProcess d(dir.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running..."));
  d.Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d.Wait()), 0);
  // The notice is the whole of stdout with no date header, and it never reaches the log.
  EXPECT_EQ(d.Stdout(), "  [Config] Jail 'demo' MaxRetries was 0. Defaulting to 3.\n");
  EXPECT_EQ(d.Log().find("MaxRetries was 0"), std::string::npos);
}

}  // namespace
}  // namespace tavrind::testing
