// How long the strike expiry holds up line processing when a jail tracks the most addresses
// it may, and what a strike costs once the table is full.
//
// BM_ExpiryPass fills the table with one million distinct addresses (the cap), moves the
// clock past FindTime for a share of them (arg: per mille expired) and runs one expiry pass
// while a second thread, standing in for the line consumer, takes the analyzer's write lock
// again and again. Counters: removed; slices (lock holds of the pass); pass_cpu_ms and
// slice_cpu_ms (processor time of the whole pass and per slice: the lock hold without
// preemption); longest_stall_ms (the longest the stand-in waited for the lock, wall clock:
// the stall a log line sees, preemption on a busy machine included).
// BM_StrikeAtCap adds strikes from new addresses to a full table, each evicting the least
// recently struck record.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "analyzer/analyzer.h"
#include "base/clock.h"
#include "config/config.h"

namespace tavrind::analyzer {
namespace {

constexpr int64_t kTable = 1'000'000;
constexpr char kRule[] = R"(Failed password for \S+ from (?P<ip>\S+) port)";

config::Jail BenchJail() {
  config::Jail jail;
  jail.Name = "sshd";
  jail.Enabled = true;
  jail.MaxRetries = 1'000'000;
  jail.FindTime = std::chrono::minutes(10);
  jail.Rules = {{kRule, 1'000'000}};
  return jail;
}

std::string Line(int64_t n) {
  // 45.0.0.0/8 holds no private or local range.
  return "sshd[1]: Failed password for root from 45." + std::to_string((n >> 16) & 0xff) + "." +
         std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff) + " port 22 ssh2";
}

// Strikes from addresses first..first+count-1, one per line.
void Fill(Analyzer& analyzer, int64_t first, int64_t count) {
  for (int64_t n = first; n < first + count; ++n)
    analyzer.ProcessLine(Line(n), "/var/log/auth.log");
}

void BM_ExpiryPass(benchmark::State& state) {
  const int64_t expired = kTable * state.range(0) / 1000;
  for (auto _ : state) {
    state.PauseTiming();
    const config::Jail jail = BenchJail();
    base::FakeClock clock;
    auto analyzer = NewAnalyzer(jail, {}, clock);
    Fill(*analyzer, 0, expired);
    clock.Advance(std::chrono::minutes(6));
    Fill(*analyzer, expired, kTable - expired);
    clock.Advance(std::chrono::minutes(5));  // the first share is now 11 minutes old

    std::atomic<bool> stop{false};
    std::atomic<int64_t> longest_ns{0};
    std::thread consumer([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = std::chrono::steady_clock::now();
        { base::WriteLock lock(analyzer->mu); }
        const int64_t waited = (std::chrono::steady_clock::now() - t0).count();
        if (waited > longest_ns.load()) longest_ns.store(waited);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the stand-in is running
    state.ResumeTiming();

    timespec cpu0, cpu1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const size_t removed = analyzer->ExpireOnce();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);

    state.PauseTiming();
    stop = true;
    consumer.join();
    size_t left = 0;
    {
      base::WriteLock lock(analyzer->mu);
      left = analyzer->Records.size();
    }
    if (static_cast<int64_t>(left) != kTable - expired || static_cast<int64_t>(removed) != expired)
      state.SkipWithError("wrong records left");
    const double cpu_ms = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e3 +
                          static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    const size_t slices = removed / kExpirySlice + 1;
    state.counters["removed"] = static_cast<double>(removed);
    state.counters["slices"] = static_cast<double>(slices);
    state.counters["pass_cpu_ms"] = cpu_ms;
    state.counters["slice_cpu_ms"] = cpu_ms / static_cast<double>(slices);
    state.counters["longest_stall_ms"] = static_cast<double>(longest_ns.load()) / 1e6;
    analyzer.reset();  // freeing a million records is not part of the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExpiryPass)
    ->Arg(0)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StrikeAtCap(benchmark::State& state) {
  const config::Jail jail = BenchJail();
  base::FakeClock clock;
  auto analyzer = NewAnalyzer(jail, {}, clock);
  Fill(*analyzer, 0, kTable);
  int64_t n = kTable;
  std::string line;
  for (auto _ : state) {
    line = Line(n++ % (int64_t{1} << 24));
    clock.Advance(std::chrono::nanoseconds(1));
    analyzer->ProcessLine(line, "/var/log/auth.log");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrikeAtCap)->Iterations(500'000);

}  // namespace
}  // namespace tavrind::analyzer

BENCHMARK_MAIN();
