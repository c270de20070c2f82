// Bans at botnet scale end to end: the real daemon (the test executable) with an nft_set
// action, banning into the sets of a real nftables table, in a network namespace of the
// benchmark's own (needs root; it exits without measuring otherwise).
//
//   bench_nft_e2e [repeats] [only]   (default 3; only: flood10k flood1k newcomer cpu
//                                     preloaded shell)
//
// Every run starts a fresh table (the shipped one: interval sets with timeouts) and a fresh
// daemon, whose sshd jail bans at the third failure (the shipped rule). The attackers'
// lines go into the followed file in one write: three rounds, each address once per round,
// a tenth of the addresses IPv6. Times run from the end of that write (the append of the
// last threshold line) until the daemon has logged the ban record (" [EXEC] ... nft add
// element ...", written after the transaction) of every address; the log is read as it
// grows, woken by inotify. One `nft -j list set` count at the end confirms the sets hold
// them all.
//
//   flood10k, flood1k  10,000 and 1,000 addresses.
//   newcomer           a new address's three lines appended 0.3 s into a 10,000-address
//                      flood, timed from the end of their own append until its ban record.
//   cpu                the daemon's processor time (utime + stime of /proc/<pid>/stat) over
//                      the 10,000-address run, from its start-up until the last ban, per ban.
//   preloaded          100 new addresses while the v4 set already holds 100,000 elements.
//   shell              1,000 addresses with the old `sh -c 'nft add element ...'` action,
//                      stopped after 60 s: how many the sets hold then.
//
// The machine is a shared VM: each figure is measured `repeats` times (shell once) and the
// median is printed with every run's value.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrind::bench::Median;
using namespace std::chrono_literals;

constexpr char kTable[] = R"(table inet tavrind {
  set banned_v4 { type ipv4_addr; flags interval, timeout; timeout 7d; }
  set banned_v6 { type ipv6_addr; flags interval, timeout; timeout 7d; }
  chain input {
    type filter hook input priority filter - 10; policy accept;
    ip saddr @banned_v4 drop
    ip6 saddr @banned_v6 drop
  }
}
)";

// The shipped sshd rule.
constexpr char kRule[] =
    R"(^(?:\S+ +\S+ +\S+|\S+) \S+ sshd(?:-session)?\[\d+\]: (?:error: )?Failed (?:password|publickey|keyboard-interactive/pam|none) for (?:invalid user )?.* from (?P<ip>[0-9A-Fa-f.:]+) port \d+ ssh2(?::.*)?\r?$)";

constexpr char kNativeAction[] =
    "      - name: nftables\n        nft_set:\n          table: tavrind\n"
    "          ipv4: banned_v4\n          ipv6: banned_v6\n";
// The shell action the native one replaces, as the examples had it.
constexpr char kShellAction[] =
    "      - name: nftables\n"
    "        ban_command: 'case {{.IP}} in *:*) set=banned_v6 ;; *) set=banned_v4 ;; esac; nft "
    "add element inet tavrind \"$set\" \"{ \"{{.IP}}\" }\"'\n"
    "        unban_command: 'case {{.IP}} in *:*) set=banned_v6 ;; *) set=banned_v4 ;; esac; nft "
    "delete element inet tavrind \"$set\" \"{ \"{{.IP}}\" }\"'\n"
    "        timeout: 10s\n";

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool NftFile(const std::string& path) { return system(("nft -f " + path).c_str()) == 0; }

size_t SetSize(const std::string& set) {
  const std::string out = Run("nft -j list set inet tavrind " + set + " 2>/dev/null");
  if (out.empty()) return 0;
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return 0;
  for (const auto& item : j["nftables"]) {
    if (item.contains("set")) return item["set"].contains("elem") ? item["set"]["elem"].size() : 0;
  }
  return 0;
}

// The i-th attacker: a tenth IPv6 (one per /64), the rest public IPv4 addresses.
std::string Attacker(size_t i, int salt = 0) {
  char buf[64];
  if (i % 10 == 9) {
    snprintf(buf, sizeof buf, "2001:db8:%x:%zx::1", 0x100 + salt, i);
  } else {
    snprintf(buf, sizeof buf, "%d.%zu.%zu.%zu", 45 + salt, i / 62500 + 1, (i / 250) % 250,
             i % 250 + 1);
  }
  return buf;
}

std::string SshdLine(const std::string& ip) {
  return "Dec 14 06:24:04 web1 sshd[1234]: Failed password for root from " + ip +
         " port 50022 ssh2\n";
}

