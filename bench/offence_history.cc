// The repeat-offender history under a flood of distinct addresses: a million bans of a
// million different addresses within an hour (the history's capacity), IPv4 and IPv6 texts.
// Reports bans recorded per second and the heap held per remembered address (mallinfo2).
#include "jail/offence_history.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

namespace tavrind::jail {
namespace {

std::vector<std::string> Addresses(bool ipv6, size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(ipv6 ? "2001:db8:" + std::to_string(i >> 16) + ":" + std::to_string(i & 0xffff) +
                             ":4b1e:93ff:fe1c:2a5d"
                       : "45." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                             "." + std::to_string(i & 255));
  }
  return out;
}

// Heap in use, large blocks (served by mmap) included.
size_t HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_FloodOfDistinctAddresses(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  constexpr size_t kCount = OffenceHistory::kDefaultCapacity;
  const std::vector<std::string> addresses = Addresses(ipv6, kCount);
  const base::Duration hour = std::chrono::hours(1);
  double per_address = 0;
  for (auto _ : state) {
    const size_t before = HeapBytes();
    OffenceHistory history(std::chrono::hours(24));
    base::TimePoint now{std::chrono::hours(1000)};
    for (const std::string& a : addresses) {
      history.Record(a, now, std::chrono::hours(24));
      now += hour / kCount;
    }
    per_address = double(HeapBytes() - before) / double(history.size());
    benchmark::DoNotOptimize(history.size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["bytes_per_address"] = per_address;
}
BENCHMARK(BM_FloodOfDistinctAddresses)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("ipv6")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrind::jail

BENCHMARK_MAIN();
