// The systemd journal as a source of lines.
//
// Throughput: one million sshd-like entries (with the fields a real sshd entry carries) in
// journal files written by systemd-journal-remote (which starts a new file every ~40 MiB).
// The watcher reads an empty directory, the files are linked into it after construction,
// and the time runs from Start until a do-nothing consumer has every line. Against it, in
// the same run and on the same files: `journalctl -o short --file 'DIR/*.journal' >
// /dev/null`, which renders the same text. Reported as entries per second, best of three
// runs each.
//
// Latency (root only: it starts a systemd-journald of its own in a private mount
// namespace): `logger --journald` writes one sshd failure, the daemon (tavrind-testd) bans
// on the first strike, and its ban command (`echo IP >> FILE`, a shell builtin) appends to
// a file that this program watches every 100 us; the time from just before logger starts
// to the append, over many entries: p50, p99, max. It includes logger's own start and the
// shell's, so it is an upper bound. The entries come 10 ms apart, as an attack's do; a few
// more come after 3 s of quiet each, when journald's coalescing of its change notices
// (250 ms) decides the latency.
//
// Usage: bench_journal [ENTRIES [LATENCY_SAMPLES]]   (defaults 1000000 and 300)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/journal_writer.h"
#include "support/private_journald.h"
#include "watcher/watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrind::testing::JournalWriter;

