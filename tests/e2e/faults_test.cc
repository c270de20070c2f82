// The real daemon under resource faults: its own log on a full or read-only file system,
// no shell on PATH, commands that misbehave (close their output and linger, leave a
// background child holding their output, never end, print megabytes) and a flood of
// distinct addresses. None of them may crash or wedge it.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Whether the process holds `path` open.
bool HoldsOpen(int pid, const std::string& path) {
  bool found = false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[PATH_MAX];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
    }
    closedir(d);
  }
  return found;
}

// Child processes of `pid` (zombies included).
int Children(int pid) {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string stat = ReadFileOrEmpty(std::string("/proc/") + e->d_name + "/stat");
      size_t paren = stat.rfind(')');
      int ppid = 0;
      char state = 0;
      if (paren != std::string::npos &&
          sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

// Sets an environment variable for the daemons started in its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = dir.Write("auth.log", "");
    actions = dir.Path("actions");
  }

  // A jail on `file` banning at `max_retries` strikes of "fail from <ip>"; by default its
  // actions append "<kind> <ip> <jail>" to the actions file.
  std::string Jail(const std::string& name, const std::string& file, int max_retries = 1,
                   const std::string& ban_time = "1h", std::string ban_command = "",
                   const std::string& extra = "") const {
    if (ban_command.empty()) ban_command = "echo ban {{.IP}} {{.JailName}} >> " + actions;
    return "  - name: " + name + "\n    enabled: true\n    log_paths: ['" + file +
           "']\n    rules:\n      - regexp: 'fail from (?P<ip>\\S+)'\n    max_retries: " +
           std::to_string(max_retries) + "\n    ban_time: " + ban_time +
           "\n    actions:\n      - name: rec\n        ban_command: '" + ban_command +
           "'\n        unban_command: 'echo unban {{.IP}} {{.JailName}} >> " + actions + "'\n" +
           extra;
  }

  std::unique_ptr<DaemonProcess> Start(const std::string& jails, bool wait_for_log = true) {
    dir.Write("tavrind.yaml", "general:\n  debug: false\njails:\n" + jails);
    auto d = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    if (wait_for_log) {
      EXPECT_TRUE(d->WaitForLog("tavrind is running...")) << d->Log() << d->Stdout();
    }
    return d;
  }

  std::vector<std::string> Actions() const { return SplitLines(ReadFileOrEmpty(actions)); }
  bool WaitForActions(size_t n, milliseconds timeout = seconds(10)) const {
    return WaitFor([&] { return Actions().size() >= n; }, timeout);
  }

  // Stops the daemon and expects it to end with status 0 within `timeout`.
  static void ExpectStops(DaemonProcess& d, milliseconds timeout = seconds(3)) {
    d.Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(d.Wait(timeout)), 0);
  }

  TempDir dir;
  std::string auth, actions;
};

TEST_F(FaultsTest, LogOnFullDiskLosesRecordsSilentlyAndBansGoOn) {
  // Every write to /dev/full fails with ENOSPC; opening it for appending works.
  ASSERT_EQ(symlink("/dev/full", dir.Path("tavrind.log").c_str()), 0);
  auto d = Start(Jail("ssh", auth, 2, "1s"), /*wait_for_log=*/false);
  // Without a log the only sign of readiness is the followed file held open.
  char followed[PATH_MAX];
  ASSERT_NE(realpath(auth.c_str(), followed), nullptr);
  ASSERT_TRUE(WaitFor([&] { return HoldsOpen(d->pid(), followed); })) << d->Stdout();
  AppendFile(auth, "fail from 203.0.113.1\nfail from 203.0.113.1\n");
  AppendFile(auth, "fail from 203.0.113.2\nfail from 203.0.113.2\n");
  ASSERT_TRUE(WaitForActions(4));
  auto got = Actions();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ban 203.0.113.1 ssh", "ban 203.0.113.2 ssh",
                                           "unban 203.0.113.1 ssh", "unban 203.0.113.2 ssh"}));
  ExpectStops(*d);
  EXPECT_EQ(d->Stdout(), "");
  EXPECT_EQ(d->Stderr(), "");
}

