// Cost of running actions, and of many pending bans.
//
//   BM_RawSpawn        posix_spawnp("sh", "-c", "true") + waitpid: the floor for any action
//   BM_ExecuteBan      ExecuteBan with one action "true": template, log entry, pipe, capture
//   BM_ParseCommand    rendering a typical ban command template
//   BM_PendingBans     100,000 bans (no commands) pending on one jail: memory and threads
//
// Compare BM_ExecuteBan with BM_RawSpawn from the same run (use --benchmark_repetitions
// on a busy machine); the goal is at least 90% of the raw rate.
#include "executor/executor.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "jail/jail.h"
#include "logger/logger.h"

extern char** environ;

namespace {

using namespace tavrind;

// A field of /proc/self/status in its unit (kB for sizes).
long ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// The log goes to a real file, as in the daemon.
void SetUpLog() {
  static bool done = false;
  if (done) return;
  done = true;
  char path[] = "/tmp/tavrind-bench-log-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  logger::SetupForTest(fd);
}

bool RawSpawn() {
  char sh[] = "sh", c[] = "-c", cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return true;
}

void BM_RawSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (!RawSpawn()) {
      state.SkipWithError("posix_spawnp failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSpawn)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_ExecuteBan(benchmark::State& state) {
  SetUpLog();
  const std::vector<config::Action> actions = {{"noop", "true", ""}};
  const config::BanEvent event{"203.0.113.7", "sshd", "Failed password for root",
                               "/var/log/auth.log"};
  for (auto _ : state) executor::ExecuteBan(actions, executor::ActionKind::kBan, event);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteBan)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Both in one loop, alternating, so that load from elsewhere on the machine hits both
// alike. rate_vs_raw = ExecuteBan's rate as a fraction of the raw loop's.
void BM_ExecuteBanVsRaw(benchmark::State& state) {
  SetUpLog();
  const std::vector<config::Action> actions = {{"noop", "true", ""}};
  const config::BanEvent event{"203.0.113.7", "sshd", "Failed password for root",
                               "/var/log/auth.log"};
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, exec{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    RawSpawn();
    auto t1 = Clock::now();
    executor::ExecuteBan(actions, executor::ActionKind::kBan, event);
    auto t2 = Clock::now();
    raw += t1 - t0;
    exec += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = std::chrono::duration<double, std::milli>(raw).count() / n;
  state.counters["exec_ms"] = std::chrono::duration<double, std::milli>(exec).count() / n;
  state.counters["rate_vs_raw"] =
      std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(exec).count();
}
BENCHMARK(BM_ExecuteBanVsRaw)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

void BM_ParseCommand(benchmark::State& state) {
  const config::BanEvent event{"203.0.113.7", "sshd", std::string(200, 'x') + "'quoted'",
                               "/var/log/auth.log"};
  const std::string tmpl =
      "iptables -I INPUT -s {{.IP}} -j DROP -m comment --comment {{.JailName}} # {{.LogLine}}";
  for (auto _ : state) benchmark::DoNotOptimize(executor::parseCommand(tmpl, event));
}
BENCHMARK(BM_ParseCommand);

void BM_PendingBans(benchmark::State& state) {
  SetUpLog();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    config::Jail jail;
    jail.Name = "sshd";
    jail.BanTime = std::chrono::hours(1);
    const long rss_before = ProcStatus("VmRSS");
    const long threads_before = ProcStatus("Threads");
    auto manager =
        jail::NewManager(jail, executor::ShellRunner::Instance(), base::SteadyClock::Instance());
    for (int i = 0; i < n; ++i) {
      const std::string ip = "10." + std::to_string(i >> 16) + "." +
                             std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
      manager->BanIP({ip, "sshd", "Failed password for root from " + ip + " port 22 ssh2",
                      "/var/log/auth.log"});
    }
    const long rss_after = ProcStatus("VmRSS");
    state.counters["pending"] = n;
    state.counters["rss_delta_MiB"] = (rss_after - rss_before) / 1024.0;
    state.counters["bytes_per_ban"] = (rss_after - rss_before) * 1024.0 / n;
    state.counters["threads_added"] = ProcStatus("Threads") - threads_before;
    state.PauseTiming();
    manager.reset();  // drops the pending timers without running them
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PendingBans)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
