// End-to-end throughput and latency of the real daemon (the test executable, with its
// paths in a temporary directory), against a bare RE2 loop over the same lines.
//
//   bench_e2e [lines] [repeats] [anchored|unanchored|nginx|latency]   (defaults 1000000, 5, all)
//
// Throughput, for three rule shapes, each in one jail with thresholds so high that only
// the end of the run bans: the anchored sshd rule of the shipped example and two simpler,
// unanchored sshd rules over the same realistic sshd lines (both with a marker rule whose
// line, appended last, bans at once), and one nginx rule for probes over access-log lines
// (about 5% hits; the run ends with the threshold's worth of probes from one address).
// `lines` lines are appended in one go and the run is timed from the first append until
// the daemon logs the marker address's ban. The bare loop runs the same rules over the same
// lines in memory with RE2::PartialMatch, the first rule that matches winning.
//
// This machine is a shared VM whose speed varies from second to second, so each rate is
// measured `repeats` times after one run that is not counted, alternating daemon and bare
// loop, and the best and the median of each are printed, with every run's rate. For the
// anchored shape the daemon runs are made in pairs, with and without general.metrics_file,
// to show what keeping the counters and writing the file costs.
//
// Latency: single threshold lines appended one at a time, timed until the daemon logs the
// start of their ban command.
#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "jail/jail.h"
#include "state/state.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrind::bench::Median;
using tavrind::bench::Rates;
using tavrind::bench::ReadAll;
using tavrind::bench::WaitForLog;
using tavrind::bench::WriteAllFd;

// The sshd rule of the shipped example, anchored: it fails within a few bytes of most
// lines that are not failures.
const char* kAnchoredFailRule =
    R"(^\w{3} [ :0-9]{11} \S+ sshd\[\d+\]: Failed password for (?:invalid user )?.* from (?P<ip>[0-9a-fA-F.:]+) port \d+ ssh2$)";
// Simpler, unanchored rules: each scans the whole of a line that does not match.
const char* kUnanchoredFailRule =
    R"(Failed password for (?:invalid user )?\S+ from (?P<ip>\S+) port \d+)";
const char* kUnanchoredInvalidUserRule = R"(Invalid user \S+ from (?P<ip>\S+) port \d+)";
const char* kMarkerRule = R"(^MARKER ban (?P<ip>\S+)$)";
// Probes for well-known weak spots, as in the shipped web example.
const char* kNginxProbeRule =
    R"(^(?P<ip>[0-9A-Fa-f.:]+) \S+ \S+ \[[^\]]+\] "[A-Z]+ /(?:wp-login\.php|xmlrpc\.php|\.env|\.git/|phpmyadmin|pma/|cgi-bin/|boaform/|vendor/phpunit/)[^"]*" \d{3} )";

// The address whose ban ends a throughput run.
const char* kMarkerAddress = "198.51.100.254";

std::vector<std::string> MakeSshdLines(size_t n) {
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

// Lines of a web server's access log: about 5% probes from 20,000 addresses, so that no
// address comes near the jail's threshold, among ordinary requests.
std::vector<std::string> MakeNginxLines(size_t n) {
  std::mt19937 rng(43);
  std::vector<std::string> lines;
  lines.reserve(n);
  const char* pages[] = {"/",
                         "/index.html",
                         "/blog/2026/12/release-notes",
                         "/static/app.css",
                         "/static/app.js",
                         "/images/logo.png",
                         "/api/v1/items?page=2"};
  const char* probes[] = {"/wp-login.php",
                          "/xmlrpc.php",
                          "/.env",
                          "/.git/config",
                          "/phpmyadmin/index.php",
                          "/cgi-bin/luci",
                          "/vendor/phpunit/phpunit.xml"};
  const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
                          "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15",
                          "curl/8.5.0"};
  for (size_t i = 0; i < n; ++i) {
    char buf[512];
    const bool probe = rng() % 100 < 5;
    const unsigned a = probe ? rng() % 20000 : rng() % 60000;
    snprintf(buf, sizeof buf,
             "%u.%u.%u.%u - - [14/Dec/2026:06:%02zu:%02zu +0000] \"%s %s HTTP/1.1\" %d %u "
             "\"-\" \"%s\"",
             probe ? 45u : 185u, a / 65536 + 1, (a / 256) % 256, a % 256 + (a % 256 == 0),
             (i / 60) % 60, i % 60, probe ? "POST" : "GET",
             probe ? probes[rng() % 7] : pages[rng() % 7], probe ? 404 : 200,
             500 + static_cast<unsigned>(rng() % 40000), agents[rng() % 3]);
    lines.emplace_back(buf);
  }
  return lines;
}