// Three rounds: the third holds each address's threshold line.
std::string FloodLines(size_t n, int salt = 0) {
  std::string lines;
  lines.reserve(n * 3 * 90);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < n; ++i) lines += SshdLine(Attacker(i, salt));
  }
  return lines;
}

void WriteAll(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

// The daemon of one run, and its log read as it grows.
class Daemon {
 public:
  Daemon(const std::string& dir, const std::string& action) : dir_(dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    followed_ = dir + "/auth.log";
    std::ofstream(followed_).close();
    std::ofstream(dir + "/tavrind.yaml")
        << "general:\n  debug: false\njails:\n  - name: sshd\n    enabled: true\n"
           "    log_paths: ['"
        << followed_
        << "']\n    max_retries: 3\n    find_time: 10m\n    ban_time: 1h\n    rules:\n"
           "      - regexp: '"
        << kRule << "'\n    actions:\n"
        << action;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("TAVRIND_LOG_PATH", (dir + "/tavrind.log").c_str(), 1);
      setenv("TAVRIND_CONFIG_PATH", (dir + "/tavrind.yaml").c_str(), 1);
      setenv("TAVRIND_CACHE_DB_PATH", "", 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const char* daemon =
          getenv("BENCH_DAEMON") != nullptr ? getenv("BENCH_DAEMON") : TAVRIND_TESTD_PATH;
      execl(daemon, daemon, nullptr);
      _exit(127);
    }
    const std::string log = dir + "/tavrind.log";
    while (access(log.c_str(), F_OK) != 0) usleep(1000);
    log_fd_ = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    inotify_ = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(inotify_, log.c_str(), IN_MODIFY);
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(log_fd_);
    close(inotify_);
  }

  const std::string& followed() const { return followed_; }
  int pid() const { return pid_; }

  // Reads what the log gained, counting `what` (a record's start) in whole lines; calls
  // `seen` with each line holding it.
  void Read(const std::string& what, size_t* count,
            const std::function<void(std::string_view)>& seen = nullptr) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = read(log_fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending_.data() + start, end - start);
      if (line.find(what) != std::string_view::npos) {
        ++*count;
        if (seen) seen(line);
      }
    }
    pending_.erase(0, start);
  }

  // Waits until `what` was logged `n` times (counted from the start), or `timeout`.
  bool WaitFor(const std::string& what, size_t n, std::chrono::milliseconds timeout, size_t* count,
               const std::function<void(std::string_view)>& seen = nullptr) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      Read(what, count, seen);
      if (*count >= n) return true;
      if (Clock::now() > deadline) return false;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(inotify_, &set);
      timeval tv{0, 20000};
      if (select(inotify_ + 1, &set, nullptr, nullptr, &tv) > 0) {
        char ev[4096];
        (void)!read(inotify_, ev, sizeof ev);
      }
    }
  }

  bool Running() {
    size_t n = 0;
    return WaitFor("tavrind is running...", 1, 20s, &n);
  }

  // utime + stime in seconds.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close_paren = stat.rfind(')');
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  std::string dir_, followed_;
  pid_t pid_ = -1;
  int log_fd_ = -1, inotify_ = -1;
  std::string pending_;
};

bool FreshTable(const std::string& dir) {
  if (system("nft flush ruleset") != 0) return false;
  std::ofstream(dir + "/t.nft") << kTable;
  return NftFile(dir + "/t.nft");
}

constexpr char kBanRecord[] = " [EXEC] [sshd] ban (nftables): ";

struct Flood {
  double seconds = -1;  // until the last ban record; -1: not all within the cap
  size_t banned = 0;    // in the sets at the end
  double cpu_per_ban_ms = 0;
};

