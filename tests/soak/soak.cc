// Soak test: the real daemon (tavrind-testd) with three jails under a steady stream of
// log lines, planned attacks and a logrotate-style rotation every few seconds, for a
// bounded time. At the end it checks that every planned ban and its unban happened
// exactly once and nothing else was banned, that resident memory stayed flat after
// warm-up, and that descriptors, threads and child processes did not grow and no zombie
// was left. Prints the figures; exits 1 on any failure.
//
// Usage: tavrind-soak [seconds] [--rate=LINES_PER_SECOND]   (default 120 s, 3000 lines/s)
//
// How each planned ban stays unambiguous:
// - every ban comes from a fresh address, with exactly max_retries strikes written within
//   a tenth of a second (find time 20 s), so it can only mean that one ban;
// - "near misses" send max_retries - 1 strikes from a fresh address: a line read twice
//   would turn one into a ban nobody planned;
// - every line is exactly 128 bytes and files start empty, so no line ever crosses a page
//   boundary. A reader can see a write half done only up to a page boundary, and the
//   daemon delivers a line that is cut at the end of the file as two lines; with aligned
//   lines that can never cut one;
// - each file has one writer, which also rotates it (rename to .1, old .1 to .2, create
//   the path anew), never while one of its attacks is half written; the lines it writes
//   to the old file after the rename (a service that has not reopened its log yet) are
//   noise only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr size_t kLineBytes = 128;  // divides the page size: see above
constexpr auto kTick = milliseconds(20);
constexpr auto kRotateEvery = std::chrono::seconds(5);
constexpr int kBurstTicksMax = 5;  // an attack's strikes are spread over up to 100 ms
constexpr const char* kWhitelisted = "198.51.100.7";

struct JailSpec {
  const char* name;
  int max_retries;
  int ban_seconds;
};
constexpr JailSpec kSsh{"ssh", 3, 1};
constexpr JailSpec kMail{"mail", 4, 1};
constexpr JailSpec kWeb{"web", 5, 2};

// A strike line for `jail` from `ip`, without padding.
std::string StrikeLine(const JailSpec& jail, const std::string& ip, uint32_t salt) {
  if (&jail == &kSsh) {
    return "Mar  1 12:00:00 host sshd[" + std::to_string(1000 + salt % 9000) +
           "]: Failed password for root from " + ip + " port " +
           std::to_string(1024 + salt % 60000) + " ssh2";
  }
  if (&jail == &kMail) {
    return "Mar  1 12:00:00 host postfix/smtpd[" + std::to_string(100 + salt % 900) +
           "]: warning: unknown[" + ip + "]: SASL LOGIN authentication failed: UGFzc3dvcmQ6";
  }
  return ip + " - - [01/Mar/2024:12:00:00 +0000] \"POST /wp-login.php HTTP/1.1\" 401 " +
         std::to_string(salt % 1000) + " \"-\" \"bot\"";
}

// A line that none of the rules counts (or that a screen drops).
std::string NoiseLine(int file, uint32_t salt) {
  const std::string ip = std::to_string(23 + salt % 150) + "." + std::to_string(salt % 251) + "." +
                         std::to_string((salt >> 8) % 251) + ".9";
  switch (file) {
    case 0:
      return "Mar  1 12:00:00 host sshd[" + std::to_string(salt % 9000) +
             "]: Accepted publickey for deploy from " + ip + " port 22 ssh2";
    case 1:
      return "Mar  1 12:00:00 host postfix/smtpd[" + std::to_string(salt % 900) +
             "]: connect from mail.example[" + ip + "]";
    default:
      return ip + " - - [01/Mar/2024:12:00:00 +0000] \"GET /index.html HTTP/1.1\" 200 " +
             std::to_string(salt % 5000) + " \"-\" \"curl\"";
  }
}

std::string Pad(std::string line) {
  if (line.size() > kLineBytes - 1) {
    fprintf(stderr, "soak: line too long: %s\n", line.c_str());
    std::abort();
  }
  line.append(kLineBytes - 1 - line.size(), '.');
  line.push_back('\n');
  return line;
}

