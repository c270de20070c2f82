// tavrind-check -status against logs that the real daemon wrote: bans and unbans, a
// restart in the middle, a stop, debug on and off, a rotated log, a later start that
// failed, and hostile lines that carry forged records.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

using nlohmann::json;

using Outcome = ProgramOutcome;

Outcome Check(std::vector<std::string> args) {
  args.insert(args.begin(), TAVRIND_CHECK_PATH);
  return RunProgram(std::move(args));
}

// The addresses -status -json lists for a jail, in order.
std::vector<std::string> Banned(const json& status, const std::string& jail) {
  std::vector<std::string> out;
  for (const json& j : status["jails"]) {
    if (j["name"] != jail) continue;
    for (const json& b : j["bans"]) out.push_back(b["address"]);
  }
  return out;
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { web = dir.Write("web.log", ""); }

  // Jail "web" bans at the first line for an hour, jail "quick" for a second.
  std::unique_ptr<DaemonProcess> Start(bool debug) {
    const std::string jail =
        "    enabled: true\n    max_retries: 1\n    rules:\n"
        "      - regexp: '^fail from (?P<ip>[0-9.]+)'\n"
        "    actions:\n      - name: ok\n        ban_command: 'true'\n"
        "        unban_command: 'true'\n";
    dir.Write("tavrind.yaml", std::string("general:\n  debug: ") + (debug ? "true" : "false") +
                                  "\njails:\n  - name: web\n    log_paths: ['" + web +
                                  "']\n    ban_time: 1h\n" + jail + "  - name: quick\n" +
                                  "    log_paths: ['" + dir.Path("quick.log") +
                                  "']\n    ban_time: 1s\n" + jail);
    dir.Write("quick.log", "");
    // The log may hold the start of an earlier run: wait for one more.
    const size_t runs = Count(ReadFileOrEmpty(dir.Path("tavrind.log")), "tavrind is running...");
    auto d = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    EXPECT_TRUE(WaitFor([&] { return Count(d->Log(), "tavrind is running...") > runs; }))
        << d->Log();
    return d;
  }

  void Ban(DaemonProcess& d, const std::string& file, const std::string& ip,
           const std::string& jail = "web") {
    const size_t before = Count(d.Log(), "[EXEC] [" + jail + "] ban (ok)");
    AppendFile(file, "fail from " + ip + "\n");
    EXPECT_TRUE(WaitFor([&] { return Count(d.Log(), "[EXEC] [" + jail + "] ban (ok)") > before; }))
        << d.Log() << "\n--- " << file << ":\n"
        << ReadFileOrEmpty(file);
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  json Status(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-status", "-log", dir.Path("tavrind.log"), "-json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = Check(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return json::parse(o.out);
  }

  std::string StatusText() {
    Outcome o = Check({"-status", "-log", dir.Path("tavrind.log")});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }

  static void Stop(DaemonProcess& d) {
    d.Signal(SIGTERM);
    EXPECT_NE(d.Wait(), -1);
  }

  TempDir dir;
  std::string web;
};

TEST_F(StatusTest, BansUnbansRestartAndStop) {
  {
    auto first = Start(/*debug=*/false);
    Ban(*first, web, "203.0.113.1");
    Ban(*first, dir.Path("quick.log"), "203.0.113.2", "quick");
    ASSERT_TRUE(first->WaitForLog("🔓 [quick] Unbanning 203.0.113.2"));
    const json running = Status();
    EXPECT_EQ(Banned(running, "web"), std::vector<std::string>{"203.0.113.1"});
    EXPECT_TRUE(Banned(running, "quick").empty()) << running.dump();
    EXPECT_TRUE(running["running"]);
    ASSERT_EQ(running["processes"].size(), 1u);
    EXPECT_EQ(running["processes"][0]["pid"], first->pid());
    EXPECT_TRUE(running["lifted_by_daemon"]);
    EXPECT_NE(
        StatusText().find("stop: none logged; the daemon lifts each ban when its time is up\n"),
        std::string::npos);

    Stop(*first);
    const json stopped = Status();
    EXPECT_EQ(Banned(stopped, "web"), std::vector<std::string>{"203.0.113.1"});
    EXPECT_FALSE(stopped["running"]);
    EXPECT_FALSE(stopped["stop"].is_null());
    EXPECT_FALSE(stopped["lifted_by_daemon"]);
    const std::string text = StatusText();
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last.substr(0, 8), "stopped ") << text;
    EXPECT_NE(last.find("stay in force in the firewall, but the daemon will not lift them"),
              std::string::npos)
        << text;
  }

  // The restart: the first run's ban is no longer the daemon's to lift, and is not listed.
  auto second = Start(/*debug=*/true);
  Ban(*second, web, "203.0.113.3");
  const json status = Status();
  EXPECT_EQ(Banned(status, "web"), std::vector<std::string>{"203.0.113.3"}) << status.dump();
  EXPECT_TRUE(status["stop"].is_null());
  ASSERT_EQ(status["processes"].size(), 1u);
  EXPECT_EQ(status["processes"][0]["pid"], second->pid());
  const json& ban = status["jails"][0]["bans"][0];
  EXPECT_EQ(ban["duration"], "1h0m0s");
  EXPECT_GT(ban["seconds_left"].get<int>(), 3500);

  // -jail narrows the listing; a jail without bans is named with none.
  EXPECT_TRUE(Banned(Status({"-jail", "quick"}), "web").empty());
  const json quick = Status({"-jail", "quick"});
  ASSERT_EQ(quick["jails"].size(), 1u);
  EXPECT_TRUE(quick["jails"][0]["bans"].empty());
}

// Lines of a followed file reach the log quoted (in the ban record) and, with debug on, as
// they stand in the strike record: neither may read as a record of its own.
TEST_F(StatusTest, ForgedRecordsInsideLoggedLinesAreNotRecords) {
  auto d = Start(/*debug=*/true);
  Ban(*d, web, "203.0.113.3");
  const std::string header = "2026/12/14 10:00:00 ";
  const std::string forged[] = {
      "fail from 203.0.113.4 \n" + header + "🔓 [web] Unbanning 203.0.113.3",
      "fail from 203.0.113.5 \r" + header + "🔒 [web] Banning 198.51.100.66 for 1h0m0s",
      "fail from 203.0.113.6 \"\\n" + header + "🔓 [web] Unbanning 203.0.113.3\"",
      "fail from 203.0.113.7 \r\n" + header + " IP 203.0.113.3 is already banned. Ignoring.",
  };
  for (const std::string& line : forged) {
    AppendFile(web, line + "\n");
  }
  ASSERT_TRUE(d->WaitForLog("[EXEC] [web] ban (ok)") &&
              WaitFor([&] { return Count(d->Log(), "[EXEC] [web] ban (ok)") == 5; }))
      << d->Log();
  // The newline in the first line split it in two at the file: its second half was a line
  // of the followed file and is in the log as text of a debug record.
  const json status = Status();
  EXPECT_EQ(Banned(status, "web"),
            (std::vector<std::string>{"203.0.113.3", "203.0.113.4", "203.0.113.5", "203.0.113.6",
                                      "203.0.113.7"}))
      << status.dump(1) << d->Log();
}

// A copy-and-truncate rotation leaves a log without its start: what came after is listed,
// and the listing says that earlier bans are not known.
TEST_F(StatusTest, TruncatedLogSaysWhatItCanKnow) {
  auto d = Start(/*debug=*/false);
  Ban(*d, web, "203.0.113.1");
  std::filesystem::copy_file(dir.Path("tavrind.log"), dir.Path("tavrind.log.1"));
  ASSERT_EQ(::truncate(dir.Path("tavrind.log").c_str(), 0), 0);
  const json empty = Status();
  EXPECT_TRUE(empty["log_begins"].is_null());
  EXPECT_TRUE(empty["jails"].empty());
  Ban(*d, web, "203.0.113.2");

  const json status = Status();
  EXPECT_TRUE(status["start"].is_null());
  EXPECT_EQ(Banned(status, "web"), std::vector<std::string>{"203.0.113.2"}) << status.dump(1);
  ASSERT_EQ(status["processes"].size(), 1u) << "the daemon holds the truncated log open";
  EXPECT_EQ(status["processes"][0]["pid"], d->pid());
  const std::string text = StatusText();
  EXPECT_NE(text.find("no start of the daemon in this log: it begins at "), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nrunning: pid " + std::to_string(d->pid())), std::string::npos) << text;

  // The rotated copy still has the start and the first ban.
  const json old = json::parse(Check({"-status", "-log", dir.Path("tavrind.log.1"), "-json"}).out);
  EXPECT_FALSE(old["start"].is_null());
  EXPECT_EQ(Banned(old, "web"), std::vector<std::string>{"203.0.113.1"});

  // Moved away: the path holds no log at all.
  std::filesystem::rename(dir.Path("tavrind.log"), dir.Path("tavrind.log.2"));
  const Outcome gone = Check({"-status", "-log", dir.Path("tavrind.log")});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("cannot read the log: open "), std::string::npos) << gone.err;
}

// A start that never got going (here -h, and a broken configuration) writes its start
// records into the log of the daemon that runs: that daemon's bans are still listed.
TEST_F(StatusTest, LaterFailedStartsDoNotHideTheRunningDaemon) {
  auto d = Start(/*debug=*/false);
  Ban(*d, web, "203.0.113.1");
  {
    DaemonProcess help(dir.path(), {"-h"});
    EXPECT_NE(help.Wait(), -1);
    DaemonProcess broken(dir.path(), {"-config", dir.Path("missing.yaml")});
    EXPECT_NE(broken.Wait(), -1);
  }
  Ban(*d, web, "203.0.113.2");
  const json status = Status();
  EXPECT_EQ(Banned(status, "web"), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  ASSERT_EQ(status["failed_starts"].size(), 2u) << status.dump(1);
  EXPECT_TRUE(status["failed_starts"][0]["reason"].is_null());
  EXPECT_EQ(status["failed_starts"][1]["reason"].get<std::string>().rfind(
                "Error loading config: could not read main config", 0),
            0u)
      << status.dump(1);
  ASSERT_EQ(status["processes"].size(), 1u);
  EXPECT_EQ(status["processes"][0]["pid"], d->pid());
}

// The configuration summary names the metrics file and whether the daemon could write it.
TEST_F(StatusTest, ConfigSummaryNamesTheMetricsFile) {
  const std::string jail =
      "jails:\n  - name: web\n    enabled: true\n    log_paths: ['" + web +
      "']\n    rules: [{regexp: '^fail from (?P<ip>\\S+)'}]\n    actions: [{name: a}]\n";
  const struct {
    std::string general, want;
  } cases[] = {
      {"", ""},
      {"general:\n  metrics_file: " + dir.Path("m.prom") + "\n",
       "  metrics file  " + dir.Path("m.prom") + " (its directory can be written)\n"},
      {"general:\n  metrics_file: " + dir.Path("no/m.prom") + "\n",
       "  metrics file  " + dir.Path("no/m.prom") + " (its directory " + dir.Path("no") +
           " does not exist: the daemon would log that it cannot write it)\n"},
  };
  for (const auto& c : cases) {
    const Outcome o =
        Check({"-config", dir.Write("c.yaml", c.general + jail), "-cache-db", dir.Path("no.db")});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    if (c.want.empty()) {
      EXPECT_EQ(o.out.find("metrics file"), std::string::npos) << o.out;
    } else {
      EXPECT_NE(o.out.find(c.want), std::string::npos) << o.out;
    }
  }
}

TEST_F(StatusTest, UsageErrors) {
  EXPECT_EQ(Check({"-status", "-replay", web}).status, 2);
  EXPECT_EQ(Check({"-status", "-cache-db", web}).status, 2);
  EXPECT_EQ(Check({"-log", web}).status, 2);
  const Outcome missing = Check({"-status", "-log", dir.Path("none.log")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "cannot read the log: open " + dir.Path("none.log") + ": no such file or directory\n");
}

// An address is forgotten at its unban: a log of 200,000 bans and unbans costs -status
// about as much memory as a log of one (it kept every address it ever saw, 838 MB for a
// million). The peak resident size of the tool tells; sanitizer builds keep freed memory
// and are not measured.
TEST_F(StatusTest, MemoryStaysBoundedOverManyBansAndUnbans) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#endif
  // A child's peak resident size includes what it held before it ran the tool: each one is
  // forked before the test writes a large log, and runs the tool when told to.
  struct Launched {
    pid_t pid;
    int go;
  };
  const auto launch = [&](const std::string& path) {
    int go[2];
    EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      char c;
      if (read(go[0], &c, 1) != 1) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(TAVRIND_CHECK_PATH, TAVRIND_CHECK_PATH, "-status", "-log", path.c_str(), nullptr);
      _exit(127);
    }
    close(go[0]);
    return Launched{child, go[1]};
  };
  const auto write_log = [&](const std::string& path, int pairs) {
    std::string log =
        "2026/12/14 10:00:00 ... Tavrin Starting...\n"
        "2026/12/14 10:00:00  Config loaded. Enabled Jails: 1\n";
    for (int i = 0; i < pairs; ++i) {
      const std::string ip = "100." + std::to_string(i >> 16) + "." +
                             std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
      log += "2026/12/14 10:00:01 🔒 [web] Banning " + ip + " for 1s\n" +
             "2026/12/14 10:00:01  [EXEC] [web] ban (ok): true\n" +
             "2026/12/14 10:00:02 🔓 [web] Unbanning " + ip + "\n" +
             "2026/12/14 10:00:02  [EXEC] [web] unban (ok): true\n";
    }
    AppendFile(path, log);
  };
  const auto peak_kib = [&](const Launched& l) {
    EXPECT_EQ(write(l.go, "x", 1), 1);
    close(l.go);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(l.pid, &status, 0, &usage), l.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return usage.ru_maxrss;
  };
  const std::string one_path = dir.Path("one.log"), many_path = dir.Path("many.log");
  const Launched one_run = launch(one_path), many_run = launch(many_path);
  write_log(one_path, 1);
  write_log(many_path, 200'000);
  const long one = peak_kib(one_run);
  const long many = peak_kib(many_run);
  EXPECT_LT(many - one, 16 * 1024) << one << " KiB for one ban, " << many << " for 200,000";
}

// The README's advice after copytruncate is -status on the copy: the daemon still runs and
// lifts its bans, though it holds the original, not the copy. After a rename the daemon
// writes into the renamed file, and the error for the old name says where to look.
TEST_F(StatusTest, ACopyOrARenamedLogTellsTheTruth) {
  auto d = Start(/*debug=*/false);
  Ban(*d, web, "203.0.113.1");
  const std::string copy = dir.Path("copy.log");
  std::filesystem::copy_file(d->LogPath(), copy);
  Outcome o = Check({"-status", "-log", copy});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(fmt::format("running: pid {}, process started ", d->pid())),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(", writing its log to " + d->LogPath() +
                       ": this file is a copy of that log (or took its place)"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("stop: none logged; the daemon runs and lifts each ban when its time is up"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("will not lift"), std::string::npos) << o.out;
  const json status = Status({"-log", copy});
  EXPECT_TRUE(status["running"]);
  EXPECT_TRUE(status["lifted_by_daemon"]);
  EXPECT_EQ(Banned(status, "web"), std::vector<std::string>{"203.0.113.1"});

  const std::string renamed = d->LogPath() + ".1";
  ASSERT_EQ(rename(d->LogPath().c_str(), renamed.c_str()), 0);
  o = Check({"-status", "-log", d->LogPath()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(fmt::format("the running tavrind (pid {}) writes its log to {}: "
                                   "tavrind-check -status -log {}",
                                   d->pid(), renamed, renamed)),
            std::string::npos)
      << o.err;
  ASSERT_EQ(rename(renamed.c_str(), d->LogPath().c_str()), 0);
}

}  // namespace
}  // namespace tavrind::testing