std::string MakeDir() {
  std::string tmpl = "/tmp/tavrind-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

int64_t WallNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Export text of `n` entries shaped like sshd's in the journal of a Debian 12 machine.
std::string SshdExport(size_t n) {
  static const char* users[] = {"root", "admin", "oracle", "test", "ubuntu", "git", "pi"};
  std::string out;
  out.reserve(n * 900);
  const uint64_t start = tavrind::testing::NowUsec() - n * 1000;
  char buf[2048];
  for (size_t i = 0; i < n; ++i) {
    const unsigned ip = static_cast<unsigned>(i * 2654435761u);
    const int len = snprintf(
        buf, sizeof buf,
        "__REALTIME_TIMESTAMP=%llu\n__MONOTONIC_TIMESTAMP=%llu\n"
        "_BOOT_ID=6cbbf3f0a2e54a44b2c2e8f5a7c9d1e0\n_MACHINE_ID=3d1219c7c4c5404aaa1f6d2a48adfda4\n"
        "_HOSTNAME=web1\n_TRANSPORT=syslog\nPRIORITY=6\nSYSLOG_FACILITY=4\n"
        "SYSLOG_IDENTIFIER=sshd\nSYSLOG_TIMESTAMP=Mar  5 06:07:08 \n_UID=0\n_GID=0\n"
        "_COMM=sshd\n_EXE=/usr/sbin/sshd\n_CMDLINE=sshd: %s [priv]\n"
        "_CAP_EFFECTIVE=1ffffffffff\n_SELINUX_CONTEXT=unconfined\n"
        "_SYSTEMD_CGROUP=/system.slice/ssh.service\n_SYSTEMD_UNIT=ssh.service\n"
        "_SYSTEMD_SLICE=system.slice\n_SYSTEMD_INVOCATION_ID=0c9c4a0e4c3c4b3f9e6f2a1d0b8c7e6f\n"
        "_PID=%zu\n_SOURCE_REALTIME_TIMESTAMP=%llu\n"
        "MESSAGE=Failed password for %s%s from %u.%u.%u.%u port %u ssh2\n\n",
        static_cast<unsigned long long>(start + i * 1000),
        static_cast<unsigned long long>(1000000 + i * 1000), users[i % 7], 1000 + i % 50000,
        static_cast<unsigned long long>(start + i * 1000), (i % 3 == 0) ? "invalid user " : "",
        users[i % 7], ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
        1024 + static_cast<unsigned>(i % 60000));
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

// Seconds for the watcher to deliver every entry of the files in `source` to a do-nothing
// consumer.
double WatcherSeconds(const std::string& source, size_t entries) {
  const std::string dir = MakeDir();
  auto w = tavrind::watcher::NewLogWatcher(
      {}, {.journal = {"bench", {"_SYSTEMD_UNIT=ssh.service"}, dir}});
  std::atomic<size_t> seen{0};
  std::thread consumer([&] {
    while (auto batch = w->Lines.Receive()) {
      seen.fetch_add(batch->size(), std::memory_order_relaxed);
      w->Recycle(std::move(*batch));
    }
  });
  // Hard links: each file appears in the directory at once, whole.
  for (const auto& e : std::filesystem::directory_iterator(source)) {
    std::filesystem::create_hard_link(e.path(), dir + "/" + e.path().filename().string());
  }
  const auto t0 = Clock::now();
  w->Start();
  while (seen.load(std::memory_order_relaxed) < entries) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  w->Stop();
  w->Lines.Close();
  consumer.join();
  std::filesystem::remove_all(dir);
  return s;
}

double JournalctlSeconds(const std::string& source) {
  const auto t0 = Clock::now();
  const std::string cmd =
      "journalctl -q --no-pager -o short --file '" + source + "/*.journal' > /dev/null";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "journalctl failed\n");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Throughput(size_t entries) {
  if (!JournalWriter::Available()) {
    printf("throughput: skipped (%s is missing)\n", tavrind::testing::kJournalRemote);
    return;
  }
  const std::string dir = MakeDir();
  {
    const auto t0 = Clock::now();
    JournalWriter writer(dir + "/bench.journal");
    writer.WriteRaw(SshdExport(entries));
    writer.Close();
    uintmax_t bytes = 0;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) bytes += e.file_size(), ++files;
    printf("journal: %zu entries in %zu files, %.1f MiB, written in %.1f s\n", entries, files,
           static_cast<double>(bytes) / (1 << 20),
           std::chrono::duration<double>(Clock::now() - t0).count());
    fflush(stdout);
  }
  double ours = 1e9, theirs = 1e9;
  for (int run = 0; run < 3; ++run) {
    ours = std::min(ours, WatcherSeconds(dir, entries));
    theirs = std::min(theirs, JournalctlSeconds(dir));
  }
  const double e = static_cast<double>(entries);
  printf("tavrind journal source -> consumer: %.3f s, %.0f entries/s\n", ours, e / ours);
  printf("journalctl -o short --file > /dev/null: %.3f s, %.0f entries/s\n", theirs, e / theirs);
  printf("ratio: %.2fx journalctl's entries/s\n", theirs / ours);
  std::filesystem::remove_all(dir);
}

void Latency(size_t samples) {
  const std::string dir = MakeDir();
  tavrind::testing::PrivateJournald journald(dir + "/journald.out");
  if (!journald.ok()) {
    printf("latency: skipped (%s)\n", journald.skip_reason().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  const std::string bans = dir + "/bans";
  {
    FILE* f = fopen((dir + "/tavrind.yaml").c_str(), "w");
    fprintf(f,
            "jails:\n  - name: sshd\n    enabled: true\n    journal_matches: "
            "[SYSLOG_IDENTIFIER=sshd]\n    max_retries: 1\n    rules:\n      - regexp: "
            "'^\\S+ +\\S+ +\\S+ \\S+ sshd\\[\\d+\\]: Failed password for .* from "
            "(?P<ip>[0-9.]+) port \\d+ ssh2$'\n    actions:\n      - name: clock\n"
            "        ban_command: 'echo {{.IP}} >> %s'\n",
            bans.c_str());
    fclose(f);
  }
  const pid_t daemon = fork();
  if (daemon == 0) {
    setenv("TAVRIND_LOG_PATH", (dir + "/tavrind.log").c_str(), 1);
    setenv("TAVRIND_CONFIG_PATH", (dir + "/tavrind.yaml").c_str(), 1);
    unsetenv("TAVRIND_JOURNAL_DIR");
    execl(TAVRIND_TESTD_PATH, TAVRIND_TESTD_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  auto file_text = [](const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
      fclose(f);
    }
    return s;
  };
  auto size_of = [](const std::string& path) -> uintmax_t {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (file_text(dir + "/tavrind.log").find("tavrind is running...") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Entries 10 ms apart (an attack), then a few after 3 s of quiet each.
  std::vector<double> ms, cold, logger_ms, after_logger_ms;
  const size_t cold_samples = 5;
  // Entry 0 warms up (the daemon has been quiet since its start); it is not counted.
  for (size_t i = 0; i < 1 + samples + cold_samples; ++i) {
    const bool quiet = i > samples;
    if (quiet) std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string ip =
        "203.0." + std::to_string(113 + i / 250) + "." + std::to_string(i % 250 + 1);
    const uintmax_t before = size_of(bans);
    const int64_t t0 = WallNs();
    tavrind::testing::LoggerJournald(
        "SYSLOG_IDENTIFIER=sshd\nMESSAGE=Failed password for root from " + ip +
        " port 50022 ssh2\n");
    const int64_t logged = WallNs();
    const auto wait_until = Clock::now() + std::chrono::seconds(5);
    while (size_of(bans) == before && Clock::now() < wait_until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const int64_t t1 = WallNs();
    if (file_text(bans).find(ip + "\n", static_cast<size_t>(before)) == std::string::npos) {
      printf("latency: no ban for %s\n", ip.c_str());
      continue;
    }
    if (i == 0) continue;
    (quiet ? cold : ms).push_back(static_cast<double>(t1 - t0) / 1e6);
    if (!quiet) {
      logger_ms.push_back(static_cast<double>(logged - t0) / 1e6);
      after_logger_ms.push_back(static_cast<double>(t1 - logged) / 1e6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
      return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
    };
    printf(
        "latency logger --journald -> ban command (%zu samples): p50 %.2f ms, p99 %.2f ms, "
        "max %.2f ms\n",
        ms.size(), pct(0.5), pct(0.99), ms.back());
    for (auto* v : {&logger_ms, &after_logger_ms}) {
      std::sort(v->begin(), v->end());
      printf("  %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
             v == &logger_ms ? "running logger itself" : "from logger's exit to the ban command",
             (*v)[v->size() / 2], (*v)[std::min(v->size() - 1, v->size() * 99 / 100)], v->back());
    }
    std::string each;
    for (double c : cold) each += " " + std::to_string(static_cast<int>(c)) + " ms";
    printf("  the first entry after 3 s of quiet (journald tells readers every 250 ms):%s\n",
           each.c_str());
    fflush(stdout);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const size_t samples = argc > 2 ? std::stoul(argv[2]) : 300;
  // First, while this process has one thread: the private mount namespace needs that.
  Latency(samples);
  Throughput(entries);
  return 0;
}
