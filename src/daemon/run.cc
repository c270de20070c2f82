#include "daemon/run.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/loader.h"
#include "config/whitelist_db.h"
#include "control/control.h"
#include "daemon/metrics.h"
#include "daemon/options.h"
#include "daemon/pipeline.h"
#include "daemon/state_keeper.h"
#include "fleet/fleet.h"
#include "logger/logger.h"

namespace tavrind::daemon {
namespace {

// Blocks SIGINT and SIGTERM in the calling thread. Called before any other thread
// exists, so every later thread inherits the mask and only the main thread's
// sigwaitinfo takes them. While one is pending, further ones of the same kind merge into
// it: the kernel's pending set is the stop channel with room for one entry.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Raises the soft limit on open descriptors to the hard limit: each followed file holds
// one, and the usual soft limit of 1,024 is soon reached on a server with many logs.
void RaiseDescriptorLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

void WaitForStopSignal(const sigset_t& set) {
  while (sigwaitinfo(&set, nullptr) < 0 && errno == EINTR) {
  }
}

}  // namespace

int Run(int argc, char** argv, const Paths& paths) {
  const std::chrono::duration<double> started = std::chrono::system_clock::now().time_since_epoch();
  RaiseDescriptorLimit();
  logger::Setup(paths.log);
  logger::Log("========================================");
  logger::Log("... Tavrin Starting...");
  logger::Log(" Log File Fixed: {}", paths.log);

  ParseOutcome parsed = ParseOptions(std::vector<std::string>(argv, argv + argc), paths.config);
  if (parsed.kind != ParseOutcome::Kind::kRun) {
    logger::WriteRaw(STDERR_FILENO, parsed.stderr_text);
    ::_exit(parsed.exit_status);
  }

  config::LoadReport report;
  report.want_unknown_keys = false;
  auto loaded = config::LoadConfig(parsed.options.config, &report);
  // What loading saw, in the order it happened: its log records, then the notices of
  // validation on standard output, then a failure.
  for (const std::string& message : report.messages) logger::Log("{}", message);
  for (const std::string& notice : report.notices) logger::WriteRaw(STDOUT_FILENO, notice);
  if (!loaded.ok()) logger::Fatal(" Error loading config: {}", loaded.error());
  // Kept for the life of the process: every pipeline refers into it.
  config::Config& cfg = *loaded.value().release();

  const auto enabled = std::count_if(cfg.Jails.begin(), cfg.Jails.end(),
                                     [](const auto& jail) { return jail->Enabled; });
  logger::Log(" Config loaded. Enabled Jails: {}\n", enabled);

  const sigset_t stop_signals = BlockStopSignals();

  config::MergedWhitelist whitelist = config::MergeWhitelist(cfg.General.Whitelist, paths.cache_db);
  if (whitelist.db_error) {
    logger::Log("⚠️ Warning: DB Whitelist load failed: {}", *whitelist.db_error);
  }
  cfg.General.Whitelist = std::move(whitelist.addresses);

  // Only with general.metrics_file: the writer, its thread and its messages. Kept for the
  // life of the process, like the pipelines whose counters it reads.
  MetricsWriter* metrics = nullptr;
  std::function<void()> ban_changed;
  if (!cfg.General.MetricsFile.empty()) {
    metrics = std::make_unique<MetricsWriter>(cfg.General.MetricsFile, started.count()).release();
    ban_changed = [metrics] { metrics->Poke(); };
  }
  // Only with general.fleet: no thread, no connection and no message otherwise. Kept for
  // the life of the process, like the pipelines that publish through it.
  fleet::Fleet* fleet = nullptr;
  if (cfg.General.Fleet) fleet = std::make_unique<fleet::Fleet>(*cfg.General.Fleet).release();
  // Only with general.state_file: kept for the life of the process, like the pipelines
  // whose bans it stores.
  StateKeeper* state = nullptr;
  if (!cfg.General.StateFile.empty()) {
    state = StateKeeper::Open(cfg.General.StateFile, paths.boot_id).release();
  }
  // Only with general.control_socket: bound before any jail starts, so that a path that
  // cannot be used stops the start before anything is banned. Kept for the life of the
  // process, like the pipelines it acts on.
  control::Server* control = nullptr;
  if (!cfg.General.ControlSocket.empty()) {
    auto opened = control::Server::Open(cfg.General.ControlSocket);
    if (!opened.ok()) logger::Fatal(" Error opening control socket: {}", opened.error().message());
    control = opened.value().release();
  }
  std::vector<Pipeline*> pipelines = BuildPipelines(cfg, paths.journal, ban_changed, fleet, state);
  if (state != nullptr) {
    state->ReportLeftBehind();
    state->Start(pipelines);
  }
  if (metrics != nullptr) {
    std::vector<JailCounters> counters;
    for (Pipeline* p : pipelines) {
      counters.push_back({p->Manager->Config.Name, &p->Analyzer->Counters, &p->Manager->Counters});
    }
    metrics->Start(std::move(counters));
  }
  // After the pipelines: the stored bans it catches up on go through their managers.
  if (fleet != nullptr) fleet->Start();
  if (control != nullptr) {
    std::vector<control::JailHandle> jails;
    for (Pipeline* p : pipelines)
      jails.push_back({p->Analyzer.get(), p->Manager.get(), p->History});
    control->Start(std::move(jails));
  }

  logger::Log("tavrind is running...");
  WaitForStopSignal(stop_signals);

  logger::Log("Stopping tavrind...");
  for (Pipeline* pipeline : pipelines) StopWatcher(*pipeline);
  if (state != nullptr) {
    // The strikes and offences of the last seconds (bans are in the file already); then a
    // ban whose commands are running finishes, else the next start would lift it as
    // interrupted. In this order: a line consumer may hold its analyzer's lock, which Save
    // takes, while it waits for its ban consumer, which HoldBans stops.
    state->Save();
    state->HoldBans();
    // Writes held back by a full disk get one more try.
    state->Store().Flush();
  }
  // Pipelines are never torn down: threads may still be working, so the process ends
  // without running destructors.
  ::_exit(0);
}

}  // namespace tavrind::daemon