// Sets the limits on open descriptors of this process (and so of the daemons it starts)
// for its lifetime. Raising a hard limit again needs root.
class ScopedDescriptorLimit {
 public:
  ScopedDescriptorLimit(rlim_t soft, rlim_t hard) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit rl = {soft, hard};
    ok_ = setrlimit(RLIMIT_NOFILE, &rl) == 0;
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_;
  bool ok_ = false;
};

class ManyFilesTest : public FaultsTest {
 protected:
  // `n` followed files many/f000.log ... and a jail following them all.
  std::vector<std::string> MakeFiles(int n) {
    std::filesystem::create_directory(dir.Path("many"));
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
      char name[32];
      snprintf(name, sizeof name, "many/f%03d.log", i);
      files.push_back(dir.Write(name, ""));
    }
    return files;
  }
};

// With the soft limit of many service managers (1,024 here 100) the daemon raises it to the
// hard limit, so every matched file is followed.
TEST_F(ManyFilesTest, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 1024) GTEST_SKIP() << "hard limit " << rl.rlim_max;
  const std::vector<std::string> files = MakeFiles(150);
  std::unique_ptr<DaemonProcess> d;
  {
    ScopedDescriptorLimit limit(100, rl.rlim_max);
    ASSERT_TRUE(limit.ok());
    d = Start(Jail("many", dir.Path("many/*.log")));
  }
  AppendFile(files.back(), "fail from 203.0.113.9\n");
  EXPECT_TRUE(WaitForActions(1)) << d->Log();
  EXPECT_EQ(d->Log().find("could not open"), std::string::npos) << d->Log();
  ExpectStops(*d);
}

// With a hard limit too low for every file, the files that would take the descriptors kept
// for commands are not followed, each with one message naming it, and bans still run.
TEST_F(ManyFilesTest, DescriptorsAreKeptForCommandsWhenFilesAreTooMany) {
  if (geteuid() != 0) GTEST_SKIP() << "restoring the hard limit needs root";
  const std::vector<std::string> files = MakeFiles(150);
  std::unique_ptr<DaemonProcess> d;
  {
    ScopedDescriptorLimit limit(128, 128);
    ASSERT_TRUE(limit.ok());
    d = Start(Jail("many", dir.Path("many/*.log")));
  }
  const std::string log = d->Log();
  for (const std::string& f : {files[0], files[20]}) {
    EXPECT_EQ(log.find("could not open " + f + ":"), std::string::npos) << f;
  }
  for (const std::string& f : {files[100], files.back()}) {
    const std::string message = "Log watcher: could not open " + f +
                                ": too many open files (64 descriptors are kept "
                                "for commands)\n";
    const size_t at = log.find(message);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(message, at + 1), std::string::npos) << "logged twice: " << f;
  }
  // Bans run commands in the kept descriptors.
  AppendFile(files[0], "fail from 203.0.113.1\n");
  AppendFile(files[1], "fail from 203.0.113.2\n");
  EXPECT_TRUE(WaitForActions(2)) << d->Log();
  EXPECT_EQ(d->Log().find("Execution failed"), std::string::npos) << d->Log();
  ExpectStops(*d);
}

// A real file system for the log that fills up in the middle of the run: short writes,
// then ENOSPC. (A read-only remount is refused while the daemon holds the log open for
// writing, so EROFS cannot be had this way; it takes the same path as ENOSPC.) Needs the
// right to mount.
class SmallLogFileSystemTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    mnt = dir.Path("logfs");
    mkdir(mnt.c_str(), 0755);
    if (mount("tavrind-test", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(mnt.c_str(), MNT_DETACH);
  }

  std::string mnt;
  bool mounted = false;
};

