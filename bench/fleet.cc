// The fleet's latency and burst capacity on a real redis-server (Unix socket, started here):
//
//   latency  from server A logging a ban (the start of its manager's BanIP) to server B
//            starting its ban command for it (its runner is called), through A's publish
//            queue and fleet thread, Redis, and B's fleet thread, screens and manager.
//            Bans go one at a time; p50, p99 and max over each round, then the medians of
//            the rounds.
//   burst    10,000 signed bans published at once to B: the time until B has applied them
//            all (in order, checked) and B's resident memory before and after.
//
// Both servers run in this process with the fleet modules themselves; the ban commands are
// not run (a runner takes the time instead), so the figures leave out the shell, which
// costs about 3 ms per command on this machine (bench_executor).
//
// Usage: bench_fleet [rounds (default 5)] [bans per round (default 300)]
#include "fleet/fleet.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "executor/executor.h"
#include "fleet/message.h"
#include "jail/jail.h"
#include "logger/logger.h"

extern char** environ;

namespace {

using namespace tavrind;
using Clock = std::chrono::steady_clock;

long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Notes when each ban command would start.
class TimingRunner final : public executor::CommandRunner {
 public:
  size_t Run(const std::vector<config::Action>&, executor::ActionKind kind,
             const config::BanEvent& event) override {
    if (kind != executor::ActionKind::kBan) return 0;
    base::MutexLock lock(mu_);
    started_.push_back({event.IP, Clock::now()});
    return 0;
  }
  std::vector<std::pair<std::string, Clock::time_point>> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(started_, {});
  }
  size_t Count() {
    base::MutexLock lock(mu_);
    return started_.size();
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> started_ GUARDED_BY(mu_);
};

struct Server {
  Server(const std::string& host, const std::string& redis) {
    jail.Name = "sshd";
    jail.Enabled = true;
    jail.MaxRetries = 1;
    jail.BanTime = std::chrono::hours(1);
    jail.Rules = {{"fail from (?P<ip>\\S+)", 0}};
    jail.Actions = {{"record", "ban {{.IP}}", "unban {{.IP}}"}};
    jail.Fleet = true;
    settings.Redis = redis;
    settings.Key = std::string(32, 'k');
    settings.Prefix = "bench";
    settings.HostName = host;
    manager = jail::NewManager(jail, runner, base::SteadyClock::Instance(),
                               base::TimerQueue::Driver::kCaller);
    analyzer = analyzer::NewAnalyzer(jail, {});
    fleet = std::make_unique<fleet::Fleet>(settings);
    fleet->Join("sshd", *manager, *analyzer);
    fleet->Start();
  }
  config::Jail jail;
  config::FleetSettings settings;
  TimingRunner runner;
  std::unique_ptr<jail::Manager> manager;
  std::unique_ptr<analyzer::Analyzer> analyzer;
  std::unique_ptr<fleet::Fleet> fleet;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

bool Answers(const std::string& path) {
  redisContext* c = redisConnectUnix(path.c_str());
  const bool ok = c != nullptr && c->err == 0;
  if (c != nullptr) redisFree(c);
  return ok;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int per_round = argc > 2 ? std::atoi(argv[2]) : 300;

  char tmpl[] = "/tmp/tavrind-bench-fleet-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string socket = dir + "/redis.sock";
  logger::Setup(dir + "/tavrind.log");

  std::vector<std::string> args = {
      "redis-server",    "--port", "0",           "--unixsocket", socket,  "--save", "",
      "--appendonly",    "no",     "--daemonize", "no",           "--dir", dir,      "--logfile",
      dir + "/redis.log"};
  std::vector<char*> rargv;
  for (auto& a : args) rargv.push_back(a.data());
  rargv.push_back(nullptr);
  pid_t redis = -1;
  if (posix_spawnp(&redis, "redis-server", nullptr, nullptr, rargv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start redis-server (scripts/install-deps installs it)\n");
    return 1;
  }
  if (!WaitFor([&] { return Answers(socket); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "redis-server does not answer\n");
    kill(redis, SIGTERM);
    return 1;
  }

  int status = 0;
  {
    Server a("A", "unix:" + socket), b("B", "unix:" + socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both connected

    std::vector<double> p50s, p99s, maxes;
    int next = 0;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> latencies;
      for (int i = 0; i < per_round; ++i, ++next) {
        const std::string ip =
            "198.18." + std::to_string(next / 256) + "." + std::to_string(next % 256);
        const Clock::time_point start = Clock::now();
        a.manager->BanIP({ip, "sshd", "fail from " + ip, "/var/log/auth.log"});
        if (!WaitFor([&] { return b.runner.Count() > 0; }, std::chrono::seconds(5))) {
          std::fprintf(stderr, "ban %s did not arrive\n", ip.c_str());
          status = 1;
          break;
        }
        const auto started = b.runner.Take();
        latencies.push_back(Ms(started.front().second - start));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (latencies.empty()) break;
      p50s.push_back(Quantile(latencies, 0.5));
      p99s.push_back(Quantile(latencies, 0.99));
      maxes.push_back(*std::max_element(latencies.begin(), latencies.end()));
      std::printf("round %d: %zu bans  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", r + 1,
                  latencies.size(), p50s.back(), p99s.back(), maxes.back());
    }
    if (!p99s.empty()) {
      std::printf("latency, medians of %zu rounds: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                  p99s.size(), Median(p50s), Median(p99s), Median(maxes));
    }

    // Burst: 10,000 signed bans from another host, pipelined at once.
    constexpr int kBurst = 10'000;
    b.runner.Take();
    redisContext* sender = redisConnectUnix(socket.c_str());
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::vector<std::string> want;
    const long rss_before = RssKib();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      const std::string ip = "198.19." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      const std::string wire =
          fleet::Encode({"sshd", ip, 3600, now, "C", "fail from " + ip}, b.settings.Key);
      const char* cargv[] = {"PUBLISH", "bench:bans", wire.c_str()};
      const size_t lens[] = {7, 10, wire.size()};
      redisAppendCommandArgv(sender, 3, cargv, lens);
      want.push_back(ip);
    }
    for (int i = 0; i < kBurst; ++i) {
      void* reply = nullptr;
      if (redisGetReply(sender, &reply) != REDIS_OK) break;
      freeReplyObject(reply);
    }
    redisFree(sender);
    const bool all = WaitFor([&] { return b.runner.Count() >= kBurst; }, std::chrono::seconds(120));
    const Clock::time_point end = Clock::now();
    const auto started = b.runner.Take();
    bool in_order = started.size() == want.size();
    for (size_t i = 0; in_order && i < want.size(); ++i) in_order = started[i].first == want[i];
    std::printf("burst: %zu of %d remote bans applied in %.0f ms (%s), RSS %ld -> %ld KiB\n",
                started.size(), kBurst, Ms(end - start), in_order ? "in order" : "NOT in order",
                rss_before, RssKib());
    if (!all || !in_order) status = 1;
    std::printf("(ban commands not run: with the shell's ~3 ms each, 10,000 take ~30 s)\n");
  }
  kill(redis, SIGTERM);
  waitpid(redis, nullptr, 0);
  std::filesystem::remove_all(dir);
  return status;
}
