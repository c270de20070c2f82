// End-to-end throughput of the real daemon (the test executable) with its strikes counted
// across the fleet (fleet_strikes) against the same daemon without, through one
// redis-server on a Unix socket started here:
//
//   bench_fleet_e2e [lines] [repeats] [mix|flood]   (defaults 1000000, 7, both)
//
//   mix    realistic sshd lines: 30% failures from 20,000 addresses among accepted logins,
//          session and cron lines (the anchored rule of the shipped example).
//   flood  every line a failure, from 100,000 addresses: the line consumer's worst case.
//
// One jail, `fleet: true` in both runs of a pair and `fleet_strikes: true` in one, with a
// threshold so high that only the marker line appended last bans (a rule of its own with
// max_retries: 1). `lines` lines are appended in one go and the run is timed from the first
// append until the daemon logs the marker's ban. The runs alternate (which goes first
// alternates too) after one uncounted pair, Redis is emptied before each, and the medians
// and the median of the pairs' ratios are printed, with each run's rate. For a shared run
// the strikes Redis counted by the time the marker was banned, and once the fleet thread
// caught up, are printed too: the rest were dropped at the full strike queue (which the
// daemon logs) or were still on their way.
//
// The daemon, its fleet thread and Redis share this machine's cores, so a shared run also
// pays for Redis's work. BENCH_DAEMON=<path> runs another build of the daemon.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_run.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tavrind::bench::Median;
using tavrind::bench::Rates;
using tavrind::bench::ReadAll;
using tavrind::bench::WaitForLog;
using tavrind::bench::WriteAllFd;

const char* kAnchoredFailRule =
    R"(^\w{3} [ :0-9]{11} \S+ sshd\[\d+\]: Failed password for (?:invalid user )?.* from (?P<ip>[0-9a-fA-F.:]+) port \d+ ssh2$)";
const char* kMarkerRule = R"(^MARKER ban (?P<ip>\S+)$)";
const char* kMarkerAddress = "198.51.100.254";

// `failure_percent` of the lines are failures from `addresses` public addresses.
// `*failures` receives their number.
std::string MakeLines(size_t n, unsigned failure_percent, unsigned addresses, size_t* failures) {
  std::mt19937 rng(42);
  const char* users[] = {"root", "admin", "oracle", "test", "ubuntu", "git"};
  std::string data;
  data.reserve(n * 110);
  for (size_t i = 0; i < n; ++i) {
    char buf[256];
    const int pid = 1000 + static_cast<int>(rng() % 60000);
    if (rng() % 100 < failure_percent) {
      const unsigned a = rng() % addresses;
      ++*failures;
      snprintf(buf, sizeof buf,
               "Dec 14 06:%02zu:%02zu web1 sshd[%d]: Failed password for %s%s from 198.%u.%u.%u "
               "port %u ssh2\n",
               (i / 60) % 60, i % 60, pid, (rng() % 2) ? "invalid user " : "", users[rng() % 6],
               18 + a / 65536, (a / 256) % 256, a % 256,
               static_cast<unsigned>(1024 + rng() % 60000));
    } else {
      switch (rng() % 3) {
        case 0:
          snprintf(buf, sizeof buf,
                   "Dec 14 06:%02zu:%02zu web1 sshd[%d]: Accepted publickey for deploy from "
                   "192.0.2.%u port %u ssh2: ED25519 SHA256:Jq8f3xYw2nB7vLk1mZc9\n",
                   (i / 60) % 60, i % 60, pid, static_cast<unsigned>(rng() % 250),
                   static_cast<unsigned>(1024 + rng() % 60000));
          break;
        case 1:
          snprintf(buf, sizeof buf,
                   "Dec 14 06:%02zu:%02zu web1 sshd[%d]: pam_unix(sshd:session): session opened "
                   "for user deploy(uid=1000) by (uid=0)\n",
                   (i / 60) % 60, i % 60, pid);
          break;
        default:
          snprintf(buf, sizeof buf,
                   "Dec 14 06:%02zu:%02zu web1 CRON[%d]: pam_unix(cron:session): session closed "
                   "for user root\n",
                   (i / 60) % 60, i % 60, pid);
      }
    }
    data += buf;
  }
  return data + "MARKER ban " + kMarkerAddress + "\n";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The sum of every shared strike count in Redis (-1 when Redis does not answer).
long long SharedStrikes(redisContext* c) {
  auto* r = static_cast<redisReply*>(
      redisCommand(c, "EVAL %s 0",
                   "local s = 0 for _, k in ipairs(redis.call('KEYS', 'tavrind:strikes:*')) do "
                   "s = s + (tonumber(redis.call('GET', k)) or 0) end return s"));
  const long long sum = r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  if (r != nullptr) freeReplyObject(r);
  return sum;
}

// The processor time (user and system) in a /proc stat file, in milliseconds.
long CpuMs(const std::string& stat_path) {
  const std::string stat = ReadAll(stat_path);
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long total = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) total += std::stol(field);
  }
  return total * 1000 / sysconf(_SC_CLK_TCK);
}

