#include "daemon/pipeline.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/state_keeper.h"

namespace tavrind::daemon {
namespace {

// Takes each batch of lines in order, analyses its lines one at a time and hands the
// batch back for reuse. Nothing closes Lines and nothing requests a stop, so this runs
// until the process ends.
void ConsumeLines(const std::stop_token& stop, watcher::LogWatcher& watcher,
                  analyzer::Analyzer& analyzer) {
  while (auto batch = watcher.Lines.Receive(stop)) {
    // One count per batch keeps the line path free of per-line atomics.
    analyzer.Counters.Lines.fetch_add(batch->size(), std::memory_order_relaxed);
    for (const watcher::LogEvent& event : *batch) {
      analyzer.ProcessLine(event.Text, event.Filename, event.Match);
    }
    analyzer.EndBatch();
    watcher.Recycle(std::move(*batch));
  }
}

// The most ban events one batch carries: every event already queued, up to this.
constexpr size_t kMaxBanBatch = analyzer::kNativeBanEventsCapacity;

// Takes each ban event in order and bans; BanEvents is never closed either. A jail with an
// nft_set action, or whose bans go to a state file, takes with each event every event
// already queued and bans them as one batch: one nftables transaction, and two commits of
// the state file, for all of them. No timer: a lone ban goes out at once.
void ConsumeBans(const std::stop_token& stop, analyzer::Analyzer& analyzer, jail::Manager& manager,
                 bool stored) {
  const bool batched =
      stored || std::any_of(manager.Config.Actions.begin(), manager.Config.Actions.end(),
                            [](const config::Action& a) { return a.NftSet.has_value(); });
  std::vector<config::BanEvent> batch;
  while (auto event = analyzer.BanEvents.Receive(stop)) {
    if (!batched) {
      manager.BanIP(*event);
      continue;
    }
    batch.clear();
    batch.push_back(std::move(*event));
    while (batch.size() < kMaxBanBatch) {
      std::optional<config::BanEvent> more = analyzer.BanEvents.TryReceive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    manager.BanBatch(batch);
  }
}

// Kept for the life of the process: pipeline threads refer to these objects until it ends.
std::vector<std::unique_ptr<Pipeline>>& AllPipelines() {
  static auto* const pipelines =
      std::make_unique<std::vector<std::unique_ptr<Pipeline>>>().release();
  return *pipelines;
}

Pipeline* BuildPipeline(const config::Jail& jail, const config::Config& cfg,
                        executor::CommandRunner& runner, jail::OffenceHistory* history,
                        const std::string& journal_directory,
                        const std::function<void()>& ban_changed, fleet::Fleet* fleet,
                        const analyzer::OwnAddresses* own, StateKeeper* state) {
  auto p = std::make_unique<Pipeline>();
  p->Watcher = watcher::NewLogWatcher(
      jail.LogPaths, {.journal = {jail.Name, jail.JournalMatches, journal_directory}});
  p->Analyzer = analyzer::NewAnalyzer(jail, cfg.General.Whitelist, cfg.General.TrustedNetworks);
  p->Analyzer->Debug = cfg.General.Debug;
  p->Analyzer->Own = own;
  p->Manager = jail::NewManager(jail, runner, base::SteadyClock::Instance(),
                                base::TimerQueue::Driver::kOwnThread, history);
  p->History = history;
  // Set before any thread of the pipeline exists, so the default hook is never consulted.
  jail::Manager* manager = p->Manager.get();
  manager->Changed = ban_changed;
  p->Analyzer->IsBanned = [manager](std::string_view ip) { return manager->IsBanned(ip); };
  // A ban whose commands all failed hands its strikes back, so the next strike tries again.
  analyzer::Analyzer* analyzer = p->Analyzer.get();
  manager->OnBanFailed = [analyzer](const config::BanEvent& event) {
    analyzer->RestoreStrikes(event);
  };
  if (fleet != nullptr && jail.Fleet) fleet->Join(jail.Name, *p->Manager, *p->Analyzer);
  if (state != nullptr) {
    manager->KeepBansIn(&state->Store());
    state->Restore(*p);
  }
  p->Analyzer->StartCleanup();
  p->BanConsumer =
      std::jthread(ConsumeBans, std::ref(*p->Analyzer), std::ref(*p->Manager), state != nullptr);
  // Under a flood the reading thread is mostly idle while the consumer matches: it matches
  // every second line of each batch itself, with its own copy of the rules (see
  // analyzer::LineMatcher: sharing the consumer's made both threads wait on RE2's lock).
  p->ReaderMatcher = p->Analyzer->NewMatcher();
  p->Watcher->SetPrepare([matcher = p->ReaderMatcher.get()](watcher::LogEvent& event) {
    event.Match = matcher->Match(event.Text);
  });
  p->LineConsumer = std::jthread(ConsumeLines, std::ref(*p->Watcher), std::ref(*p->Analyzer));
  p->Watcher->Start();
  AllPipelines().push_back(std::move(p));
  return AllPipelines().back().get();
}

}  // namespace

std::vector<Pipeline*> BuildPipelines(const config::Config& cfg,
                                      const std::string& journal_directory,
                                      const std::function<void()>& ban_changed, fleet::Fleet* fleet,
                                      StateKeeper* state) {
  std::vector<const config::Jail*> enabled;
  for (const auto& jail : cfg.Jails) {
    if (jail->Enabled) enabled.push_back(jail.get());  // no file opened, no thread started
  }
  // Kept for the life of the process, like the pipelines whose managers count in them.
  static auto* const histories = std::make_unique<jail::OffenceHistories>(enabled).release();
  // One watch of the machine's addresses for every jail, and its thread, for the process.
  static const analyzer::OwnAddresses* const own = analyzer::OwnAddresses::Start().release();
  // The runner of every jail's actions, for the process: it holds the nftables socket of
  // the nft_set actions, when there are any.
  static auto* const runner = std::make_unique<executor::DaemonRunner>(enabled).release();
  std::vector<Pipeline*> built;
  for (const config::Jail* jail : enabled) {
    built.push_back(BuildPipeline(*jail, cfg, *runner, histories->For(*jail), journal_directory,
                                  ban_changed, fleet, own, state));
  }
  return built;
}

void StopWatcher(Pipeline& pipeline) { pipeline.Watcher->Stop(); }

}  // namespace tavrind::daemon