// One rule shape of the throughput run: a jail's rules, the lines they read, and the lines
// that end the run with the ban of kMarkerAddress.
struct Shape {
  const char* name;
  std::vector<const char*> rules;  // the last is the marker rule when marker_rule is set
  bool marker_rule;                // else the marker is max_retries lines of the first rule
  int max_retries;
  std::vector<std::string> lines;
};

// An sshd shape: the realistic sshd lines, then the marker line that its last rule bans.
Shape SshdShape(const char* name, std::vector<const char*> rules, size_t n) {
  Shape s{name, std::move(rules), true, 1000000000, MakeSshdLines(n)};
  s.lines.push_back(std::string("MARKER ban ") + kMarkerAddress);
  return s;
}

Shape AnchoredSshd(size_t n) {
  return SshdShape("sshd, one anchored rule + marker", {kAnchoredFailRule, kMarkerRule}, n);
}

Shape UnanchoredSshd(size_t n) {
  return SshdShape("sshd, two unanchored rules + marker",
                   {kUnanchoredFailRule, kUnanchoredInvalidUserRule, kMarkerRule}, n);
}

Shape NginxProbes(size_t n) {
  Shape s{"nginx, one rule, 5% hits", {kNginxProbeRule}, false, 50, MakeNginxLines(n)};
  for (int i = 0; i < s.max_retries; ++i) {
    s.lines.push_back(std::string(kMarkerAddress) +
                      " - - [14/Dec/2026:07:00:00 +0000] \"GET /.env HTTP/1.1\" 404 153 \"-\" "
                      "\"curl/8.5.0\"");
  }
  return s;
}

// The same rules over the same lines in memory, in the plain way: each rule in turn with
// RE2::PartialMatch capturing the address, the first that matches wins.
double BareLoopLinesPerSecond(const Shape& shape) {
  RE2::Options opts;
  opts.set_log_errors(false);
  std::vector<std::unique_ptr<RE2>> rules;
  for (const char* r : shape.rules) rules.push_back(std::make_unique<RE2>(r, opts));
  re2::StringPiece ip;
  size_t hits = 0;
  auto start = Clock::now();
  for (const auto& line : shape.lines) {
    for (const auto& rule : rules) {
      if (RE2::PartialMatch(line, *rule, &ip)) {
        ++hits;
        break;
      }
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (hits == 0) fprintf(stderr, "no hits?\n");
  return static_cast<double>(shape.lines.size()) / secs;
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
    // BENCH_DAEMON runs another build of the daemon, to compare two builds in one session.
    const char* daemon =
        getenv("BENCH_DAEMON") != nullptr ? getenv("BENCH_DAEMON") : TAVRIND_TESTD_PATH;
    execl(daemon, daemon, nullptr);
    _exit(127);
  }
  return d;
}

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void Stop(const Daemon& d) {
  kill(d.pid, SIGTERM);
  waitpid(d.pid, nullptr, 0);
}

// One jail named sshd over `log_file`. With a marker rule, that rule bans at its first line.
std::string JailConfig(const std::string& log_file, const Shape& shape,
                       const std::string& ban_command) {
  std::string config = "jails:\n  - name: sshd\n    enabled: true\n    log_paths: ['" + log_file +
                       "']\n    max_retries: " + std::to_string(shape.max_retries) +
                       "\n    ban_time: 1h\n    rules:\n";
  for (size_t i = 0; i < shape.rules.size(); ++i) {
    config += std::string("      - regexp: '") + shape.rules[i] + "'\n";
    if (shape.marker_rule && i + 1 == shape.rules.size()) config += "        max_retries: 1\n";
  }
  return config + "    actions:\n      - name: t\n        ban_command: '" + ban_command + "'\n";
}

}  // namespace

