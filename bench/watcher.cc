// Log watcher throughput and latency.
//
// BM_WatcherAppendAndDeliver: one million sshd-like lines appended (in 1 MiB writes) to a
//   followed file while the watcher runs; time until a do-nothing consumer has them all.
// BM_WatcherDeliverBacklog: the same lines appended between construction and Start; time
//   from Start until the consumer has them all (delivery alone).
// BM_AppendOnly: the appends alone, nobody following (the writer's share of the first).
// BM_PlainRead: read() of the same bytes in 64 KiB pieces, counting line feeds: the floor.
// BM_WatcherLatency: one line appended, time until the consumer holds it; p50/p99/max.
#include "watcher/watcher.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tavrind::watcher::LogWatcher;
using tavrind::watcher::NewLogWatcher;

constexpr size_t kLines = 1'000'000;

// CPU time of the whole process (every thread), in nanoseconds.
double ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

std::string MakeDir() {
  std::string tmpl = "/tmp/tavrind-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

// One million lines as sshd writes them, with varying users, addresses and ports.
const std::string& SshdLines() {
  static const std::string text = [] {
    static const char* users[] = {"root", "admin", "oracle", "test", "ubuntu", "git", "pi"};
    std::string out;
    out.reserve(kLines * 110);
    char line[256];
    for (size_t i = 0; i < kLines; ++i) {
      const unsigned ip = static_cast<unsigned>(i * 2654435761u);
      const int n = snprintf(
          line, sizeof line,
          "Mar %2zu %02zu:%02zu:%02zu web-01 sshd[%zu]: Failed password for invalid user %s "
          "from %u.%u.%u.%u port %zu ssh2\n",
          1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60, 10000 + i % 50000, users[i % 7], ip >> 24,
          (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, 1024 + i % 60000);
      out.append(line, static_cast<size_t>(n));
    }
    return out;
  }();
  return text;
}

void AppendAll(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  for (size_t off = 0; off < text.size();) {
    const size_t n = std::min<size_t>(1 << 20, text.size() - off);
    const ssize_t w = write(fd, text.data() + off, n);
    if (w <= 0) abort();
    off += static_cast<size_t>(w);
  }
  close(fd);
}

// Takes batches until `count` lines have arrived, doing nothing with them.
void Consume(LogWatcher& w, size_t count) {
  size_t seen = 0;
  while (seen < count) {
    auto batch = w.Lines.Receive();
    if (!batch) abort();
    seen += batch->size();
    benchmark::DoNotOptimize(batch->data());
  }
}

void BM_WatcherAppendAndDeliver(benchmark::State& state) {
  const std::string& text = SshdLines();
  for (auto _ : state) {
    const std::string dir = MakeDir();
    const std::string path = dir + "/auth.log";
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    auto w = NewLogWatcher({path});
    w->Start();
    const auto start = Clock::now();
    std::thread consumer([&] { Consume(*w, kLines); });
    AppendAll(path, text);
    consumer.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    w->Stop();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WatcherAppendAndDeliver)->UseManualTime()->Unit(benchmark::kMillisecond);

// The writer's side alone: the same appends with nobody following the file.
void BM_AppendOnly(benchmark::State& state) {
  const std::string& text = SshdLines();
  for (auto _ : state) {
    const std::string dir = MakeDir();
    const std::string path = dir + "/auth.log";
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const auto start = Clock::now();
    AppendAll(path, text);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_AppendOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WatcherDeliverBacklog(benchmark::State& state) {
  const std::string& text = SshdLines();
  double cpu_ns = 0;  // reading thread and consumer together: independent of other load
  for (auto _ : state) {
    const std::string dir = MakeDir();
    const std::string path = dir + "/auth.log";
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    auto w = NewLogWatcher({path});
    AppendAll(path, text);
    const auto start = Clock::now();
    const double cpu_start = ProcessCpuNs();
    w->Start();
    Consume(*w, kLines);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu_ns += ProcessCpuNs() - cpu_start;
    w->Stop();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["cpu_ns_per_line"] = cpu_ns / static_cast<double>(state.iterations() * kLines);
}
BENCHMARK(BM_WatcherDeliverBacklog)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  const std::string& text = SshdLines();
  const std::string dir = MakeDir();
  const std::string path = dir + "/auth.log";
  close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  AppendAll(path, text);
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t lines = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
      for (const char* p = buf.data();
           (p = static_cast<const char*>(memchr(p, '\n', buf.data() + n - p))) != nullptr; ++p) {
        ++lines;
      }
    }
    close(fd);
    if (lines != kLines) abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_WatcherLatency(benchmark::State& state) {
  const std::string dir = MakeDir();
  const std::string path = dir + "/auth.log";
  close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  auto w = NewLogWatcher({path});
  w->Start();
  const std::string line = SshdLines().substr(0, SshdLines().find('\n') + 1);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) abort();
    auto batch = w->Lines.Receive();
    const auto end = Clock::now();
    if (!batch || batch->size() != 1) abort();
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  close(fd);
  w->Stop();
  std::filesystem::remove_all(dir);
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_WatcherLatency)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
