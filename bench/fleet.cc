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
//   strikes  shared strikes (fleet_strikes): one server's analyzer fed 100,000 strikes a
//            second for 3 s (1,000 addresses, far below any threshold): strikes dropped
//            at the full queue and the time until Redis holds them all; then the time
//            from a strike on server B that completes the fleet's count (A struck first) to
//            A starting its ban command for B's ban (p50, p99, max); then the analyzer's
//            time for 100,000 strike lines with the fleet counting them and without
//            (medians of 5 alternating rounds), the line consumer's side of the flood.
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
  Server(const std::string& host, const std::string& redis, int64_t max_retries = 1,
         bool fleet_strikes = false, bool join = true) {
    jail.Name = "sshd";
    jail.Enabled = true;
    jail.MaxRetries = max_retries;
    jail.FindTime = std::chrono::minutes(10);
    jail.BanTime = std::chrono::hours(1);
    jail.Rules = {{"fail from (?P<ip>\\S+)", 0}};
    jail.Actions = {{"record", "ban {{.IP}}", "unban {{.IP}}"}};
    jail.Fleet = true;
    jail.FleetStrikes = fleet_strikes;
    settings.Redis = redis;
    settings.Key = std::string(32, 'k');
    settings.Prefix = "bench";
    settings.HostName = host;
    manager = jail::NewManager(jail, runner, base::SteadyClock::Instance(),
                               base::TimerQueue::Driver::kCaller);
    analyzer = analyzer::NewAnalyzer(jail, {});
    fleet = std::make_unique<fleet::Fleet>(settings);
    if (join) fleet->Join("sshd", *manager, *analyzer);
    fleet->Start();
    // The ban consumer: bans of the fleet's count take the jail's road.
    consumer = std::jthread([this](std::stop_token stop) {
      while (auto event = analyzer->BanEvents.Receive(stop)) manager->BanIP(*event);
    });
  }
  ~Server() {
    consumer.request_stop();
    consumer.join();
  }
  config::Jail jail;
  config::FleetSettings settings;
  TimingRunner runner;
  std::unique_ptr<jail::Manager> manager;
  std::unique_ptr<analyzer::Analyzer> analyzer;
  std::unique_ptr<fleet::Fleet> fleet;
  std::jthread consumer;
};

// The sum of the shared counts of `n` addresses 198.20.x.y in Redis.
long long SharedSum(redisContext* c, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string key =
        prefix + "198.20." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    redisAppendCommand(c, "GET %b", key.data(), key.size());
  }
  long long sum = 0;
  for (int i = 0; i < n; ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) return -1;
    auto* r = static_cast<redisReply*>(raw);
    if (r->type == REDIS_REPLY_STRING) sum += std::atoll(r->str);
    freeReplyObject(r);
  }
  return sum;
}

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