pid_t redis_pid = -1;

struct Run {
  double rate = -1;             // lines/s, -1 when the marker's ban never came
  long long shared_at_ban = 0;  // strikes counted in Redis when the marker was banned
  long long shared = 0;         // once the fleet thread caught up
};

std::string Config(const std::string& dir, const std::string& socket, bool shared) {
  return "general:\n  fleet:\n    redis: unix:" + socket + "\n    key_file: " + dir +
         "/../fleet.key\n    host_name: bench\njails:\n  - name: sshd\n    enabled: true\n"
         "    fleet: true\n    fleet_strikes: " +
         (shared ? "true" : "false") + "\n    log_paths: ['" + dir +
         "/auth.log']\n    max_retries: 1000000\n    find_time: 10m\n    ban_time: 1h\n"
         "    rules:\n      - regexp: '" +
         kAnchoredFailRule + "'\n      - regexp: '" + kMarkerRule +
         "'\n        max_retries: 1\n    actions:\n      - name: t\n        ban_command: ''\n";
}

Run DaemonRun(const std::string& dir, const std::string& socket, redisContext* redis,
              const std::string& data, size_t lines, bool shared) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/auth.log").close();
  std::ofstream(dir + "/tavrind.yaml") << Config(dir, socket, shared);
  freeReplyObject(redisCommand(redis, "FLUSHALL"));
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TAVRIND_LOG_PATH", (dir + "/tavrind.log").c_str(), 1);
    setenv("TAVRIND_CONFIG_PATH", (dir + "/tavrind.yaml").c_str(), 1);
    setenv("TAVRIND_CACHE_DB_PATH", "", 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const char* daemon =
        getenv("BENCH_DAEMON") != nullptr ? getenv("BENCH_DAEMON") : TAVRIND_TESTD_PATH;
    execl(daemon, daemon, nullptr);
    _exit(127);
  }
  Run run;
  const std::string log = dir + "/tavrind.log";
  const int ino = inotify_init1(IN_CLOEXEC);
  size_t from = 0;
  WaitFor([&] { return access(log.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
  inotify_add_watch(ino, log.c_str(), IN_MODIFY);
  size_t connected = 0;
  if (WaitForLog(ino, log, "tavrind is running...", &from) &&
      WaitForLog(ino, log, "[fleet] Connected to Redis", &connected)) {
    const int fd = open((dir + "/auth.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const Clock::time_point start = Clock::now();
    WriteAllFd(fd, data);
    if (WaitForLog(ino, log, std::string("NOTICE  [sshd] Ban ") + kMarkerAddress, &from)) {
      run.rate =
          static_cast<double>(lines) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    close(fd);
    if (shared) {
      run.shared_at_ban = SharedStrikes(redis);
      // Caught up: the sum stops growing.
      long long last = -1;
      for (int i = 0; i < 100 && (run.shared = SharedStrikes(redis)) != last; ++i) {
        last = run.shared;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  if (getenv("BENCH_TRACE") != nullptr) {
    fprintf(stderr,
            "  %s %.0f lines/s; processor time of the busy threads:", shared ? "shared" : "local ",
            run.rate);
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      const long ms = CpuMs(task.path().string() + "/stat");
      if (ms > 20) fprintf(stderr, " %ld", ms);
    }
    fprintf(stderr, " ms; Redis %ld ms so far\n",
            CpuMs("/proc/" + std::to_string(redis_pid) + "/stat"));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(ino);
  return run;
}

bool Measure(const char* name, const std::string& dir, const std::string& socket,
             redisContext* redis, const std::string& data, size_t lines, size_t strikes,
             int repeats) {
  std::vector<double> with, without, ratios, shared_at_ban, shared;
  for (int r = -1; r < repeats; ++r) {  // r == -1: not counted
    Run pair[2];
    for (int k = 0; k < 2; ++k) {
      const bool with_fleet = (k + r) % 2 == 0;
      pair[with_fleet ? 0 : 1] = DaemonRun(dir, socket, redis, data, lines, with_fleet);
      if (pair[with_fleet ? 0 : 1].rate < 0) {
        fprintf(stderr, "%s: the marker ban never came\n", name);
        return false;
      }
    }
    if (r < 0) continue;
    with.push_back(pair[0].rate);
    without.push_back(pair[1].rate);
    ratios.push_back(100.0 * pair[0].rate / pair[1].rate);
    shared_at_ban.push_back(static_cast<double>(pair[0].shared_at_ban));
    shared.push_back(static_cast<double>(pair[0].shared));
  }
  printf("%s: %zu lines (%zu strikes), %d pairs\n", name, lines, strikes, repeats);
  printf("  fleet_strikes: true    median %.0f lines/s  (%s)\n", Median(with), Rates(with).c_str());
  printf("  fleet_strikes: false   median %.0f lines/s  (%s)\n", Median(without),
         Rates(without).c_str());
  printf("  with / without         medians %.0f%%, median of the pairs %.0f%%\n",
         100.0 * Median(with) / Median(without), Median(ratios));
  printf(
      "  shared strikes counted in Redis: median %.0f at the marker's ban, %.0f in the end "
      "(%.0f%% of the strikes)\n",
      Median(shared_at_ban), Median(shared), 100.0 * Median(shared) / static_cast<double>(strikes));
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 7;
  const std::string only = argc > 3 ? argv[3] : "";

  char tmpl[] = "/tmp/tavrind-bench-fleet-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string socket = dir + "/redis.sock";
  std::ofstream(dir + "/fleet.key") << "0123456789abcdef0123456789abcdef-bench";
  chmod((dir + "/fleet.key").c_str(), 0600);

  std::vector<std::string> args = {
      "redis-server",    "--port", "0",           "--unixsocket", socket,  "--save", "",
      "--appendonly",    "no",     "--daemonize", "no",           "--dir", dir,      "--logfile",
      dir + "/redis.log"};
  std::vector<char*> rargv;
  for (auto& a : args) rargv.push_back(a.data());
  rargv.push_back(nullptr);
  if (posix_spawnp(&redis_pid, "redis-server", nullptr, nullptr, rargv.data(), environ) != 0) {
    fprintf(stderr, "cannot start redis-server (scripts/install-deps installs it)\n");
    return 1;
  }
  redisContext* redis = nullptr;
  WaitFor(
      [&] {
        if (redis != nullptr) redisFree(redis);
        redis = redisConnectUnix(socket.c_str());
        return redis != nullptr && redis->err == 0;
      },
      std::chrono::seconds(10));

  bool ok = redis != nullptr && redis->err == 0;
  if (ok && (only.empty() || only == "mix")) {
    size_t failures = 0;
    const std::string data = MakeLines(n, 30, 20000, &failures);
    ok = Measure("sshd mix, 30% failures from 20,000 addresses", dir + "/run", socket, redis, data,
                 n + 1, failures, repeats);
  }
  if (ok && (only.empty() || only == "flood")) {
    size_t failures = 0;
    const std::string data = MakeLines(n, 100, 100000, &failures);
    ok = Measure("flood, every line a failure from 100,000 addresses", dir + "/run", socket, redis,
                 data, n + 1, failures, repeats);
  }
  if (redis != nullptr) redisFree(redis);
  kill(redis_pid, SIGTERM);
  waitpid(redis_pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