TEST_F(SmallLogFileSystemTest, LogFillsUpMidRunAndBansGoOn) {
  // Leave about one page for the log: the start lines fit, the ban records soon do not.
  {
    std::ofstream filler(mnt + "/filler", std::ios::binary);
    filler << std::string(15 * 4096, 'f');
  }
  ASSERT_EQ(symlink((mnt + "/tavrind.log").c_str(), dir.Path("tavrind.log").c_str()), 0);
  auto d = Start(Jail("ssh", auth, 1, "1h"));

  std::string strikes;
  for (int i = 1; i <= 30; ++i) strikes += "fail from 203.0.113." + std::to_string(i) + "\n";
  AppendFile(auth, strikes);
  ASSERT_TRUE(WaitForActions(30)) << Actions().size();
  EXPECT_LE(ReadFileOrEmpty(mnt + "/tavrind.log").size(), 4096u);

  // Once there is room again, the next records are written.
  ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0);
  AppendFile(auth, "fail from 203.0.113.31\n");
  ASSERT_TRUE(WaitForActions(31)) << Actions().size();
  EXPECT_TRUE(
      d->WaitForLog(" [EXEC] [ssh] ban (rec): echo ban '203.0.113.31' 'ssh' >> " + actions));
  ExpectStops(*d);
  EXPECT_EQ(d->Stdout(), "");
}

// Without a shell no ban command can run, so no ban happens; an unban command (of a jail
// whose actions have no ban command, so that its bans happen) fails the same way.
TEST_F(FaultsTest, NoShellOnPathIsLoggedForEveryCommandAndTheDaemonGoesOn) {
  ScopedEnv path("PATH", "/nonexistent");
  const std::string late = dir.Write("late.log", "");
  auto d = Start(Jail("ssh", auth, 1, "1s") +
                 "  - name: late\n    enabled: true\n    log_paths: ['" + late +
                 "']\n    rules:\n      - regexp: 'fail from (?P<ip>\\S+)'\n    max_retries: 1\n"
                 "    ban_time: 1s\n    actions:\n      - name: rec\n        unban_command: "
                 "'echo unban {{.IP}}'\n");
  AppendFile(auth, "fail from 203.0.113.3\n");
  ASSERT_TRUE(d->WaitForLog("⚠️ [ssh] Ban of 203.0.113.3 failed: every ban command failed"))
      << d->Log();
  AppendFile(auth, "fail from 203.0.113.3\n");
  ASSERT_TRUE(WaitFor([&] {
    auto lines = StripHeaders(d->Log());
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.starts_with("⚠️ [ssh] Ban of 203.0.113.3 failed");
           }) == 2;
  })) << d->Log();
  AppendFile(late, "fail from 203.0.113.4\n");
  ASSERT_TRUE(d->WaitForLog("🔓 [late] Unbanning 203.0.113.4")) << d->Log();
  ASSERT_TRUE(WaitFor([&] {
    return StripHeaders(d->Log()).back() ==
           "    Execution failed: exec: \"sh\": executable file not found in $PATH";
  }));
  const std::string not_found = "exec: \"sh\": executable file not found in $PATH";
  auto lines = StripHeaders(d->Log());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), not_found + " | Output: "), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "    Execution failed: " + not_found), 3);
  EXPECT_EQ(Children(d->pid()), 0);
  ExpectStops(*d);
}

// The -status listing as JSON.
nlohmann::json Status(const std::string& log) {
  const ProgramOutcome o = RunProgram({TAVRIND_CHECK_PATH, "-status", "-log", log, "-json"});
  EXPECT_EQ(o.status, 0) << o.err;
  return nlohmann::json::parse(o.out, nullptr, /*allow_exceptions=*/false);
}