// What the writers did, shared with the main thread.
struct Plan {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> bans;  // (ip, jail) of completed attacks
  std::map<std::string, int> bans_per_jail;
  std::map<std::string, int> near_misses_per_jail;
  std::vector<uint64_t> lines;  // per file
  std::vector<int> rotations;   // per file
};

// An attack in progress: strikes still to write and the tick by which all must be out.
struct Burst {
  const JailSpec* jail;
  std::string ip;
  int left;
  int ticks_left;
  bool ban;  // false: a near miss
};

struct AttackRate {
  const JailSpec* jail;
  double bans_per_second;
  double near_misses_per_second;
};

class Writer {
 public:
  Writer(int index, std::string path, std::vector<AttackRate> attacks, double lines_per_second,
         Plan& plan)
      : index_(index),
        path_(std::move(path)),
        attacks_(std::move(attacks)),
        rate_(lines_per_second),
        plan_(plan),
        rng_(0x50a4u + static_cast<uint32_t>(index)) {}

  void Run(Clock::time_point end) {
    fd_ = Open();
    const auto start = Clock::now();
    // Rotations of the three files are spread over the period.
    auto next_rotation = start + kRotateEvery + kRotateEvery * index_ / 3;
    uint64_t written = 0;
    std::uniform_real_distribution<double> unit(0, 1);
    const double tick_seconds = std::chrono::duration<double>(kTick).count();
    auto next_tick = start;
    while (true) {
      const auto now = Clock::now();
      const bool ending = now >= end;
      if (ending && bursts_.empty()) break;
      const bool rotation_due = now >= next_rotation;
      if (rotation_due && bursts_.empty()) {
        Rotate();
        next_rotation += kRotateEvery;
      }
      // No new attack once the end or a rotation is due, so that either comes soon.
      if (!ending && !rotation_due) {
        for (const AttackRate& a : attacks_) {
          if (unit(rng_) < a.bans_per_second * tick_seconds) Start(*a.jail, true);
          if (unit(rng_) < a.near_misses_per_second * tick_seconds) Start(*a.jail, false);
        }
      }
      // Steady rate: as many lines as the elapsed time asks for, strikes included.
      const double elapsed = std::chrono::duration<double>(now - start).count();
      const uint64_t due = ending ? written : static_cast<uint64_t>(elapsed * rate_);
      std::vector<std::string> lines;
      for (Burst& b : bursts_) {
        const int n =
            b.ticks_left <= 1 ? b.left : std::min(b.left, 1 + static_cast<int>(rng_() % 2));
        for (int i = 0; i < n; ++i) lines.push_back(Pad(StrikeLine(*b.jail, b.ip, rng_())));
        b.left -= n;
        --b.ticks_left;
      }
      // Strikes from addresses that must never be banned: private, local, whitelisted.
      if (unit(rng_) < 0.1) {
        static const char* kNever[] = {"10.1.2.3", "192.168.7.7", "127.0.0.1", "172.20.0.5",
                                       kWhitelisted};
        const JailSpec& jail = *attacks_[rng_() % attacks_.size()].jail;
        lines.push_back(Pad(StrikeLine(jail, kNever[rng_() % 5], rng_())));
      }
      // A monitor's failing probe: a strike for the web rule that its ignore string drops.
      if (index_ == 2 && unit(rng_) < 0.25) {
        lines.push_back(
            Pad("45.33.0.1 - - [01/Mar/2024:12:00:00 +0000] \"GET /status HTTP/1.1\" "
                "401 0 \"-\" \"healthcheck\""));
      }
      while (written + lines.size() < due) lines.push_back(Pad(NoiseLine(index_, rng_())));
      std::shuffle(lines.begin(), lines.end(), rng_);
      Write(fd_, lines);
      written += lines.size();
      Finish();
      next_tick += kTick;
      std::this_thread::sleep_until(next_tick);
    }
    close(fd_);
    std::lock_guard<std::mutex> lock(plan_.mu);
    plan_.lines[index_] = written + late_lines_;
    plan_.rotations[index_] = rotations_;
  }