// `n` addresses; with `newcomer`, another address 0.3 s into it, whose latency goes there.
Flood RunFlood(const std::string& dir, size_t n, const char* action, std::chrono::milliseconds cap,
               double* newcomer = nullptr) {
  Flood f;
  if (!FreshTable(dir)) return f;
  Daemon d(dir + "/run", action);
  if (!d.Running()) return f;
  const double cpu0 = d.CpuSeconds();
  const std::string lines = FloodLines(n);
  size_t count = 0;
  WriteAll(d.followed(), lines);
  const auto t0 = Clock::now();
  if (newcomer != nullptr) {
    const std::string ip = "203.0.113.77";
    while (Clock::now() < t0 + 300ms) {
      d.Read(kBanRecord, &count);
      usleep(2000);
    }
    WriteAll(d.followed(), SshdLine(ip) + SshdLine(ip) + SshdLine(ip));
    const auto t1 = Clock::now();
    bool seen = false;
    auto when = t1;
    d.WaitFor(kBanRecord, n + 1, cap, &count, [&](std::string_view line) {
      if (!seen && line.find(" " + ip + " ") != std::string_view::npos) {
        seen = true;
        when = Clock::now();
      }
    });
    if (seen) *newcomer = std::chrono::duration<double>(when - t1).count();
    if (count >= n + 1) f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  } else if (d.WaitFor(kBanRecord, n, cap, &count)) {
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu_per_ban_ms = (d.CpuSeconds() - cpu0) * 1000 / static_cast<double>(n);
  }
  f.banned = SetSize("banned_v4") + SetSize("banned_v6");
  return f;
}

// 100 new addresses into a v4 set that holds 100,000 elements already.
double RunPreloaded(const std::string& dir, size_t* banned) {
  if (!FreshTable(dir)) return -1;
  {
    std::ofstream f(dir + "/preload.nft");
    f << "add element inet tavrind banned_v4 { ";
    for (size_t i = 0; i < 100000; ++i) {
      f << (i ? ", " : "") << 77 << '.' << (i / 62500 + 1) << '.' << (i / 250) % 250 << '.'
        << i % 250 + 1;
    }
    f << " }\n";
  }
  if (!NftFile(dir + "/preload.nft")) return -1;
  Daemon d(dir + "/run", kNativeAction);
  if (!d.Running()) return -1;
  std::string lines;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 100; ++i) lines += SshdLine(Attacker(i * 10, 1));  // IPv4 ones
  }
  size_t count = 0;
  WriteAll(d.followed(), lines);
  const auto t0 = Clock::now();
  double seconds = -1;
  if (d.WaitFor(kBanRecord, 100, 30s, &count)) {
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  *banned = SetSize("banned_v4") - 100000;
  return seconds;
}

void Print(const char* what, const std::vector<double>& values, const char* unit, double scale) {
  printf("%-58s median %8.3f %s   runs:", what, Median(values) * scale, unit);
  for (double v : values) printf(" %.3f", v * scale);
  printf("\n");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::stoi(argv[1]) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto want = [&](const char* name) { return only.empty() || only == name; };
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "bench_nft_e2e: needs root and a network namespace of its own\n");
    return 0;
  }
  char tmpl[] = "/tmp/tavrind-nft-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);

  for (const size_t n : {size_t{10000}, size_t{1000}}) {
    if (!want(n == 10000 ? "flood10k" : "flood1k") && !(n == 10000 && want("cpu"))) continue;
    std::vector<double> secs, cpu;
    size_t banned = 0;
    for (int r = 0; r < repeats; ++r) {
      const Flood f = RunFlood(dir, n, kNativeAction, 60s);
      secs.push_back(f.seconds);
      cpu.push_back(f.cpu_per_ban_ms);
      banned = f.banned;
    }
    const std::string what = std::to_string(n) + " addresses, nft_set: until all banned";
    Print(what.c_str(), secs, "s", 1);
    printf("%-58s %zu\n", "  in the sets at the end (last run)", banned);
    if (n == 10000) Print("  daemon CPU per ban (start-up to last ban)", cpu, "ms", 1);
  }
  if (want("newcomer")) {
    std::vector<double> lat;
    for (int r = 0; r < repeats; ++r) {
      double newcomer = -1;
      RunFlood(dir, 10000, kNativeAction, 60s, &newcomer);
      lat.push_back(newcomer);
    }
    Print("new address 0.3 s into a 10,000 flood: own append to ban", lat, "ms", 1000);
  }
  if (want("preloaded")) {
    std::vector<double> secs;
    size_t banned = 0;
    for (int r = 0; r < repeats; ++r) secs.push_back(RunPreloaded(dir, &banned));
    Print("100 bans into a set of 100,000: until all banned", secs, "ms", 1000);
    printf("%-58s %zu\n", "  new elements in the set (last run)", banned);
  }
  if (want("shell")) {
    const Flood f = RunFlood(dir, 1000, kShellAction, 60s);
    if (f.seconds >= 0) {
      printf("%-58s %.3f s\n", "1000 addresses, sh -c nft action: until all banned", f.seconds);
    } else {
      printf("%-58s %zu of 1000\n", "1000 addresses, sh -c nft action: in the sets after 60 s",
             f.banned);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