// A ban whose command fails is no ban: the log says so right after the command's failure,
// -status does not list it, and the address's next strike tries again (at a threshold of
// two, one strike more would not have reached it afresh). Once the command works the ban
// holds and is lifted when its time is up. A ban one of whose two commands failed holds,
// and -status says how many failed.
TEST_F(FaultsTest, FailedBanIsTriedAgainAtTheNextStrikeUntilItsCommandWorks) {
  const std::string ready = dir.Path("firewall-ready");
  const std::string part = dir.Write("part.log", "");
  auto d = Start(
      Jail("ssh", auth, 2, "3s",
           "test -e " + ready + " && echo ban {{.IP}} {{.JailName}} >> " + actions) +
      Jail("part", part, 1, "1h", "", "      - name: broken\n        ban_command: 'exit 4'\n"));
  const std::string failed =
      "⚠️ [ssh] Ban of 203.0.113.20 failed: every ban command failed, so it is not banned; its "
      "next strike tries again";
  const auto count = [&](const std::string& line) {
    auto lines = StripHeaders(d->Log());
    return std::count(lines.begin(), lines.end(), line);
  };
  const auto banned = [&](const std::string& jail) {
    std::vector<std::string> out;
    const nlohmann::json status = Status(d->LogPath());
    for (const auto& j : status["jails"]) {
      if (j["name"] != jail) continue;
      for (const auto& b : j["bans"]) out.push_back(b["address"]);
    }
    return out;
  };

  AppendFile(auth, "fail from 203.0.113.20\nfail from 203.0.113.20\n");
  ASSERT_TRUE(WaitFor([&] { return count(failed) == 1; })) << d->Log();
  {
    const auto lines = StripHeaders(d->Log());
    const auto at = std::find(lines.begin(), lines.end(), failed);
    ASSERT_GE(at - lines.begin(), 3);
    EXPECT_EQ(*(at - 1), "    Execution failed: exit status 1");
    EXPECT_TRUE((at - 3)->starts_with(" [EXEC] [ssh] ban (rec): test -e ")) << *(at - 3);
  }
  EXPECT_EQ(banned("ssh"), std::vector<std::string>{});

  // One more strike: the ban is tried again, and fails again.
  AppendFile(auth, "fail from 203.0.113.20\n");
  ASSERT_TRUE(WaitFor([&] { return count(failed) == 2; })) << d->Log();
  EXPECT_EQ(count("🔒 [ssh] Banning 203.0.113.20 for 3s"), 2);
  EXPECT_EQ(Actions(), std::vector<std::string>{});

  // The firewall is back: the next strike bans, and the ban ends after its time.
  WriteFile(ready, "");
  AppendFile(auth, "fail from 203.0.113.20\n");
  ASSERT_TRUE(WaitForActions(1)) << d->Log();
  EXPECT_EQ(Actions(), std::vector<std::string>{"ban 203.0.113.20 ssh"});
  EXPECT_EQ(count("🔒 [ssh] Banning 203.0.113.20 for 3s"), 3);
  EXPECT_EQ(banned("ssh"), std::vector<std::string>{"203.0.113.20"}) << d->Log();
  ASSERT_TRUE(WaitForActions(2)) << d->Log();
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"ban 203.0.113.20 ssh", "unban 203.0.113.20 ssh"}));
  EXPECT_TRUE(d->WaitForLog("🔓 [ssh] Unbanning 203.0.113.20"));
  EXPECT_EQ(count(failed), 2);

  // One command of two fails: banned, and -status says so.
  AppendFile(part, "fail from 203.0.113.21\n");
  ASSERT_TRUE(WaitForActions(3)) << d->Log();
  ASSERT_TRUE(d->WaitForLog("    Execution failed: exit status 4")) << d->Log();
  const nlohmann::json status = Status(d->LogPath());
  ASSERT_TRUE(status["jails"].is_array()) << status.dump();
  bool listed = false;
  for (const auto& j : status["jails"]) {
    if (j["name"] != "part") continue;
    ASSERT_EQ(j["bans"].size(), 1u) << status.dump();
    EXPECT_EQ(j["bans"][0]["address"], "203.0.113.21");
    EXPECT_EQ(j["bans"][0]["ban_commands"], 2);
    EXPECT_EQ(j["bans"][0]["failed_ban_commands"], 1);
    listed = true;
  }
  EXPECT_TRUE(listed) << status.dump();
  ExpectStops(*d);
}