 private:
  int Open() {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(path_.c_str());
      std::exit(1);
    }
    return fd;
  }

  void Write(int fd, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l;
    if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      perror("soak: write");
      std::exit(1);
    }
  }

  void Start(const JailSpec& jail, bool ban) {
    const uint32_t n = next_address_++;
    std::string ip;
    // Fresh addresses: the first octet names the writer, never a private range.
    if (&jail == &kWeb && n % 2 == 1) {
      char buf[64];
      snprintf(buf, sizeof buf, "2001:db8:%x:%x::%x", index_ + 1, ban ? 1 : 2, n);
      ip = buf;
    } else {
      ip = std::to_string(31 + index_ * 20 + (ban ? 0 : 10) + (n >> 24)) + "." +
           std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
           std::to_string(n & 255);
    }
    const int strikes = ban ? jail.max_retries : jail.max_retries - 1;
    bursts_.push_back(
        Burst{&jail, ip, strikes, 1 + static_cast<int>(rng_() % kBurstTicksMax), ban});
  }

  // Records the attacks whose strikes are all out.
  void Finish() {
    std::lock_guard<std::mutex> lock(plan_.mu);
    for (const Burst& b : bursts_) {
      if (b.left > 0) continue;
      if (b.ban) {
        plan_.bans.emplace(b.ip, b.jail->name);
        ++plan_.bans_per_jail[b.jail->name];
      } else {
        ++plan_.near_misses_per_jail[b.jail->name];
      }
    }
    std::erase_if(bursts_, [](const Burst& b) { return b.left <= 0; });
  }

  void Rotate() {
    rename((path_ + ".1").c_str(), (path_ + ".2").c_str());
    if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
      perror("soak: rotate");
      std::exit(1);
    }
    // The service has not reopened its log yet: a few lines still go to the old file.
    std::vector<std::string> late;
    for (int i = 0; i < 8; ++i) late.push_back(Pad(NoiseLine(index_, rng_())));
    Write(fd_, late);
    const int fresh = Open();
    Write(fd_, late);
    close(fd_);
    fd_ = fresh;
    late_lines_ += 2 * late.size();
    ++rotations_;
  }

  const int index_;
  const std::string path_;
  const std::vector<AttackRate> attacks_;
  const double rate_;
  Plan& plan_;
  std::mt19937 rng_;
  int fd_ = -1;
  uint32_t next_address_ = 1;
  std::vector<Burst> bursts_;
  uint64_t late_lines_ = 0;
  int rotations_ = 0;
};

// ---- The daemon's resources, from /proc ----

struct Sample {
  double at = 0;  // seconds since the writers started
  long rss_kib = 0;
  int fds = 0;
  int threads = 0;
  int children = 0;
  int zombies = 0;
};

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Children of `pid` and how many of them are zombies.
std::pair<int, int> Children(int pid) {
  int children = 0, zombies = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return {0, 0};
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFileOrEmpty(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size()) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2 || ppid != pid) continue;
    ++children;
    zombies += state == 'Z';
  }
  closedir(d);
  return {children, zombies};
}

Sample Take(int pid, Clock::time_point start) {
  Sample s;
  s.at = std::chrono::duration<double>(Clock::now() - start).count();
  s.rss_kib = ProcStatusKib(pid, "VmRSS");
  s.fds = CountEntries("/proc/" + std::to_string(pid) + "/fd");
  s.threads = CountEntries("/proc/" + std::to_string(pid) + "/task");
  std::tie(s.children, s.zombies) = Children(pid);
  return s;
}

