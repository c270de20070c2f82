// Cost of nft_set actions against the kernel, in a network namespace of the benchmark's own
// (needs root; it exits without measuring otherwise).
//
//   BM_AddOne/<n>        one element added (one transaction) to an interval set holding n
//   BM_AddOnePlain/<n>   the same into a set without the interval flag
//   BM_AddBatch100/<n>   a batch of 100 elements in one transaction, set holding n
//   BM_NftCommand/<n>    the shell action it replaces: sh -c 'nft add element ...' for one
//
// Elements added by a timed iteration are deleted again untimed, so the set keeps its size.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "executor/nft_set.h"
#include "logger/logger.h"

namespace {

using namespace tavrind;
using namespace std::chrono_literals;

constexpr char kTable[] =
    "table inet b {\n"
    "  set v4 { type ipv4_addr; flags interval, timeout; }\n"
    "  set p4 { type ipv4_addr; flags timeout; }\n"
    "}\n";

executor::NftSetBackend* backend = nullptr;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// 10.0.0.0/8 split so that elements never touch: the i-th is 10.a.b.c with i*2 spread.
std::string Address(uint32_t i, uint8_t first = 10) {
  const uint32_t v = i * 2;
  return std::to_string(first) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// A fresh table whose set holds n elements (192.0.0.0/8 side of the space, out of the way
// of the timed ones).
void Reset(const char* set, int64_t n) {
  Shell("nft flush ruleset");
  FILE* f = popen("nft -f -", "w");
  std::fputs(kTable, f);
  pclose(f);
  const config::NftSetTarget target{"inet", "b", set, ""};
  std::vector<std::string> texts;
  for (int64_t i = 0; i < n; ++i) texts.push_back(Address(static_cast<uint32_t>(i), 11));
  for (size_t at = 0; at < texts.size(); at += 4096) {
    std::vector<executor::NftElement> chunk;
    for (size_t i = at; i < std::min(texts.size(), at + 4096); ++i) chunk.push_back({texts[i], 1h});
    backend->Add(target, chunk);
  }
}

void AddOne(benchmark::State& state, const char* set) {
  Reset(set, state.range(0));
  const config::NftSetTarget target{"inet", "b", set, ""};
  uint32_t i = 0;
  for (auto _ : state) {
    const std::string text = Address(i++ % 100000);
    const executor::NftElement e{text, 1h};
    if (backend->Add(target, std::span(&e, 1))[0].state != executor::NftOutcome::State::kDone) {
      state.SkipWithError("add failed");
      break;
    }
    state.PauseTiming();
    backend->Delete(target, std::span(&e, 1));
    state.ResumeTiming();
  }
}

void BM_AddOne(benchmark::State& state) { AddOne(state, "v4"); }
void BM_AddOnePlain(benchmark::State& state) { AddOne(state, "p4"); }

void BM_AddBatch100(benchmark::State& state) {
  Reset("v4", state.range(0));
  const config::NftSetTarget target{"inet", "b", "v4", ""};
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < 100; ++i) texts.push_back(Address(i));
  std::vector<executor::NftElement> elements;
  for (const std::string& t : texts) elements.push_back({t, 1h});
  for (auto _ : state) {
    const std::vector<executor::NftOutcome> out = backend->Add(target, elements);
    if (out[99].state != executor::NftOutcome::State::kDone) {
      state.SkipWithError("add failed");
      break;
    }
    state.PauseTiming();
    backend->Delete(target, elements);
    state.ResumeTiming();
  }
}

void BM_NftCommand(benchmark::State& state) {
  Reset("v4", state.range(0));
  uint32_t i = 0;
  for (auto _ : state) {
    const std::string text = Address(i++ % 100000);
    if (!Shell("sh -c 'nft add element inet b v4 { " + text + " timeout 1h }'")) {
      state.SkipWithError("nft failed");
      break;
    }
    state.PauseTiming();
    Shell("nft delete element inet b v4 { " + text + " }");
    state.ResumeTiming();
  }
}

BENCHMARK(BM_AddOne)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddOnePlain)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddBatch100)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NftCommand)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_nft: needs root and a network namespace; nothing measured\n");
    return 0;
  }
  char path[] = "/tmp/tavrind-bench-log-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  logger::SetupForTest(fd);
  base::Result<std::unique_ptr<executor::NftSetBackend>> b = executor::NftSetBackend::Open();
  if (!b.ok()) {
    std::fprintf(stderr, "bench_nft: %s\n", b.error().message().c_str());
    return 1;
  }
  backend = b->get();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
