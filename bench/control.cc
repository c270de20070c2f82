// The control socket's status with 10,000 bans in force: one round trip (connect, request,
// the whole answer read, then parsed as tavrind-check parses it) against the daemon's own
// Server, its control thread and a ban manager holding the bans.
#include "control/control.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "analyzer/analyzer.h"
#include "base/unique_fd.h"
#include "executor/executor.h"
#include "jail/jail.h"
#include "logger/logger.h"

namespace tavrind {
namespace {

// Returns the whole answer, read until the server closes its end; an empty string when the connect
// fails, which the caller's parse then rejects.
std::string Ask(const std::string& path, const std::string& request) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "";
  // Closing the write side right after the request marks its end, so the server can answer without
  // waiting for more input.
  [[maybe_unused]] const ssize_t sent = ::send(fd.get(), request.data(), request.size(), 0);
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// Each iteration is one full round trip, so the reported time covers connect, the server's
// encoding of every ban, the read and the JSON parse.
void BM_StatusRoundTrip(benchmark::State& state) {
  const size_t bans = static_cast<size_t>(state.range(0));
  char dir[] = "/tmp/tavrind-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string top = dir;
  // Gives the daemon's logger a file inside the temporary directory.
  logger::Setup(top + "/tavrind.log");
  config::Jail jail;
  jail.Name = "sshd";
  jail.Enabled = true;
  jail.MaxRetries = 5;
  jail.BanTime = std::chrono::hours(1);
  jail.FindTime = std::chrono::minutes(10);
  jail.Rules = {{"fail from (?P<ip>\\S+)", 0}};
  jail.Actions = {{"record", "true", "true"}};
  executor::RecordingRunner runner;
  auto analyzer = analyzer::NewAnalyzer(jail, {});
  auto manager = jail::NewManager(jail, runner, base::SteadyClock::Instance());
  for (size_t i = 0; i < bans; ++i) {
    const std::string ip = "45." + std::to_string(i / 65536 % 256) + "." +
                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    manager->BanByHand({ip, "sshd", "banned by hand", "manual"}, std::chrono::hours(1));
  }
  (void)runner.Take();
  auto server = control::Server::Open(top + "/run/control.sock");
  if (!server.ok()) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  (*server)->Start({{analyzer.get(), manager.get(), nullptr}});
  const std::string request = "{\"command\":\"status\"}\n";
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = Ask((*server)->path(), request);
    const auto j = nlohmann::json::parse(answer, nullptr, false);
    // A parse failure or a ban count other than `bans` ends the benchmark, so a short or truncated
    // answer is never timed as a success.
    if (j.is_discarded() || j["jails"][0]["bans"].size() != bans) {
      state.SkipWithError("wrong answer");
      return;
    }
    // Only the last answer's size is kept; every passing answer holds the same number of bans.
    bytes = answer.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  // The server is reset before its socket file and directories are removed.
  server->reset();
  ::unlink((top + "/run/control.sock").c_str());
  ::rmdir((top + "/run").c_str());
  ::unlink((top + "/tavrind.log").c_str());
  ::rmdir(top.c_str());
}
BENCHMARK(BM_StatusRoundTrip)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrind

BENCHMARK_MAIN();