// One daemon run over `data`: lines/s from the first append until the marker's ban is
// logged, or -1 on failure. `rss_kb` receives the daemon's peak resident size. With
// `paired` ("metrics_file" or "state_file") the daemon also keeps that file.
double DaemonLinesPerSecond(const std::string& dir, const Shape& shape, const std::string& data,
                            long* rss_kb, const std::string& paired) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string followed = dir + "/auth.log";
  std::ofstream(followed).close();
  const std::string general =
      paired.empty() ? std::string()
                     : "general:\n  " + paired + ": '" + dir +
                           (paired == "metrics_file" ? "/tavrind.prom'\n" : "/state.db'\n");
  Daemon d = StartDaemon(dir, general + JailConfig(followed, shape, ""));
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
    if (getenv("BENCH_TRACE")) {
      fprintf(stderr, "append %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (WaitForLog(ino, log, std::string("NOTICE  [sshd] Ban ") + kMarkerAddress, &from)) {
      rate = static_cast<double>(shape.lines.size()) /
             std::chrono::duration<double>(Clock::now() - start).count();
    }
    close(fd);
  }
  *rss_kb = std::max(*rss_kb, PeakRssKb(d.pid));
  if (getenv("BENCH_TRACE")) {
    // Processor time of each busy thread of the daemon, to tell a slow run's causes apart.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid) + "/task")) {
      std::string stat = ReadAll(task.path().string() + "/stat");
      std::istringstream in(stat.substr(stat.rfind(')') + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
      }
      if (utime + stime > 5)
        fprintf(stderr, "  thread %s: %ld ms user, %ld ms system\n", task.path().filename().c_str(),
                utime * 10, stime * 10);
    }
    fprintf(stderr, "  rate %.0f\n", rate);
  }
  Stop(d);
  close(ino);
  return rate;
}

double Best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Throughput of one rule shape, daemon and bare loop alternating. With `paired`
// ("metrics_file" or "state_file") each daemon run is paired with one that keeps that
// general key's file, to show what it costs. Returns false when a run never saw the
// marker's ban.
bool MeasureShape(const std::string& dir, const Shape& shape, int repeats,
                  const std::string& paired = "") {
  const bool metrics = !paired.empty();
  std::string data;
  for (const auto& l : shape.lines) (data += l) += '\n';
  std::vector<double> bare_rates, daemon_rates, metrics_rates;
  long rss_kb = -1, metrics_rss_kb = -1;
  // A first run that is not counted: the first append of a run this size also pays for the
  // kernel's first allocation of the file's page cache, up to a third of a second here.
  if (DaemonLinesPerSecond(dir + "/throughput", shape, data, &rss_kb, "") < 0) {
    fprintf(stderr, "%s: the marker ban never came\n", shape.name);
    return false;
  }
  for (int r = 0; r < repeats; ++r) {
    bare_rates.push_back(BareLoopLinesPerSecond(shape));
    // With and without the metrics file, in turns (which goes first alternates too).
    for (int m = 0; m < (metrics ? 2 : 1); ++m) {
      const bool with_metrics = metrics && (m + r) % 2 == 1;
      long* rss = with_metrics ? &metrics_rss_kb : &rss_kb;
      double rate = DaemonLinesPerSecond(dir + "/throughput", shape, data, rss,
                                         with_metrics ? paired : std::string());
      if (rate < 0) {
        fprintf(stderr, "%s: the marker ban never came\n", shape.name);
        return false;
      }
      (with_metrics ? metrics_rates : daemon_rates).push_back(rate);
    }
  }
  printf("%s: %zu lines, %d runs each\n", shape.name, shape.lines.size(), repeats);
  printf("  bare RE2 loop            best %.0f lines/s, median %.0f  (%s)\n", Best(bare_rates),
         Median(bare_rates), Rates(bare_rates).c_str());
  printf("  daemon, append to ban    best %.0f lines/s, median %.0f  (%s)\n", Best(daemon_rates),
         Median(daemon_rates), Rates(daemon_rates).c_str());
  // Each daemon run against the bare loop run just before it: the machine's speed drifts
  // over minutes, and a pair sees the same speed.
  std::vector<double> pair_ratios;
  for (size_t r = 0; r < bare_rates.size(); ++r) {
    pair_ratios.push_back(100.0 * daemon_rates[r] / bare_rates[r]);
  }
  printf("  daemon / bare loop       best %.0f%%, medians %.0f%%, median of the pairs %.0f%%\n",
         100.0 * Best(daemon_rates) / Best(bare_rates),
         100.0 * Median(daemon_rates) / Median(bare_rates), Median(pair_ratios));
  if (metrics) {
    printf("  with %-19s best %.0f lines/s, median %.0f (%+.1f%% / %+.1f%%)\n", paired.c_str(),
           Best(metrics_rates), Median(metrics_rates),
           100.0 * (Best(metrics_rates) / Best(daemon_rates) - 1),
           100.0 * (Median(metrics_rates) / Median(daemon_rates) - 1));
    printf("  daemon peak RSS          %.1f MiB (with %s %.1f MiB)\n", rss_kb / 1024.0,
           paired.c_str(), metrics_rss_kb / 1024.0);
  } else {
    printf("  daemon peak RSS          %.1f MiB\n", rss_kb / 1024.0);
  }
  fflush(stdout);
  return true;
}

