// End-to-end throughput and latency of the real daemon (the test executable, with its
// paths in a temporary directory), against a bare RE2 loop over the same lines.
//
//   bench_e2e [lines] [repeats]     (defaults 1000000 and 5)
//
// The daemon runs are made in pairs, with and without general.metrics_file, to show what
// keeping the counters and writing the file costs.
//
// This machine is a shared VM whose speed varies from second to second, so each rate is
// measured `repeats` times, alternating daemon and bare loop, and the best and the median
// of each are printed.
//
// Throughput: one sshd jail (two rules, thresholds so high that no ban happens, no
// command), `lines` realistic lines appended in one go, then a marker line that a rule of
// its own bans at once; timed from the first append until the daemon logs the marker's
// ban. Latency: single threshold lines appended one at a time, timed until the daemon logs
// the start of their ban command.
#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* kFailRule =
    R"(^\w{3} [ :0-9]{11} \S+ sshd\[\d+\]: Failed password for (?:invalid user )?.* from (?P<ip>[0-9a-fA-F.:]+) port \d+ ssh2$)";
const char* kMarkerRule = R"(^MARKER ban (?P<ip>\S+)$)";

std::vector<std::string> MakeLines(size_t n) {
  std::mt19937 rng(42);
  std::vector<std::string> lines;
  lines.reserve(n);
  const char* users[] = {"root", "admin", "oracle", "test", "ubuntu", "git"};
  for (size_t i = 0; i < n; ++i) {
    char buf[256];
    int pid = 1000 + static_cast<int>(rng() % 60000);
    if (rng() % 100 < 30) {
      // Failures from a few thousand public addresses (documentation ranges and beyond).
      unsigned a = rng() % 4000;
      snprintf(buf, sizeof buf,
               "Dec 14 06:%02zu:%02zu web1 sshd[%d]: Failed password for %s%s from 198.%u.%u.%u "
               "port %u ssh2",
               (i / 60) % 60, i % 60, pid, (rng() % 2) ? "invalid user " : "", users[rng() % 6],
               18 + a / 65536, (a / 256) % 256, a % 256, 1024 + rng() % 60000);
    } else {
      switch (rng() % 3) {
        case 0:
          snprintf(buf, sizeof buf,
                   "Dec 14 06:%02zu:%02zu web1 sshd[%d]: Accepted publickey for deploy from "
                   "192.0.2.%u port %u ssh2: ED25519 SHA256:Jq8f3xYw2nB7vLk1mZc9",
                   (i / 60) % 60, i % 60, pid, rng() % 250, 1024 + rng() % 60000);
          break;
        case 1:
          snprintf(buf, sizeof buf,
                   "Dec 14 06:%02zu:%02zu web1 sshd[%d]: pam_unix(sshd:session): session opened "
                   "for user deploy(uid=1000) by (uid=0)",
                   (i / 60) % 60, i % 60, pid);
          break;
        default:
          snprintf(buf, sizeof buf,
                   "Dec 14 06:%02zu:%02zu web1 CRON[%d]: pam_unix(cron:session): session closed "
                   "for user root",
                   (i / 60) % 60, i % 60, pid);
      }
    }
    lines.emplace_back(buf);
  }
  return lines;
}

double BareLoopLinesPerSecond(const std::vector<std::string>& lines) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 fail(kFailRule, opts), marker(kMarkerRule, opts);
  re2::StringPiece ip;
  size_t hits = 0;
  auto start = Clock::now();
  for (const auto& line : lines) {
    if (RE2::PartialMatch(line, fail, &ip) || RE2::PartialMatch(line, marker, &ip)) ++hits;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (hits == 0) fprintf(stderr, "no hits?\n");
  return static_cast<double>(lines.size()) / secs;
}

struct Daemon {
  pid_t pid = -1;
  std::string dir;
};

Daemon StartDaemon(const std::string& dir, const std::string& config) {
  std::ofstream(dir + "/tavrind.yaml") << config;
  Daemon d{-1, dir};
  d.pid = fork();
  if (d.pid == 0) {
    setenv("TAVRIND_LOG_PATH", (dir + "/tavrind.log").c_str(), 1);
    setenv("TAVRIND_CONFIG_PATH", (dir + "/tavrind.yaml").c_str(), 1);
    setenv("TAVRIND_CACHE_DB_PATH", "", 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(TAVRIND_TESTD_PATH, TAVRIND_TESTD_PATH, nullptr);
    _exit(127);
  }
  return d;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the log contains `text`, woken by inotify on each write to it.
bool WaitForLog(int inotify_fd, const std::string& log, const std::string& text, size_t* from,
                std::chrono::seconds timeout = std::chrono::seconds(120)) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    std::string content = ReadAll(log);
    size_t at = content.find(text, *from);
    if (at != std::string::npos) {
      *from = at + text.size();
      return true;
    }
    if (Clock::now() > deadline) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(inotify_fd, &set);
    timeval tv{0, 100000};
    if (select(inotify_fd + 1, &set, nullptr, nullptr, &tv) > 0) {
      (void)!read(inotify_fd, buf, sizeof buf);
    }
  }
}

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void WriteAllFd(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Stop(const Daemon& d) {
  kill(d.pid, SIGTERM);
  waitpid(d.pid, nullptr, 0);
}

std::string JailConfig(const std::string& log_file, const std::string& ban_command,
                       const std::string& marker_ban_time) {
  return "jails:\n  - name: sshd\n    enabled: true\n    log_paths: ['" + log_file +
         "']\n    max_retries: 1000000000\n    ban_time: " + marker_ban_time +
         "\n    rules:\n      - regexp: '" + kFailRule + "'\n      - regexp: '" + kMarkerRule +
         "'\n        max_retries: 1\n    actions:\n      - name: t\n        ban_command: '" +
         ban_command + "'\n";
}

}  // namespace