TEST_F(FaultsTest, CommandThatClosesItsOutputAndLingersHoldsOnlyItsOwnJail) {
  std::string quiet_log = dir.Write("quiet.log", "");
  auto d = Start(Jail("quiet", quiet_log, 1, "1h",
                      "exec >&- 2>&-; sleep 3; echo ban {{.IP}} {{.JailName}} >> " + actions) +
                 Jail("other", auth));
  AppendFile(quiet_log, "fail from 203.0.113.5\n");
  ASSERT_TRUE(d->WaitForLog("[EXEC] [quiet] ban (rec)"));
  AppendFile(quiet_log, "fail from 203.0.113.6\n");  // waits for the first command
  AppendFile(auth, "fail from 203.0.113.7\n");
  ASSERT_TRUE(WaitForActions(1));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.7 other"}));
  ASSERT_TRUE(WaitForActions(3));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.7 other", "ban 203.0.113.5 quiet",
                                                 "ban 203.0.113.6 quiet"}));
  EXPECT_TRUE(WaitFor([&] { return Children(d->pid()) == 0; }, seconds(2)));
  EXPECT_EQ(d->Log().find("Execution failed"), std::string::npos) << d->Log();
  ExpectStops(*d);
}

// A background child that keeps the output pipe open after the shell has exited: the jail
// goes on at the shell's exit, and the shell is reaped.
TEST_F(FaultsTest, BackgroundChildHoldingTheOutputDoesNotHoldTheJail) {
  auto d =
      Start(Jail("bg", auth, 1, "1h",
                 "(sleep 15; true) & echo started; echo ban {{.IP}} {{.JailName}} >> " + actions));
  AppendFile(auth, "fail from 203.0.113.11\n");
  ASSERT_TRUE(d->WaitForLog("[EXEC] [bg] ban (rec)"));
  AppendFile(auth, "fail from 203.0.113.12\n");
  ASSERT_TRUE(WaitForActions(2, seconds(10))) << d->Log();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.11 bg", "ban 203.0.113.12 bg"}));
  // The background children belong to init now; no shell of ours is left, not even a zombie.
  EXPECT_TRUE(WaitFor([&] { return Children(d->pid()) == 0; }, seconds(2)));
  EXPECT_EQ(d->Log().find("Execution failed"), std::string::npos) << d->Log();
  ExpectStops(*d);
}

// An action's time limit ends a command that never ends; its failure is logged and the
// jail's next ban runs.
TEST_F(FaultsTest, TimeoutEndsAHungCommandAndTheJailGoesOn) {
  auto d = Start(
      Jail("slow", auth, 1, "1h", "sleep 30; echo late >> " + actions, "        timeout: 1s\n"));
  AppendFile(auth, "fail from 203.0.113.13\nfail from 203.0.113.14\n");
  const std::string failed = "    Execution failed: timed out after 1s: signal: terminated";
  ASSERT_TRUE(WaitFor(
      [&] {
        auto lines = StripHeaders(d->Log());
        return std::count(lines.begin(), lines.end(), failed) == 2;
      },
      seconds(15)))
      << d->Log();
  auto lines = StripHeaders(d->Log());
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "timed out after 1s: signal: terminated | Output: "),
      2);
  EXPECT_TRUE(WaitFor([&] { return Children(d->pid()) == 0; }, seconds(2)));
  EXPECT_EQ(Actions(), std::vector<std::string>{});
  ExpectStops(*d);
}

