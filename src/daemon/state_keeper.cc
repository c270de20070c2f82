#include "daemon/state_keeper.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/quote.h"
#include "logger/logger.h"

namespace tavrind::daemon {
namespace {

int64_t WallNow() {
  return std::chrono::duration_cast<base::Duration>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Counted(size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// What changed in a pipeline's strike records since a moment: every strike and every
// expiry moves one of the two counters.
uint64_t StrikeMark(const Pipeline& p) {
  return p.Analyzer->Counters.Strikes.load(std::memory_order_relaxed) * 1'000'003 +
         p.Analyzer->Counters.Tracked.load(std::memory_order_relaxed);
}

// What changed in a pipeline's offence history: every counted ban is a ban; an unban by
// hand may forget an entry.
uint64_t BanMark(const Pipeline& p) {
  return p.Manager->Counters.Bans.load(std::memory_order_relaxed) +
         (p.Manager->Counters.Forgets.load(std::memory_order_relaxed) << 40);
}

}  // namespace

std::string HistoryName(const config::Jail& jail) {
  return jail.RepeatBans && jail.RepeatBans->AcrossJails ? "*" : jail.Name;
}

std::unique_ptr<StateKeeper> StateKeeper::Open(const std::string& path,
                                               const std::string& boot_id_path) {
  std::string boot_id = state::ReadBootId(boot_id_path);
  auto store = state::Store::Open(path, boot_id);
  if (!store.ok()) logger::Fatal(" Error opening state file: {}", store.error().message());
  auto contents = (*store)->Load();
  if (!contents.ok()) logger::Fatal(" Error opening state file: {}", contents.error().message());
  return std::unique_ptr<StateKeeper>(
      new StateKeeper(std::move(*store), std::move(*contents), std::move(boot_id)));
}

StateKeeper::StateKeeper(std::unique_ptr<state::Store> store, state::Contents contents,
                         std::string boot_id)
    : store_(std::move(store)),
      stored_(std::move(contents)),
      ban_restored_(stored_.bans.size(), false),
      boot_id_(std::move(boot_id)) {}

StateKeeper::~StateKeeper() = default;

void StateKeeper::Restore(Pipeline& p) {
  jail::Manager& manager = *p.Manager;
  const config::Jail& jail = manager.Config;
  const base::Clock& clock = base::SteadyClock::Instance();
  const int64_t now = WallNow();
  // Another boot: whatever the firewall held is gone. An unknown boot id (unreadable now or
  // then) is taken for the same boot: running every ban command again would double bans of
  // actions that keep no set.
  const bool rebooted =
      !stored_.boot_id.empty() && !boot_id_.empty() && stored_.boot_id != boot_id_;

  size_t bans = 0, reapplied = 0, other_actions = 0;
  // The offence each stored ban counted as: a crash may have come before the history's
  // last write, never before the ban's.
  std::vector<state::StoredOffence> offences;
  for (size_t i = 0; i < stored_.bans.size(); ++i) {
    const state::StoredBan& ban = stored_.bans[i];
    if (ban.jail != jail.Name) continue;
    ban_restored_[i] = true;
    if (ban.offence > 0)
      offences.push_back({HistoryName(jail), ban.key, ban.start_ns, ban.offence});
    if (ban.pending || ban.end_ns <= now) {
      manager.LiftStoredBan(ban);
      continue;
    }
    const bool changed = ban.actions != manager.ActionsDigest();
    other_actions += changed;
    const bool reapply = rebooted || changed;
    if (manager.RestoreBan(ban, base::Duration(ban.end_ns - now), reapply)) {
      ++bans;
      reapplied += reapply;
    }
  }

  // The history, once however many jails share it.
  size_t offenders = 0;
  const std::string history = HistoryName(jail);
  if (p.History != nullptr && histories_restored_.insert(history).second) {
    for (const state::StoredOffence& o : stored_.offences) {
      if (o.history == history) offences.push_back(o);
    }
    for (size_t i = 0; i < stored_.bans.size(); ++i) {
      const state::StoredBan& ban = stored_.bans[i];
      if (history == "*" && ban.jail != jail.Name && ban.offence > 0) {
        offences.push_back({history, ban.key, ban.start_ns, ban.offence});
      }
    }
    // The latest word on each address: the entry with the latest last ban.
    std::sort(offences.begin(), offences.end(),
              [](const auto& a, const auto& b) { return a.last_start_ns < b.last_start_ns; });
    for (const state::StoredOffence& o : offences) {
      if (o.history != history || now - o.last_start_ns > p.History->KeepFor().count()) continue;
      p.History->Import({o.key, base::FromWallNanos(clock, o.last_start_ns), o.count});
    }
    offenders = p.History->size();
  }

  // One reading of both clocks for every record: a million of them are read here.
  const base::TimePoint mono_now = clock.Now();
  const int64_t wall_now = WallNow();
  const auto mono = [&](int64_t wall_ns) { return mono_now + base::Duration(wall_ns - wall_now); };
  std::vector<std::pair<std::string, analyzer::IPRecord>> strikes;
  strikes.reserve(stored_.strikes.size());
  for (state::StoredStrike& s : stored_.strikes) {
    if (s.jail != jail.Name) continue;
    // Each record serves one jail: its key moves.
    strikes.emplace_back(std::move(s.key),
                         analyzer::IPRecord{s.count, mono(s.first_ns), mono(s.last_ns)});
  }
  const size_t tracked = p.Analyzer->RestoreRecords(std::move(strikes));

  logger::Log("💾 [{}] Restored from the state file: {}, {}, {}", jail.Name,
              Counted(bans, "ban", "bans"), Counted(offenders, "offender", "offenders"),
              Counted(tracked, "tracked address", "tracked addresses"));
  if (rebooted && reapplied > 0) {
    logger::Log(
        "💾 [{}] The machine has rebooted since the state was stored: the ban commands "
        "of {} ran again",
        jail.Name, Counted(reapplied, "ban", "bans"));
  }
  if (other_actions > 0) {
    logger::Log(
        "⚠️ [{}] The jail's actions changed since {} were made: their ban commands ran "
        "again with the current actions, and what the old ones did is left behind",
        jail.Name, Counted(other_actions, "ban", "bans"));
  }
}

void StateKeeper::ReportLeftBehind() {
  std::map<std::string, size_t> left;
  for (size_t i = 0; i < stored_.bans.size(); ++i) {
    if (!ban_restored_[i]) ++left[stored_.bans[i].jail];
  }
  for (const auto& [jail, n] : left) {
    logger::Log(
        "⚠️ [{}] {} left behind in the state file: no enabled jail has this name; they "
        "are restored or lifted when it is enabled again",
        base::Printable(jail), Counted(n, "stored ban", "stored bans"));
  }
  // Read once: nothing else needs it.
  stored_ = {};
}

void StateKeeper::Start(std::vector<Pipeline*> pipelines) {
  pipelines_ = std::move(pipelines);
  {
    base::MutexLock lock(save_mu_);
    // Everything restored counts as written: the file holds it already.
    for (const Pipeline* p : pipelines_) {
      strikes_seen_.push_back(StrikeMark(*p));
      bans_seen_.push_back(BanMark(*p));
    }
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { SnapshotLoop(stop); });
}

void StateKeeper::Save() {
  base::MutexLock lock(save_mu_);
  const base::Clock& clock = base::SteadyClock::Instance();
  std::set<std::string> histories;
  for (size_t i = 0; i < pipelines_.size(); ++i) {
    Pipeline& p = *pipelines_[i];
    const config::Jail& jail = p.Manager->Config;
    if (const uint64_t mark = StrikeMark(p); mark != strikes_seen_[i]) {
      strikes_seen_[i] = mark;
      std::vector<state::StoredStrike> rows;
      for (auto& [key, r] : p.Analyzer->SnapshotStrikes()) {
        rows.push_back({jail.Name, std::move(key), r.Count, base::WallNanos(clock, r.FirstSeen),
                        base::WallNanos(clock, r.LastSeen)});
      }
      store_->SaveStrikes(jail.Name, rows);
    }
    if (const uint64_t mark = BanMark(p); mark != bans_seen_[i] && p.History != nullptr) {
      bans_seen_[i] = mark;
      const std::string name = HistoryName(jail);
      if (!histories.insert(name).second) continue;  // shared: written once this round
      std::vector<state::StoredOffence> rows;
      for (jail::OffenceHistory::Offence& o : p.History->Export()) {
        rows.push_back({name, std::move(o.key), base::WallNanos(clock, o.last_start), o.count});
      }
      store_->SaveOffences(name, rows);
    }
  }
}

void StateKeeper::HoldBans() {
  // Never released: the process ends.
  for (Pipeline* p : pipelines_) p->Manager->mu.Lock();
}

void StateKeeper::SnapshotLoop(const std::stop_token& stop) {
  std::stop_callback wake(stop, [this] {
    { base::MutexLock lock(wake_mu_); }
    wake_.SignalAll();
  });
  base::Duration period = kSnapshotPeriod;
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + period;
    {
      base::MutexLock lock(wake_mu_);
      for (auto now = std::chrono::steady_clock::now(); !stop.stop_requested() && now < due;
           now = std::chrono::steady_clock::now()) {
        wake_.WaitFor(wake_mu_, due - now);
      }
      if (stop.stop_requested()) return;
    }
    const auto started = std::chrono::steady_clock::now();
    Save();
    // A write of a million records costs a second or two: spaced so that writing takes at
    // most a tenth of one core.
    period = std::max<base::Duration>(kSnapshotPeriod,
                                      (std::chrono::steady_clock::now() - started) * 10);
  }
}

}  // namespace tavrind::daemon