// One daemon run over `data`: lines/s from the first append until the marker's ban is
// logged, or -1 on failure. `rss_kb` receives the daemon's peak resident size. With
// `metrics` the daemon also keeps a metrics file (general.metrics_file).
double DaemonLinesPerSecond(const std::string& dir, size_t lines, const std::string& data,
                            long* rss_kb, bool metrics) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string followed = dir + "/auth.log";
  std::ofstream(followed).close();
  const std::string general =
      metrics ? "general:\n  metrics_file: '" + dir + "/tavrind.prom'\n" : std::string();
  Daemon d = StartDaemon(dir, general + JailConfig(followed, "", "1h"));
  int ino = inotify_init1(IN_CLOEXEC);
  std::string log = dir + "/tavrind.log";
  size_t from = 0;
  while (access(log.c_str(), F_OK) != 0) usleep(1000);
  inotify_add_watch(ino, log.c_str(), IN_MODIFY);
  double rate = -1;
  if (WaitForLog(ino, log, "tavrind is running...", &from)) {
    int fd = open(followed.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    auto start = Clock::now();
    WriteAllFd(fd, data);
    if (WaitForLog(ino, log, "NOTICE  [sshd] Ban 198.51.100.254", &from)) {
      rate =
          static_cast<double>(lines) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    close(fd);
  }
  *rss_kb = std::max(*rss_kb, PeakRssKb(d.pid));
  Stop(d);
  close(ino);
  return rate;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
  char tmpl[] = "/tmp/tavrind-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  std::vector<std::string> lines = MakeLines(n);
  std::string data;
  for (const auto& l : lines) (data += l) += '\n';
  lines.push_back("MARKER ban 198.51.100.254");
  data += lines.back() + "\n";

  // Throughput, alternating the two measurements.
  std::vector<double> bare_rates, daemon_rates, metrics_rates;
  long rss_kb = -1, metrics_rss_kb = -1;
  for (int r = 0; r < repeats; ++r) {
    bare_rates.push_back(BareLoopLinesPerSecond(lines));
    // With and without the metrics file, in turns (which goes first alternates too).
    for (int m = 0; m < 2; ++m) {
      const bool metrics = (m + r) % 2 == 1;
      long* rss = metrics ? &metrics_rss_kb : &rss_kb;
      double rate = DaemonLinesPerSecond(dir + "/throughput", lines.size(), data, rss, metrics);
      if (rate < 0) {
        fprintf(stderr, "the marker ban never came\n");
        return 1;
      }
      (metrics ? metrics_rates : daemon_rates).push_back(rate);
    }
  }
  const double bare = *std::max_element(bare_rates.begin(), bare_rates.end());
  const double daemon_rate = *std::max_element(daemon_rates.begin(), daemon_rates.end());

  // Latency: one threshold line at a time, until the ban command starts.
  std::string lat_dir = dir + "/latency";
  std::filesystem::create_directories(lat_dir);
  std::string lat_file = lat_dir + "/auth.log";
  std::ofstream(lat_file).close();
  Daemon l = StartDaemon(lat_dir, JailConfig(lat_file, "true {{.IP}}", "1h"));
  std::string lat_log = lat_dir + "/tavrind.log";
  int ino2 = inotify_init1(IN_CLOEXEC);
  while (access(lat_log.c_str(), F_OK) != 0) usleep(1000);
  inotify_add_watch(ino2, lat_log.c_str(), IN_MODIFY);
  size_t from2 = 0;
  WaitForLog(ino2, lat_log, "tavrind is running...", &from2);
  int lfd = open(lat_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::vector<double> micros;
  for (int i = 0; i < 200; ++i) {
    std::string ip = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
    auto t0 = Clock::now();
    WriteAllFd(lfd, "MARKER ban " + ip + "\n");
    if (!WaitForLog(ino2, lat_log, "ban (t): true '" + ip + "'", &from2)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    usleep(2000);
  }
  Stop(l);
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros.empty() ? -1.0 : micros[std::min(micros.size() - 1, size_t(p * micros.size()))];
  };

  printf("lines                      %zu, %d runs each\n", lines.size(), repeats);
  printf("bare RE2 loop              best %.0f lines/s, median %.0f\n", bare, Median(bare_rates));
  printf("daemon, append to ban      best %.0f lines/s, median %.0f\n", daemon_rate,
         Median(daemon_rates));
  printf("daemon / bare loop         best %.0f%%, medians %.0f%%\n", 100.0 * daemon_rate / bare,
         100.0 * Median(daemon_rates) / Median(bare_rates));
  printf("daemon with metrics_file   best %.0f lines/s, median %.0f (%+.1f%% / %+.1f%%)\n",
         *std::max_element(metrics_rates.begin(), metrics_rates.end()), Median(metrics_rates),
         100.0 * (*std::max_element(metrics_rates.begin(), metrics_rates.end()) / daemon_rate - 1),
         100.0 * (Median(metrics_rates) / Median(daemon_rates) - 1));
  printf("daemon peak RSS            %.1f MiB (with metrics_file %.1f MiB)\n", rss_kb / 1024.0,
         metrics_rss_kb / 1024.0);
  printf("threshold line -> command  p50 %.0f us, p99 %.0f us, max %.0f us (%zu samples)\n",
         pct(0.50), pct(0.99), micros.empty() ? -1.0 : micros.back(), micros.size());
  std::filesystem::remove_all(dir);
  return 0;
}