// Latency: one threshold line at a time, until the ban command starts.
void MeasureLatency(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string file = dir + "/auth.log";
  std::ofstream(file).close();
  Daemon d = StartDaemon(dir, JailConfig(file, AnchoredSshd(0), "true {{.IP}}"));
  std::string log = dir + "/tavrind.log";
  int ino = inotify_init1(IN_CLOEXEC);
  while (access(log.c_str(), F_OK) != 0) usleep(1000);
  inotify_add_watch(ino, log.c_str(), IN_MODIFY);
  size_t from = 0;
  WaitForLog(ino, log, "tavrind is running...", &from);
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::vector<double> micros;
  for (int i = 0; i < 200; ++i) {
    std::string ip = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
    auto t0 = Clock::now();
    WriteAllFd(fd, "MARKER ban " + ip + "\n");
    if (!WaitForLog(ino, log, "ban (t): true '" + ip + "'", &from)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    usleep(2000);
  }
  close(fd);
  close(ino);
  Stop(d);
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros.empty() ? -1.0 : micros[std::min(micros.size() - 1, size_t(p * micros.size()))];
  };
  printf("threshold line -> command  p50 %.0f us, p99 %.0f us, max %.0f us (%zu samples)\n",
         pct(0.50), pct(0.99), micros.empty() ? -1.0 : micros.back(), micros.size());
}