int SharedStrikes(const std::string& socket) {
  int status = 0;
  redisContext* probe = redisConnectUnix(socket.c_str());
  // Sustained: 100,000 strikes a second for 3 s on one server.
  {
    Server s("S", "unix:" + socket, 1'000'000, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    constexpr int kAddresses = 1000, kPerSecond = 100'000, kSeconds = 3, kChunk = 1000;
    std::vector<std::string> lines;
    for (int i = 0; i < kAddresses; ++i) {
      lines.push_back("fail from 198.20." + std::to_string(i / 256) + "." +
                      std::to_string(i % 256));
    }
    const Clock::time_point start = Clock::now();
    long long sent = 0;
    for (int chunk = 0; chunk < kPerSecond * kSeconds / kChunk; ++chunk) {
      const Clock::time_point due =
          start + std::chrono::microseconds(chunk * 1'000'000LL * kChunk / kPerSecond);
      while (Clock::now() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
      for (int i = 0; i < kChunk; ++i, ++sent) {
        s.analyzer->ProcessLine(lines[static_cast<size_t>(sent % kAddresses)], "/var/log/auth.log");
      }
      s.analyzer->EndBatch();  // as the line consumer after each batch
    }
    const Clock::time_point fed = Clock::now();
    const long long want = sent - static_cast<long long>(s.fleet->strikes_dropped());
    long long counted = 0;
    WaitFor([&] { return (counted = SharedSum(probe, "bench:strikes:sshd:", kAddresses)) >= want; },
            std::chrono::seconds(30));
    const Clock::time_point done = Clock::now();
    std::printf(
        "strikes: %lld fed in %.0f ms (%.0f/s), %llu dropped at the full queue, %lld counted in "
        "Redis %.0f ms after the last (%.0f counted/s over the whole run)\n",
        sent, Ms(fed - start), static_cast<double>(sent) / (Ms(fed - start) / 1000),
        static_cast<unsigned long long>(s.fleet->strikes_dropped()), counted, Ms(done - fed),
        static_cast<double>(counted) / (Ms(done - start) / 1000));
    if (counted < want) status = 1;
  }
  redisCommand(probe, "FLUSHALL");
  // Threshold to ban across servers: A strikes once, B's strike completes the count of 2;
  // B bans and publishes, A applies.
  {
    Server a("A", "unix:" + socket, 2, true), b("B", "unix:" + socket, 2, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> latencies;
    for (int i = 0; i < 300; ++i) {
      const std::string ip = "198.21." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      const std::string line = "fail from " + ip;
      a.analyzer->ProcessLine(line, "/var/log/auth.log");
      a.analyzer->EndBatch();
      const std::string key = "bench:strikes:sshd:" + ip;
      if (!WaitFor(
              [&] {
                auto* r = static_cast<redisReply*>(redisCommand(probe, "EXISTS %s", key.c_str()));
                const bool there = r != nullptr && r->integer == 1;
                freeReplyObject(r);
                return there;
              },
              std::chrono::seconds(5))) {
        std::fprintf(stderr, "strike of %s not counted\n", ip.c_str());
        return 1;
      }
      const Clock::time_point start = Clock::now();
      b.analyzer->ProcessLine(line, "/var/log/auth.log");
      b.analyzer->EndBatch();
      if (!WaitFor([&] { return a.runner.Count() > 0; }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "ban of %s did not reach A\n", ip.c_str());
        return 1;
      }
      latencies.push_back(Ms(a.runner.Take().front().second - start));
      b.runner.Take();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf(
        "threshold strike on B to ban command on A: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
        Quantile(latencies, 0.5), Quantile(latencies, 0.99),
        *std::max_element(latencies.begin(), latencies.end()));
  }
  redisCommand(probe, "FLUSHALL");
  // The line consumer under a flood: 100,000 strike lines with and without the fleet's count.
  {
    std::vector<std::string> lines;
    for (int i = 0; i < 100'000; ++i) {
      lines.push_back("Dec 14 06:24:04 web1 sshd[1]: fail from 198.22." +
                      std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
    }
    std::vector<double> with, without;
    for (int round = 0; round < 5; ++round) {
      for (const bool shared : {true, false}) {
        Server s("S", "unix:" + socket, 1'000'000, shared, shared);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Clock::time_point start = Clock::now();
        // In batches of 500 lines, as the line consumer gets them from a busy log.
        for (size_t i = 0; i < lines.size(); ++i) {
          s.analyzer->ProcessLine(lines[i], "/var/log/auth.log");
          if (i % 500 == 499) s.analyzer->EndBatch();
        }
        s.analyzer->EndBatch();
        (shared ? with : without).push_back(Ms(Clock::now() - start));
        redisCommand(probe, "FLUSHALL");
      }
    }
    const double w = Median(with), wo = Median(without);
    std::printf(
        "flood of 100,000 strikes, analyzer time: %.1f ms with fleet_strikes, %.1f ms without "
        "(throughput %.0f%% of without)\n",
        w, wo, 100 * wo / w);
  }
  redisFree(probe);
  return status;
}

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
  if (status == 0) status = SharedStrikes(socket);
  kill(redis, SIGTERM);
  waitpid(redis, nullptr, 0);
  std::filesystem::remove_all(dir);
  return status;
}
