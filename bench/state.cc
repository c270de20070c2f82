// The state file on this machine's disk: one ban committed and removed (the cost each ban
// and unban pays), a snapshot of a million strike records, and the restore at start of a
// file holding 100,000 bans and 1,000,000 strike records (Open and Load, as the daemon
// does it) and its read by tavrind-check (Read).
#include "state/state.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrind::state {
namespace {

constexpr int64_t kNow = 1'700'000'000'000'000'000;

std::string Address(size_t i) {
  return "45." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

StoredBan Ban(size_t i) {
  StoredBan b;
  b.jail = "sshd";
  b.key = Address(i);
  b.log_line = "Jan  1 00:00:00 host sshd[1234]: Failed password for root from " + b.key +
               " port 52144 ssh2";
  b.log_path = "/var/log/auth.log";
  b.start_ns = kNow + static_cast<int64_t>(i);
  b.end_ns = b.start_ns + 3'600'000'000'000;
  b.actions = "3f2a9c0d5e7b1a44";
  return b;
}

std::vector<StoredStrike> Strikes(size_t count, int64_t stamp) {
  std::vector<StoredStrike> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(StoredStrike{"sshd", Address(i + (1u << 24)), 3, stamp, stamp + 1000});
  }
  return out;
}

// A directory of the benchmark's own on the disk that holds /tmp, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/tavrind-bench-state-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string File() const { return path_ + "/state.db"; }

 private:
  std::string path_;
};

std::unique_ptr<Store> OpenOrDie(const std::string& path) {
  auto opened = Store::Open(path, "bench-boot");
  if (!opened.ok()) {
    fprintf(stderr, "%s\n", opened.error().message().c_str());
    abort();
  }
  (void)opened.value()->Load();
  return std::move(opened.value());
}

// One PutBans of one ban and, for the same ban, one RemoveBans: two transactions.
void BM_BanThenUnban(benchmark::State& state) {
  ScratchDir dir;
  std::unique_ptr<Store> store = OpenOrDie(dir.File());
  // A file that already holds bans, as a busy server's does.
  std::vector<StoredBan> existing;
  for (size_t i = 0; i < 10'000; ++i) existing.push_back(Ban(i));
  store->PutBans(existing);
  size_t i = 1'000'000;
  for (auto _ : state) {
    const StoredBan ban = Ban(i++);
    store->PutBans(std::span(&ban, 1));
    store->RemoveBans(ban.jail, std::span(&ban.key, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BanThenUnban)->Unit(benchmark::kMicrosecond);

// One PutBans of one new ban each time; the bans stay. Besides the mean, the median and
// the 99th percentile of single calls: the checkpoints on their own thread and the file
// system's journal make a few calls wait, most never.
void BM_PutOneBan(benchmark::State& state) {
  ScratchDir dir;
  std::unique_ptr<Store> store = OpenOrDie(dir.File());
  std::vector<double> micros;
  micros.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    const StoredBan ban = Ban(i++);
    const auto start = std::chrono::steady_clock::now();
    store->PutBans(std::span(&ban, 1));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.SetItemsProcessed(state.iterations());
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_PutOneBan)->Unit(benchmark::kMicrosecond);

// A snapshot of a jail's strike records replacing the last one of the same size.
void BM_SaveStrikes(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  ScratchDir dir;
  std::unique_ptr<Store> store = OpenOrDie(dir.File());
  const std::vector<StoredStrike> first = Strikes(count, kNow);
  const std::vector<StoredStrike> second = Strikes(count, kNow + 1);
  store->SaveStrikes("sshd", first);
  bool flip = false;
  for (auto _ : state) {
    store->SaveStrikes("sshd", (flip = !flip) ? second : first);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_SaveStrikes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A file as a stop of a busy daemon leaves it.
void Fill(const std::string& path, size_t bans, size_t strikes) {
  std::unique_ptr<Store> store = OpenOrDie(path);
  std::vector<StoredBan> all;
  all.reserve(bans);
  for (size_t i = 0; i < bans; ++i) all.push_back(Ban(i));
  store->PutBans(all);
  store->SaveStrikes("sshd", Strikes(strikes, kNow));
}

// Open and Load: what the daemon's start spends on the file.
void BM_Restore(benchmark::State& state) {
  ScratchDir dir;
  Fill(dir.File(), 100'000, 1'000'000);
  size_t restored = 0;
  for (auto _ : state) {
    auto opened = Store::Open(dir.File(), "bench-boot-2");
    auto contents = opened.value()->Load();
    restored = contents->bans.size() + contents->strikes.size();
    state.PauseTiming();
    contents = Contents{};
    opened.value().reset();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(restored);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(5);

// Read: tavrind-check's read of the same file.
void BM_Read(benchmark::State& state) {
  ScratchDir dir;
  Fill(dir.File(), 100'000, 1'000'000);
  size_t restored = 0;
  for (auto _ : state) {
    auto contents = Store::Read(dir.File());
    restored = contents->bans.size() + contents->strikes.size();
    state.PauseTiming();
    contents = Contents{};
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(restored);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tavrind::state

BENCHMARK_MAIN();