// Output is kept as its first and last 64 KiB with the count of what was left out, so a
// command printing without end neither fills the memory nor the log.
TEST_F(FaultsTest, CommandPrintingMegabytesIsLoggedAsHeadAndTail) {
  constexpr size_t kBytes = 20'000'000;
  constexpr size_t kKeep = 65536;
  auto d = Start(Jail("loud", auth, 1, "1h",
                      "head -c " + std::to_string(kBytes) + " /dev/zero | tr \"\\0\" x; exit 1",
                      "      - name: after\n        ban_command: 'echo ban {{.IP}} {{.JailName}} "
                      ">> " +
                          actions + "'\n"));
  AppendFile(auth, "fail from 203.0.113.8\n");
  ASSERT_TRUE(WaitForActions(1, seconds(30)));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.8 loud"}));

  const std::string log = d->Log();
  const std::string head = "exit status 1 | Output: ";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + head.size();
  const std::string note =
      "\n[... " + std::to_string(kBytes - 2 * kKeep) + " bytes left out ...]\n";
  ASSERT_GE(log.size(), from + 2 * kKeep + note.size() + 1);
  EXPECT_EQ(log.find_first_not_of('x', from), from + kKeep);
  EXPECT_EQ(log.substr(from + kKeep, note.size()), note);
  const size_t tail = from + kKeep + note.size();
  EXPECT_EQ(log.find_first_not_of('x', tail), tail + kKeep);
  EXPECT_EQ(log[tail + kKeep], '\n');  // the log adds the missing line break
  auto lines = StripHeaders(log.substr(tail + kKeep + 1));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "    Execution failed: exit status 1");
  EXPECT_EQ(lines[1], " [EXEC] [loud] ban (after): echo ban '203.0.113.8' 'loud' >> " + actions);

  // The next ban of the same jail runs as usual.
  AppendFile(auth, "fail from 203.0.113.9\n");
  ASSERT_TRUE(WaitForActions(2, seconds(30)));
  const long rss = ProcStatusKib(d->pid(), "VmRSS");
  RecordProperty("rss_kib_after_output", std::to_string(rss));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep freed memory
  EXPECT_LT(rss, 32 * 1024) << "KiB resident after two outputs of 20 MB";
#endif
  ExpectStops(*d);
}

TEST_F(FaultsTest, FloodOfDistinctAddressesKeepsMemoryBoundedAndStopPrompt) {
  auto d = Start(Jail("ssh", auth, 3, "1h"));
  const long before = ProcStatusKib(d->pid(), "VmRSS");
  // 40,000 addresses with one strike each over about four seconds, then an attacker whose
  // ban shows that every earlier line has been read.
  for (int chunk = 0; chunk < 16; ++chunk) {
    std::string text;
    for (int i = 0; i < 2500; ++i) {
      const int n = chunk * 2500 + i;
      text += "fail from 11." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) +
              "." + std::to_string(n & 255) + "\n";
    }
    AppendFile(auth, text);
    usleep(250 * 1000);
  }
  AppendFile(auth, "fail from 203.0.113.10\nfail from 203.0.113.10\nfail from 203.0.113.10\n");
  ASSERT_TRUE(WaitForActions(1, seconds(30))) << d->Log();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"ban 203.0.113.10 ssh"}));
  const long after = ProcStatusKib(d->pid(), "VmRSS");
  RecordProperty("rss_kib_before_flood", std::to_string(before));
  RecordProperty("rss_kib_after_flood", std::to_string(after));
  EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";

  // A stop while a second flood is still being read ends the daemon at once.
  std::string text;
  for (int n = 0; n < 200'000; ++n) {
    text += "fail from 12." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." +
            std::to_string(n & 255) + "\n";
  }
  AppendFile(auth, text);
  ExpectStops(*d);
}

}  // namespace
}  // namespace tavrind::testing
