// The analyzer's hot path against the bare cost of the expressions it runs.
//
// BM_ProcessLine feeds Analyzer::ProcessLine a realistic sshd mix (about 30% failures from a
// few thousand public addresses, two rules, a threshold high enough that bans are rare);
// BM_BareRE2 runs the same compiled expressions over the same lines in a plain loop,
// first matching rule wins, capturing up to the ip group. Compare their items_per_second.
// BM_ProcessLineNetworks runs the same lines with 10,000 trusted networks (none holding an
// attacker) and ipv6_prefix 64 set; BM_ProcessLineIPv6 runs an IPv6 mix per address (arg 0)
// and per /64 (arg 64). Compare the pairs with
//   bench_analyzer --benchmark_filter='ProcessLine' --benchmark_repetitions=9 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// which runs the variants alternately in one process and reports their medians.
// BM_MemoryPerAddress tracks one million distinct addresses and reports the heap growth
// per address (mallinfo2), the figure that bounds memory under a wide attack.
#include "analyzer/analyzer.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/address.h"
#include "config/config.h"

namespace tavrind::analyzer {
namespace {

constexpr char kFailedRule[] =
    R"(sshd\[\d+\]: Failed (?:password|publickey) for (?:invalid user )?\S+ from (?<ip>\S+) port \d+)";
constexpr char kInvalidUserRule[] = R"(sshd\[\d+\]: Invalid user \S* from (?<ip>\S+) port \d+)";

config::Jail BenchJail(int64_t max_retries) {
  config::Jail jail;
  jail.Name = "sshd";
  jail.Enabled = true;
  jail.MaxRetries = max_retries;
  jail.FindTime = std::chrono::minutes(10);
  jail.Rules = {{kFailedRule, max_retries}, {kInvalidUserRule, max_retries}};
  return jail;
}

std::string PublicAddress(std::mt19937& rng) {
  // 45.0.0.0/8 and 185.0.0.0/8 hold no private or local range.
  std::uniform_int_distribution<int> octet(1, 254);
  return std::string(rng() % 2 ? "45." : "185.") + std::to_string(octet(rng)) + "." +
         std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
}

// Attackers spread over 600 /64s of a provider's range, five addresses each on average.
std::string PublicIPv6Address(std::mt19937& rng) {
  char buf[64];
  snprintf(buf, sizeof buf, "2a01:4f8:%x:%x::%x", 0x1000 + static_cast<unsigned>(rng() % 20),
           static_cast<unsigned>(rng() % 30), 1 + static_cast<unsigned>(rng() % 0xfffe));
  return buf;
}

std::vector<std::string> MakeSshdLines(bool ipv6) {
  std::mt19937 rng(42);
  std::vector<std::string> attackers;
  for (int i = 0; i < 3000; ++i) {
    attackers.push_back(ipv6 ? PublicIPv6Address(rng) : PublicAddress(rng));
  }
  const std::string head = "Mar  3 04:17:09 web-01 sshd[";
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) {
    const std::string pid = std::to_string(10000 + rng() % 50000) + "]: ";
    const std::string port = std::to_string(1024 + rng() % 60000);
    const std::string& bad = attackers[rng() % attackers.size()];
    const std::string user = "10.0.0." + std::to_string(1 + rng() % 200);
    switch (rng() % 20) {
      case 0:
      case 1:
      case 2:
      case 3:
        out.push_back(head + pid + "Failed password for root from " + bad + " port " + port +
                      " ssh2");
        break;
      case 4:
        out.push_back(head + pid + "Failed password for invalid user admin from " + bad + " port " +
                      port + " ssh2");
        break;
      case 5:
        out.push_back(head + pid + "Invalid user oracle from " + bad + " port " + port);
        break;
      case 6:
      case 7:
      case 8:
      case 9:
        out.push_back(head + pid + "Accepted publickey for deploy from " + user + " port " + port +
                      " ssh2: ED25519 SHA256:Fq3bM9kYzL0x2uQ7sT1vR8pN4wE6hJ5cA0dG9iK2lO");
        break;
      case 10:
      case 11:
      case 12:
      case 13:
        out.push_back(
            head + pid +
            "pam_unix(sshd:session): session opened for user deploy(uid=1001) by (uid=0)");
        break;
      case 14:
      case 15:
        out.push_back(head + pid + "pam_unix(sshd:session): session closed for user deploy");
        break;
      case 16:
      case 17:
        out.push_back(head + pid + "Received disconnect from " + bad + " port " + port +
                      ":11: Bye Bye [preauth]");
        break;
      default:
        out.push_back(head + pid + "Connection closed by authenticating user root " + bad +
                      " port " + port + " [preauth]");
        break;
    }
  }
  return out;
}

const std::vector<std::string>& SshdLines() {
  static const std::vector<std::string> lines = MakeSshdLines(false);
  return lines;
}

const std::vector<std::string>& SshdIPv6Lines() {
  static const std::vector<std::string> lines = MakeSshdLines(true);
  return lines;
}

// 10,000 trusted networks, half IPv4 (/16 to /32 inside 64.0.0.0/4, where no attacker of
// the mix lives) and half IPv6 (/32 to /128 inside 2001:db8::/29).
const std::vector<std::string>& TrustedNetworks() {
  static const std::vector<std::string> networks = [] {
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (int i = 0; i < 5000; ++i) {
      analyzer::IPAddress a;
      for (int b = 0; b < 4; ++b) a.bytes[b] = static_cast<uint8_t>(rng());
      a.bytes[0] = static_cast<uint8_t>(64 + rng() % 16);
      out.push_back(NetworkText(NetworkOf(a, 16 + static_cast<int>(rng() % 17))));
      a.v6 = true;
      for (auto& b : a.bytes) b = static_cast<uint8_t>(rng());
      a.bytes[0] = 0x20;
      a.bytes[1] = 0x01;
      a.bytes[2] = 0x0d;
      a.bytes[3] = static_cast<uint8_t>(0xb8 + rng() % 8);
      out.push_back(NetworkText(NetworkOf(a, 32 + static_cast<int>(rng() % 97))));
    }
    return out;
  }();
  return networks;
}

void RunProcessLine(benchmark::State& state, const config::Jail& jail,
                    const std::vector<std::string>& trusted,
                    const std::vector<std::string>& lines) {
  auto analyzer = NewAnalyzer(jail, {"203.0.113.7", "198.51.100.1"}, trusted);
  // The ban consumer: bans are rare, but the queue must never fill.
  std::thread consumer([&] {
    while (auto event = analyzer->BanEvents.Receive()) benchmark::DoNotOptimize(event->IP.size());
  });
  size_t i = 0;
  for (auto _ : state) {
    analyzer->ProcessLine(lines[i], "/var/log/auth.log");
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  analyzer->BanEvents.Close();
  consumer.join();
}

void BM_ProcessLine(benchmark::State& state) {
  RunProcessLine(state, BenchJail(1000), {}, SshdLines());
}
BENCHMARK(BM_ProcessLine);

void BM_ProcessLineNetworks(benchmark::State& state) {
  config::Jail jail = BenchJail(1000);
  jail.IPv6Prefix = 64;
  RunProcessLine(state, jail, TrustedNetworks(), SshdLines());
}
BENCHMARK(BM_ProcessLineNetworks);

void BM_ProcessLineIPv6(benchmark::State& state) {
  config::Jail jail = BenchJail(1000);
  jail.IPv6Prefix = state.range(0);
  RunProcessLine(state, jail, {}, SshdIPv6Lines());
}
BENCHMARK(BM_ProcessLineIPv6)->Arg(0)->Arg(64);

void BM_BareRE2(benchmark::State& state) {
  const config::Jail jail = BenchJail(1000);
  std::vector<config::CompiledRegexp> rules;
  for (const auto& r : jail.Rules) rules.emplace_back(r.Regexp);
  const auto& lines = SshdLines();
  re2::StringPiece subs[8];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i];
    for (const auto& rule : rules) {
      if (rule.re().Match(line, 0, line.size(), RE2::UNANCHORED, subs, rule.ip_group() + 1)) {
        benchmark::DoNotOptimize(subs[rule.ip_group()].data());
        break;
      }
    }
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRE2);

// Heap bytes per tracked address once `count` distinct addresses each have a record.
void MemoryPerAddress(benchmark::State& state, bool ipv6) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    const config::Jail jail = BenchJail(1000000);
    auto analyzer = NewAnalyzer(jail, {});
    // Warm the expressions' caches on addresses that the local screen drops, so that the
    // growth measured below is the records alone.
    for (int n = 0; n < 10000; ++n) {
      analyzer->ProcessLine(
          "Mar  3 04:17:09 web-01 sshd[4242]: Failed password for root from 10.0." +
              std::to_string(n % 250) + ".1 port 50000 ssh2",
          "/var/log/auth.log");
    }
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    std::string line;
    for (int64_t n = 0; n < count; ++n) {
      line = "Mar  3 04:17:09 web-01 sshd[4242]: Failed password for root from ";
      if (ipv6) {
        char buf[64];
        snprintf(buf, sizeof buf, "2001:db8:%x:%x::%x", static_cast<unsigned>(n >> 16) & 0xffff,
                 static_cast<unsigned>(n) & 0xffff, static_cast<unsigned>(n * 7) & 0xffff);
        line += buf;
      } else {
        line += "45." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) +
                "." + std::to_string(n & 0xff);
      }
      line += " port 50000 ssh2";
      analyzer->ProcessLine(line, "/var/log/auth.log");
    }
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    {
      base::WriteLock lock(analyzer->mu);
      if (static_cast<int64_t>(analyzer->Records.size()) != count)
        state.SkipWithError("lost records");
    }
    state.counters["bytes_per_address"] =
        static_cast<double>(after - before) / static_cast<double>(count);
  }
}
void BM_MemoryPerAddressIPv4(benchmark::State& state) { MemoryPerAddress(state, false); }
void BM_MemoryPerAddressIPv6(benchmark::State& state) { MemoryPerAddress(state, true); }
BENCHMARK(BM_MemoryPerAddressIPv4)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerAddressIPv6)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrind::analyzer

BENCHMARK_MAIN();