// CPU seconds the daemon used (user + system).
double CpuSeconds(int pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- Configuration and the actions file ----

std::string JailYaml(const JailSpec& jail, const std::vector<std::string>& files,
                     const std::string& rule, const std::string& actions,
                     const std::string& extra = "") {
  std::string paths;
  for (const std::string& f : files) paths += (paths.empty() ? "" : ", ") + f;
  return std::string("  - name: ") + jail.name + "\n    enabled: true\n    log_paths: [" + paths +
         "]\n    rules:\n      - regexp: '" + rule +
         "'\n    max_retries: " + std::to_string(jail.max_retries) +
         "\n    find_time: 20s\n    ban_time: " + std::to_string(jail.ban_seconds) + "s\n" + extra +
         "    actions:\n      - name: record\n        ban_command: 'echo ban {{.IP}} "
         "{{.JailName}} >> " +
         actions + "'\n        unban_command: 'echo unban {{.IP}} {{.JailName}} >> " + actions +
         "'\n";
}

struct Observed {
  std::map<std::pair<std::string, std::string>, int> bans, unbans;
  int unordered = 0;  // unbans seen before their ban
  std::vector<std::string> odd;
};

Observed ReadActions(const std::string& path) {
  Observed o;
  std::istringstream in(ReadFileOrEmpty(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, ip, jail, more;
    if (!(words >> kind >> ip >> jail) || (words >> more) || (kind != "ban" && kind != "unban")) {
      o.odd.push_back(line);
      continue;
    }
    if (kind == "ban") {
      ++o.bans[{ip, jail}];
    } else {
      if (o.bans.find({ip, jail}) == o.bans.end()) ++o.unordered;
      ++o.unbans[{ip, jail}];
    }
  }
  return o;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int Main(int argc, char** argv) {
  double seconds = 120;
  double rate = 3000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rate=", 0) == 0) {
      rate = std::atof(a.c_str() + 7);
    } else if (!a.empty() && a[0] != '-') {
      seconds = std::atof(a.c_str());
    } else {
      fprintf(stderr, "usage: tavrind-soak [seconds] [--rate=LINES_PER_SECOND]\n");
      return 2;
    }
  }
  if (seconds < 40 || rate < 30) {
    fprintf(stderr, "soak: needs at least 40 seconds and 30 lines/s\n");
    return 2;
  }

  TempDir dir;
  const std::string auth = dir.Write("auth.log", ""), mail = dir.Write("mail.log", ""),
                    web = dir.Write("access.log", ""), actions = dir.Path("actions");
  dir.Write(
      "tavrind.yaml",
      std::string("general:\n  debug: false\n  whitelist: ['") + kWhitelisted + "']\njails:\n" +
          JailYaml(kSsh, {auth}, R"(sshd\[\d+\]: Failed password for \S+ from (?P<ip>\S+) port)",
                   actions) +
          JailYaml(
              kMail, {mail, auth},
              R"(postfix/smtpd\[\d+\]: warning: \S*\[(?P<ip>[^\]]+)\]: SASL \S+ authentication failed)",
              actions) +
          JailYaml(kWeb, {web}, R"(^(?P<ip>\S+) \S+ \S+ \[[^\]]*\] "[^"]*" 401 )", actions,
                   "    ignore_strings: ['healthcheck']\n"));

  DaemonProcess daemon(dir.path(), {});
  if (!daemon.WaitForLog("tavrind is running...")) {
    fprintf(stderr, "soak: the daemon did not start\n%s%s", daemon.Log().c_str(),
            daemon.Stdout().c_str());
    return 1;
  }
  const int pid = daemon.pid();
  printf("soak: daemon pid %d in %s, %.0f s at %.0f lines/s\n", pid, dir.path().c_str(), seconds,
         rate);
  fflush(stdout);

  // auth.log carries ssh and mail attacks and is followed by both jails.
  Plan plan;
  plan.lines.assign(3, 0);
  plan.rotations.assign(3, 0);
  std::vector<Writer> writers;
  writers.emplace_back(0, auth, std::vector<AttackRate>{{&kSsh, 3, 1}, {&kMail, 1, 0.5}},
                       rate * 0.4, plan);
  writers.emplace_back(1, mail, std::vector<AttackRate>{{&kMail, 1.5, 0.5}}, rate * 0.2, plan);
  writers.emplace_back(2, web, std::vector<AttackRate>{{&kWeb, 3, 1}}, rate * 0.4, plan);

  const auto start = Clock::now();
  const auto end = start + duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (Writer& w : writers) threads.emplace_back([&w, end] { w.Run(end); });

  // Samples every few seconds (about 60 in all). Warm-up is the first quarter, at most
  // 30 s, but at least until every file has been rotated twice: from the first rotation on,
  // each follower also holds the file before it open.
  const double interval = std::max(2.0, seconds / 60);
  const double rotate = std::chrono::duration<double>(kRotateEvery).count();
  const double warmup = std::clamp(seconds / 4, 2.5 * rotate, 30.0);
  std::vector<Sample> samples;
  for (auto next = start; next < end;
       next += duration_cast<Clock::duration>(std::chrono::duration<double>(interval))) {
    std::this_thread::sleep_until(next);
    samples.push_back(Take(pid, start));
    if (samples.back().rss_kib < 0) {
      fprintf(stderr, "soak: the daemon is gone\n%s", daemon.Log().c_str());
      return 1;
    }
  }
  for (std::thread& t : threads) t.join();
  const double write_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Every planned ban and unban should arrive within ban time plus some slack.
  size_t planned = 0;
  {
    std::lock_guard<std::mutex> lock(plan.mu);
    planned = plan.bans.size();
  }
  const bool settled = WaitFor(
      [&] {
        Observed o = ReadActions(actions);
        return o.bans.size() >= planned && o.unbans.size() >= planned;
      },
      std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // room for anything unplanned
  const Sample final = Take(pid, start);
  const double cpu = CpuSeconds(pid);
  const Observed got = ReadActions(actions);

  std::vector<std::string> failures;
  auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
  if (!settled) fail("not every planned ban and unban arrived within 30 s of the end");

  // ---- Bans and unbans ----
  int missing_bans = 0, missing_unbans = 0, double_bans = 0, double_unbans = 0, unplanned = 0;
  std::vector<std::string> examples;
  for (const auto& key : plan.bans) {
    auto b = got.bans.find(key);
    auto u = got.unbans.find(key);
    int nb = b == got.bans.end() ? 0 : b->second, nu = u == got.unbans.end() ? 0 : u->second;
    missing_bans += nb == 0;
    missing_unbans += nu == 0;
    double_bans += nb > 1;
    double_unbans += nu > 1;
    if ((nb != 1 || nu != 1) && examples.size() < 10) {
      examples.push_back(key.second + " " + key.first + ": " + std::to_string(nb) + " ban(s), " +
                         std::to_string(nu) + " unban(s)");
    }
  }
  for (const auto& [key, n] : got.bans) {
    if (plan.bans.count(key) == 0) {
      ++unplanned;
      if (examples.size() < 20) examples.push_back("unplanned ban " + key.second + " " + key.first);
    }
  }
  if (missing_bans) fail(std::to_string(missing_bans) + " planned bans never happened");
  if (missing_unbans) fail(std::to_string(missing_unbans) + " bans were never lifted");
  if (double_bans) fail(std::to_string(double_bans) + " addresses banned more than once");
  if (double_unbans) fail(std::to_string(double_unbans) + " addresses unbanned more than once");
  if (unplanned) fail(std::to_string(unplanned) + " unplanned bans");
  if (got.unordered) fail(std::to_string(got.unordered) + " unbans before their ban");
  if (!got.odd.empty()) fail(std::to_string(got.odd.size()) + " malformed action lines");

  const std::string log = daemon.Log();
  const size_t triggered = CountOf(log, "[BAN TRIGGERED]");
  const size_t exec_failed = CountOf(log, "Execution failed");
  if (triggered != got.bans.size()) {
    fail("the log shows " + std::to_string(triggered) + " bans, the actions " +
         std::to_string(got.bans.size()));
  }
  if (exec_failed) fail(std::to_string(exec_failed) + " failed commands in the log");

  // ---- Resources ----
  std::vector<Sample> steady;
  for (const Sample& s : samples) {
    if (s.at >= warmup) steady.push_back(s);
  }
  long rss_base = 0, rss_tail = 0;
  int fd_base = 0, fd_max = 0, thread_base = 0, thread_max = 0, child_max = 0;
  if (steady.size() < 4) {
    fail("too few samples after warm-up");
  } else {
    rss_base = steady.front().rss_kib;
    const size_t quarter = std::max<size_t>(1, steady.size() / 4);
    long sum = 0;
    for (size_t i = steady.size() - quarter; i < steady.size(); ++i) sum += steady[i].rss_kib;
    rss_tail = sum / static_cast<long>(quarter);
    // A follower holds the file before the last rotation open, except for a moment while
    // it switches: the median is the steady count.
    std::vector<int> fds;
    for (const Sample& s : steady) fds.push_back(s.fds);
    std::nth_element(fds.begin(), fds.begin() + fds.size() / 2, fds.end());
    fd_base = fds[fds.size() / 2];
    thread_base = steady.front().threads;
    for (const Sample& s : steady) {
      fd_max = std::max(fd_max, s.fds);
      thread_max = std::max(thread_max, s.threads);
      child_max = std::max(child_max, s.children);
    }
    constexpr long kRssMarginKib = 8 * 1024;
    if (rss_tail > rss_base + kRssMarginKib) {
      fail("resident memory grew from " + std::to_string(rss_base) + " KiB to " +
           std::to_string(rss_tail) + " KiB (last quarter's average)");
    }
    // A command in flight holds one pipe per jail for a moment; nothing more may appear.
    if (fd_max > fd_base + 3) {
      fail("open descriptors rose from " + std::to_string(fd_base) + " to " +
           std::to_string(fd_max));
    }
    if (final.fds > fd_base) {
      fail("open descriptors at the end: " + std::to_string(final.fds) + ", steady " +
           std::to_string(fd_base));
    }
    if (thread_max != thread_base || final.threads != thread_base) {
      fail("threads changed from " + std::to_string(thread_base) + " (max " +
           std::to_string(thread_max) + ", end " + std::to_string(final.threads) + ")");
    }
    // One command at a time per jail.
    if (child_max > 3) fail("up to " + std::to_string(child_max) + " child processes at once");
  }
  if (final.children != 0) fail(std::to_string(final.children) + " child processes at the end");
  if (final.zombies != 0) fail(std::to_string(final.zombies) + " zombies at the end");

  // The daemon still stops promptly.
  daemon.Signal(SIGTERM);
  const int status = daemon.Wait(std::chrono::seconds(5));
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the daemon did not stop with status 0 within 5 s");
  }

  // ---- Figures ----
  uint64_t total_lines = 0;
  printf("\nsoak: wrote for %.1f s; daemon CPU %.1f s\n", write_seconds, cpu);
  const char* names[] = {"auth.log", "mail.log", "access.log"};
  for (int i = 0; i < 3; ++i) {
    total_lines += plan.lines[i];
    printf("  %-10s %10llu lines, %4d rotations\n", names[i],
           static_cast<unsigned long long>(plan.lines[i]), plan.rotations[i]);
  }
  printf("  total      %10llu lines (%.0f lines/s, %.1f MiB)\n",
         static_cast<unsigned long long>(total_lines), total_lines / write_seconds,
         total_lines * kLineBytes / 1048576.0);
  for (const JailSpec* j : {&kSsh, &kMail, &kWeb}) {
    int b = 0, u = 0;
    for (const auto& [key, n] : got.bans) b += key.second == j->name ? n : 0;
    for (const auto& [key, n] : got.unbans) u += key.second == j->name ? n : 0;
    printf("  jail %-5s planned %5d bans (+%d near misses): %5d bans, %5d unbans\n", j->name,
           plan.bans_per_jail[j->name], plan.near_misses_per_jail[j->name], b, u);
  }
  printf("  daemon log: %zu bans triggered, %zu failed commands\n", triggered, exec_failed);
  printf("\n  %7s %9s %5s %7s %8s %7s\n", "t(s)", "RSS(KiB)", "fds", "threads", "children",
         "zombies");
  for (const Sample& s : samples) {
    printf("  %7.1f %9ld %5d %7d %8d %7d%s\n", s.at, s.rss_kib, s.fds, s.threads, s.children,
           s.zombies, s.at < warmup ? "  (warm-up)" : "");
  }
  printf("  %7s %9ld %5d %7d %8d %7d  (end, quiet)\n", "end", final.rss_kib, final.fds,
         final.threads, final.children, final.zombies);
  printf("\n  RSS after warm-up %ld KiB, last quarter's average %ld KiB (%+ld KiB)\n", rss_base,
         rss_tail, rss_tail - rss_base);
  printf("  fds steady %d, max %d, end %d; threads %d, max %d, end %d; children max %d\n", fd_base,
         fd_max, final.fds, thread_base, thread_max, final.threads, child_max);

  if (!failures.empty()) {
    printf("\nsoak: FAILED\n");
    for (const std::string& f : failures) printf("  - %s\n", f.c_str());
    for (const std::string& e : examples) printf("    %s\n", e.c_str());
    return 1;
  }
  printf("\nsoak: passed\n");
  return 0;
}

}  // namespace
}  // namespace tavrind::testing

int main(int argc, char** argv) { return tavrind::testing::Main(argc, argv); }