// The state file: how long a start takes that restores 100,000 bans and 1,000,000 strike
// records (against a start with an empty file), and that it runs no ban command; and how
// long 10,000 bans take to be committed to it, from the append of their lines.
void MeasureState(const std::string& dir) {
  const std::string run = dir + "/state";
  const auto start_to_running = [&](bool filled) {
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    const std::string state = run + "/state.db";
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string command = "echo ban >> " + run + "/commands";
    if (filled) {
      // Stored by the same actions, so that the restore has no reason to run them.
      tavrind::config::Jail jail;
      jail.Actions.push_back({.Name = "t", .BanCommand = command});
      const std::string digest = tavrind::jail::ActionsDigestOf(jail);
      auto store = tavrind::state::Store::Open(state, tavrind::state::ReadBootId());
      if (!store.ok()) return -1.0;
      std::vector<tavrind::state::StoredBan> bans;
      for (int i = 0; i < 100'000; ++i) {
        tavrind::state::StoredBan b;
        b.jail = "sshd";
        b.key = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256);
        b.log_line = "x";
        b.start_ns = now;
        b.end_ns = now + int64_t{3600} * 1'000'000'000;
        b.actions = digest;
        bans.push_back(std::move(b));
      }
      std::vector<tavrind::state::StoredStrike> strikes;
      for (int i = 0; i < 1'000'000; ++i) {
        strikes.push_back({"sshd",
                           "172." + std::to_string(16 + i / 65536) + "." +
                               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                           1, now, now});
      }
      (*store)->PutBans(bans);
      (*store)->SaveStrikes("sshd", strikes);
    }
    std::ofstream(run + "/auth.log").close();
    Daemon d = StartDaemon(run, "general:\n  state_file: '" + state +
                                    "'\njails:\n  - name: sshd\n    enabled: true\n"
                                    "    log_paths: ['" +
                                    run +
                                    "/auth.log']\n"
                                    "    find_time: 1h\n    max_retries: 1000\n"
                                    "    rules:\n      - regexp: 'fail (?P<ip>\\S+)'\n"
                                    "    actions:\n      - name: t\n"
                                    "        ban_command: '" +
                                    command + "'\n");
    const auto t0 = Clock::now();
    int ino = inotify_init1(IN_CLOEXEC);
    const std::string log = run + "/tavrind.log";
    while (access(log.c_str(), F_OK) != 0) usleep(1000);
    inotify_add_watch(ino, log.c_str(), IN_MODIFY);
    size_t from = 0;
    double seconds = -1;
    if (WaitForLog(ino, log, "tavrind is running...", &from)) {
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    close(ino);
    Stop(d);
    if (filled) {
      const std::string out = ReadAll(log);
      const size_t at = out.find("💾 [sshd] Restored");
      printf("  %s", at == std::string::npos ? "no restore line\n"
                                             : out.substr(at, out.find('\n', at) - at + 1).c_str());
      printf("  ban commands run at the restore: %zu\n",
             static_cast<size_t>(std::count(ReadAll(run + "/commands").begin(),
                                            ReadAll(run + "/commands").end(), '\n')));
    }
    return seconds;
  };
  std::vector<double> empty, filled;
  for (int r = 0; r < 3; ++r) {
    empty.push_back(start_to_running(false));
    filled.push_back(start_to_running(true));
  }
  printf(
      "state file: start to \"tavrind is running...\" median %.3f s with an empty file, "
      "%.3f s restoring 100,000 bans + 1,000,000 strike records\n",
      Median(empty), Median(filled));

  // 10,000 bans, threshold 1, as one append; done when the last is stored as done.
  std::filesystem::remove_all(run);
  std::filesystem::create_directories(run);
  std::ofstream(run + "/auth.log").close();
  Daemon d = StartDaemon(run, "general:\n  state_file: '" + run +
                                  "/state.db'\njails:\n  - name: sshd\n    enabled: true\n"
                                  "    log_paths: ['" +
                                  run +
                                  "/auth.log']\n"
                                  "    max_retries: 1\n    ban_time: 1h\n"
                                  "    rules:\n      - regexp: 'fail (?P<ip>\\S+)'\n"
                                  "    actions:\n      - name: t\n        ban_command: ''\n");
  int ino = inotify_init1(IN_CLOEXEC);
  const std::string log = run + "/tavrind.log";
  while (access(log.c_str(), F_OK) != 0) usleep(1000);
  inotify_add_watch(ino, log.c_str(), IN_MODIFY);
  size_t from = 0;
  if (WaitForLog(ino, log, "tavrind is running...", &from)) {
    std::string lines;
    for (int i = 0; i < 10'000; ++i) {
      lines += "fail 203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
    }
    const int fd = open((run + "/auth.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const auto t0 = Clock::now();
    WriteAllFd(fd, lines);
    close(fd);
    size_t stored = 0;
    while (Clock::now() - t0 < std::chrono::seconds(60)) {
      auto contents = tavrind::state::Store::Read(run + "/state.db");
      stored = 0;
      if (contents.ok()) {
        for (const auto& b : contents->bans) stored += !b.pending;
      }
      if (stored >= 10'000) break;
      usleep(20'000);
    }
    printf("state file: 10,000 bans appended at once, %zu committed as done after %.2f s\n", stored,
           std::chrono::duration<double>(Clock::now() - t0).count());
  }
  close(ino);
  Stop(d);
}

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  char tmpl[] = "/tmp/tavrind-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  bool ok = true;
  if (only.empty() || only == "anchored")
    ok = ok && MeasureShape(dir, AnchoredSshd(n), repeats, "metrics_file");
  if (only.empty() || only == "unanchored")
    ok = ok && MeasureShape(dir, UnanchoredSshd(n), repeats);
  if (only.empty() || only == "nginx") ok = ok && MeasureShape(dir, NginxProbes(n), repeats);
  // With and without the state file, then its restore and its commits of bans.
  if (only == "state") {
    ok = ok && MeasureShape(dir, AnchoredSshd(n), repeats, "state_file");
    MeasureState(dir);
  }
  if (ok && (only.empty() || only == "latency")) MeasureLatency(dir + "/latency");
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
