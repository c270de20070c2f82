#include "jail/jail.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "analyzer/address.h"
#include "base/duration.h"
#include "base/quote.h"
#include "executor/executor.h"
#include "logger/logger.h"

namespace tavrind::jail {

namespace {

size_t BanCommands(const config::Jail& jail) {
  return static_cast<size_t>(
      std::count_if(jail.Actions.begin(), jail.Actions.end(),
                    [](const config::Action& a) { return executor::HasBanStep(a); }));
}

config::BanEvent EventOf(const state::StoredBan& stored) {
  return {stored.key, stored.jail, stored.log_line, stored.log_path};
}

}  // namespace

// FNV-1a over every action's name and commands, each ended by a byte no YAML text holds.
std::string ActionsDigestOf(const config::Jail& jail) {
  uint64_t h = 14695981039346656037ULL;
  const auto add = [&h](std::string_view text) {
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    h = (h ^ 0xffU) * 1099511628211ULL;
  };
  for (const config::Action& a : jail.Actions) {
    add(a.Name);
    add(a.BanCommand);
    add(a.UnbanCommand);
    if (a.NftSet) {
      for (const std::string* part :
           {&a.NftSet->Family, &a.NftSet->Table, &a.NftSet->IPv4, &a.NftSet->IPv6}) {
        add(*part);
      }
    }
  }
  return fmt::format("{:016x}", h);
}

Manager::Manager(const config::Jail& jail, executor::CommandRunner& runner,
                 const base::Clock& clock, base::TimerQueue::Driver timers, OffenceHistory* history)
    : Config(jail),
      ban_commands_(BanCommands(jail)),
      actions_digest_(ActionsDigestOf(jail)),
      runner_(runner),
      clock_(clock),
      history_(history),
      timers_(clock, timers) {}

std::unique_ptr<Manager> NewManager(const config::Jail& jail, executor::CommandRunner& runner,
                                    const base::Clock& clock, base::TimerQueue::Driver timers,
                                    OffenceHistory* history) {
  return std::make_unique<Manager>(jail, runner, clock, timers, history);
}

base::Duration Manager::BanTimeFor(std::string_view ip, base::TimePoint now) const {
  return BanTimeOf(NextOffence(ip, now));
}

uint32_t Manager::NextOffence(std::string_view ip, base::TimePoint now) const {
  if (history_ == nullptr || !Config.RepeatBans) return 0;
  return history_->Peek(ip, now, Config.RepeatBans->ForgetAfter);
}

base::Duration Manager::BanTimeOf(uint32_t offence) const {
  if (offence == 0) return Config.BanTime;
  const config::RepeatBanPolicy& repeat = *Config.RepeatBans;
  return GrownBanTime(Config.BanTime, repeat.Factor, repeat.MaxBanTime, offence);
}

base::Duration Manager::LongestBan() const {
  if (!Config.RepeatBans) return Config.BanTime;
  return std::max(Config.BanTime, Config.RepeatBans->MaxBanTime);
}

bool Manager::IsBanned(std::string_view ip) {
  // A jail that counts by prefix bans networks under their canonical CIDR text: one more
  // exact lookup covers an address inside a banned network. Nothing is parsed otherwise.
  char buf[analyzer::kNetworkTextSize];
  const std::string_view network =
      analyzer::PrefixNetworkText(ip, Config.IPv4Prefix, Config.IPv6Prefix, buf);
  base::ReadLock lock(banned_mu_);
  // Under a flood nothing may be banned yet, and every matching line asks: no hashing then.
  if (ActiveBans.empty()) return false;
  return ActiveBans.contains(ip) || (!network.empty() && ActiveBans.contains(network));
}

void Manager::LogBanning(const config::BanEvent& event, base::Duration ban_time) const {
  logger::Log("🔒 [{}] Banning {} for {}\n", event.JailName, base::Printable(event.IP),
              base::FormatDuration(ban_time));
  logger::Log("🔒 [BAN TRIGGERED] IP: {} | Jail: {} | LogFile: {} | Reason: {}",
              base::Printable(event.IP), event.JailName, base::Printable(event.LogPath),
              base::Quote(event.LogLine));
}

bool Manager::MarkBanning(const std::string& key) {
  base::WriteLock lock(banned_mu_);
  if (ActiveBans.contains(key)) {
    // The existing ban and its timer stay as they are: the ban is not extended.
    logger::Log(" IP {} is already banned. Ignoring.\n", base::Printable(key));
    return false;
  }
  ActiveBans.insert(key);
  return true;
}

void Manager::Unmark(const std::string& key) {
  base::WriteLock lock(banned_mu_);
  ActiveBans.erase(key);
  ban_info_.erase(key);
}

void Manager::BanIP(const config::BanEvent& event) {
  const base::TimePoint now = clock_.Now();
  const uint32_t offence = NextOffence(event.IP, now);
  const base::Duration ban_time = BanTimeOf(offence);
  // Written before taking mu: a ban can announce itself while an unban of this jail is
  // still running its commands.
  LogBanning(event, ban_time);
  base::MutexLock lock(mu);
  if (!MarkBanning(event.IP)) return;
  // Stored before anything runs: a crash during the commands leaves a record of a ban that
  // may be in force, which the next start lifts.
  state::StoredBan stored = Stored(event, now, ban_time, offence, "");
  if (store_ != nullptr) store_->PutBans({&stored, 1});
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event, ban_time);
  if (FinishBan(event, now, ban_time, stored, failed) && store_ != nullptr) {
    store_->PutBans({&stored, 1});
  }
}

void Manager::BanBatch(std::span<const config::BanEvent> events) {
  if (events.size() == 1) return BanIP(events.front());
  struct Ban {
    size_t event;  // index into events
    base::Duration ban_time;
    size_t skipped_before;  // events before it (since the previous ban) that are not banned
  };
  base::MutexLock lock(mu);
  const base::TimePoint now = clock_.Now();
  std::vector<Ban> bans;
  std::vector<size_t> skipped;  // events of addresses banned already, or twice in the batch
  std::vector<state::StoredBan> stored;
  {
    base::WriteLock banned(banned_mu_);
    for (size_t i = 0; i < events.size(); ++i) {
      if (ActiveBans.contains(events[i].IP)) {
        skipped.push_back(i);
        continue;
      }
      const uint32_t offence = NextOffence(events[i].IP, now);
      const base::Duration ban_time = BanTimeOf(offence);
      ActiveBans.insert(events[i].IP);
      bans.push_back({i, ban_time, skipped.size()});
      stored.push_back(Stored(events[i], now, ban_time, offence, ""));
    }
  }
  // Each event's messages in the order of the events, each ban's own records right after
  // its announcement, as BanIP writes them.
  size_t skipped_logged = 0;
  const auto log_skipped_up_to = [&](size_t n) {
    for (; skipped_logged < n; ++skipped_logged) {
      const config::BanEvent& e = events[skipped[skipped_logged]];
      LogBanning(e, BanTimeFor(e.IP, now));
      logger::Log(" IP {} is already banned. Ignoring.\n", base::Printable(e.IP));
    }
  };
  if (!bans.empty()) {
    if (store_ != nullptr) store_->PutBans(stored);
    std::vector<config::BanEvent> to_ban;
    std::vector<base::Duration> durations;
    for (const Ban& b : bans) {
      to_ban.push_back(events[b.event]);
      durations.push_back(b.ban_time);
    }
    std::vector<state::StoredBan> done;
    // The bans of one batch that last equally long are due at the same moment: each such
    // group gets one timer, whose unbans go out together (UnbanBatch).
    std::vector<std::pair<base::Duration, std::vector<config::BanEvent>>> unbans;
    executor::CommandRunner::BatchHooks hooks;
    hooks.before = [&](size_t k) {
      log_skipped_up_to(bans[k].skipped_before);
      LogBanning(to_ban[k], bans[k].ban_time);
    };
    hooks.after = [&](size_t k, size_t failed) {
      mu.AssertHeld();  // RunBatch calls back under the lock taken above
      if (FinishBan(to_ban[k], now, bans[k].ban_time, stored[k], failed, /*arm_unban=*/false)) {
        done.push_back(std::move(stored[k]));
        auto group = std::find_if(unbans.begin(), unbans.end(),
                                  [&](const auto& g) { return g.first == bans[k].ban_time; });
        if (group == unbans.end()) group = unbans.insert(unbans.end(), {bans[k].ban_time, {}});
        group->second.push_back(to_ban[k]);
      }
    };
    runner_.RunBatch(Config.Actions, executor::ActionKind::kBan, to_ban, durations, hooks);
    // Armed only now, from the end of the batch's commands, as a lone ban's timer is.
    for (auto& [ban_time, group] : unbans) {
      timers_.Schedule(ban_time, [this, group = std::move(group)] { UnbanBatch(group); });
    }
    if (store_ != nullptr && !done.empty()) store_->PutBans(done);
  }
  log_skipped_up_to(skipped.size());
}

bool Manager::FinishBan(const config::BanEvent& event, base::TimePoint now, base::Duration ban_time,
                        state::StoredBan& stored, size_t failed, bool arm_unban) {
  if (AllBanCommandsFailed(failed)) {
    // Nothing holds the address back: keeping it would drop its further strikes as
    // "already banned" for the whole ban time. Its strikes go back to the analyzer.
    Unmark(event.IP);
    Unstore(event.IP);
    logger::Log(
        "⚠️ [{}] Ban of {} failed: every ban command failed, so it is not banned; "
        "its next strike tries again\n",
        event.JailName, event.IP);
    Count(failed, nullptr);
    if (OnBanFailed) OnBanFailed(event);
    return false;
  }
  // The ban counts as an offence once it really happens, with the duration logged and the
  // time it was decided on.
  if (history_ != nullptr && Config.RepeatBans) {
    history_->Record(event.IP, now, Config.RepeatBans->ForgetAfter);
  }
  // Armed only now, so the ban lasts its ban time from the end of its commands. The timer's
  // thread waits for mu, so even a zero ban time unbans only after the ban is done.
  NoteBan(event, stored, ban_time, failed);
  if (arm_unban) timers_.Schedule(ban_time, [this, event] { UnbanIP(event); });
  MarkDone(stored, ban_time, failed);
  Count(failed, &Counters.Bans);
  if (OnBan) OnBan(event, ban_time);
  return true;
}

bool Manager::BanFromFleet(const config::BanEvent& event, base::Duration remaining,
                           std::string_view host) {
  remaining = std::min(remaining, LongestBan());
  base::MutexLock lock(mu);
  {
    base::WriteLock banned(banned_mu_);
    if (!ActiveBans.insert(event.IP).second) return false;
  }
  logger::Log("🔒 [{}] Banning {} for {} (fleet ban from {})\n", event.JailName,
              base::Printable(event.IP), base::FormatDuration(remaining), host);
  logger::Log("🔒 [BAN TRIGGERED] IP: {} | Jail: {} | LogFile: {} | Reason: {}",
              base::Printable(event.IP), event.JailName, base::Printable(event.LogPath),
              base::Quote(event.LogLine));
  state::StoredBan stored = Stored(event, clock_.Now(), remaining, 0, host);
  if (store_ != nullptr) store_->PutBans({&stored, 1});
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event, remaining);
  if (AllBanCommandsFailed(failed)) {
    Unmark(event.IP);
    Unstore(event.IP);
    logger::Log(
        "⚠️ [{}] Ban of {} failed: every ban command failed, so it is not banned "
        "(fleet ban from {})\n",
        event.JailName, event.IP, host);
    Count(failed, nullptr);
    return false;
  }
  NoteBan(event, stored, remaining, failed);
  timers_.Schedule(remaining, [this, event] { UnbanIP(event); });
  MarkDone(stored, remaining, failed);
  if (store_ != nullptr) store_->PutBans({&stored, 1});
  Count(failed, &Counters.Bans);
  return true;
}

bool Manager::RestoreBan(const state::StoredBan& stored, base::Duration remaining, bool reapply) {
  const config::BanEvent event = EventOf(stored);
  base::MutexLock lock(mu);
  {
    base::WriteLock banned(banned_mu_);
    if (!ActiveBans.insert(event.IP).second) return true;
  }
  size_t failed = stored.commands_ok ? 0 : 1;
  if (reapply) {
    failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event, remaining);
    if (AllBanCommandsFailed(failed)) {
      Unmark(event.IP);
      Unstore(event.IP);
      logger::Log(
          "⚠️ [{}] Ban of {} failed: every ban command failed, so it is not banned "
          "(restored from the state file)\n",
          event.JailName, event.IP);
      Count(failed, nullptr);
      return false;
    }
    state::StoredBan redone = stored;
    redone.pending = false;
    redone.commands_ok = failed == 0;
    redone.actions = actions_digest_;
    if (store_ != nullptr) store_->PutBans({&redone, 1});
  }
  NoteBan(event, stored, remaining, failed);
  timers_.Schedule(remaining, [this, event] { UnbanIP(event); });
  Count(reapply ? failed : 0, nullptr);
  return true;
}

void Manager::LiftStoredBan(const state::StoredBan& stored) {
  const config::BanEvent event = EventOf(stored);
  base::MutexLock lock(mu);
  if (IsBannedExactly(event.IP)) return;  // banned again since: its own timer lifts it
  logger::Log("🔓 [{}] Unbanning {}\n", event.JailName, base::Printable(event.IP));
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kUnban, event);
  Unstore(event.IP);
  Count(failed, &Counters.Unbans);
}

state::StoredBan Manager::Stored(const config::BanEvent& event, base::TimePoint start,
                                 base::Duration ban_time, uint32_t offence,
                                 std::string_view source) const {
  state::StoredBan s;
  s.jail = Config.Name;
  s.key = event.IP;
  s.log_line = event.LogLine;
  s.log_path = event.LogPath;
  s.source = source;
  s.start_ns = base::WallNanos(clock_, start);
  s.end_ns = s.start_ns + ban_time.count();
  s.offence = offence;
  s.pending = true;
  s.actions = actions_digest_;
  return s;
}

void Manager::Unstore(const std::string& key) const {
  if (store_ != nullptr) store_->RemoveBans(Config.Name, {&key, 1});
}

void Manager::MarkDone(state::StoredBan& stored, base::Duration ban_time, size_t failed) const {
  // The timer counts from the end of the commands; so does the stored end.
  stored.end_ns = base::WallNanos(clock_, clock_.Now()) + ban_time.count();
  stored.pending = false;
  stored.commands_ok = failed == 0;
}

bool Manager::IsBannedExactly(const std::string& key) {
  base::ReadLock lock(banned_mu_);
  return ActiveBans.contains(key);
}

void Manager::Count(size_t failed, std::atomic<uint64_t>* done) {
  if (done != nullptr) done->fetch_add(1, std::memory_order_relaxed);
  if (failed > 0) Counters.CommandFailures.fetch_add(failed, std::memory_order_relaxed);
  {
    base::ReadLock lock(banned_mu_);
    Counters.ActiveBans.store(ActiveBans.size(), std::memory_order_relaxed);
  }
  if (Changed) Changed();
}

void Manager::UnbanIP(const config::BanEvent& event) {
  base::MutexLock lock(mu);
  if (StaleTimer(event.IP) || !IsBannedExactly(event.IP)) return;
  logger::Log("🔓 [{}] Unbanning {}\n", event.JailName, base::Printable(event.IP));
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kUnban, event);
  // Removed only now: a crash during the commands leaves the ban stored, to be lifted again,
  // and lines of the address count again once it is lifted.
  Unstore(event.IP);
  Unmark(event.IP);
  Count(failed, &Counters.Unbans);
}

void Manager::UnbanBatch(const std::vector<config::BanEvent>& events) {
  if (events.size() == 1) return UnbanIP(events.front());
  base::MutexLock lock(mu);
  std::vector<config::BanEvent> due;
  due.reserve(events.size());
  for (const config::BanEvent& e : events) {
    // As in UnbanIP: the timer of a ban lifted by hand does nothing.
    if (!StaleTimer(e.IP) && IsBannedExactly(e.IP)) due.push_back(e);
  }
  if (due.empty()) return;
  // Each unban's message and then its records, in order, as UnbanIP writes them.
  executor::CommandRunner::BatchHooks hooks;
  hooks.before = [&](size_t k) {
    logger::Log("🔓 [{}] Unbanning {}\n", due[k].JailName, base::Printable(due[k].IP));
  };
  const std::vector<size_t> failed =
      runner_.RunBatch(Config.Actions, executor::ActionKind::kUnban, due, {}, hooks);
  // As in UnbanIP: out of the store only after the commands, then out of ActiveBans.
  std::vector<std::string> keys;
  keys.reserve(due.size());
  for (const config::BanEvent& e : due) keys.push_back(e.IP);
  if (store_ != nullptr) store_->RemoveBans(Config.Name, keys);
  size_t failures = 0;
  {
    base::WriteLock banned(banned_mu_);
    for (const std::string& key : keys) {
      ActiveBans.erase(key);
      ban_info_.erase(key);
    }
    Counters.ActiveBans.store(ActiveBans.size(), std::memory_order_relaxed);
  }
  for (const size_t f : failed) failures += f;
  Counters.Unbans.fetch_add(due.size(), std::memory_order_relaxed);
  if (failures > 0) Counters.CommandFailures.fetch_add(failures, std::memory_order_relaxed);
  if (Changed) Changed();
}

size_t Manager::RunDueUnbans() { return timers_.RunDue(); }

void Manager::NoteBan(const config::BanEvent& event, const state::StoredBan& stored,
                      base::Duration ban_time, size_t failed) {
  const base::TimePoint now = clock_.Now();
  BanInfo info{event, {}, now + ban_time};
  info.record.key = event.IP;
  info.record.done = true;
  info.record.start_ns = stored.start_ns;
  info.record.end_ns = base::WallNanos(clock_, now) + ban_time.count();
  info.record.source = stored.source;
  info.record.commands_ok = failed == 0;
  base::WriteLock lock(banned_mu_);
  ban_info_.insert_or_assign(event.IP, std::move(info));
}

bool Manager::StaleTimer(const std::string& key) {
  {
    base::ReadLock lock(banned_mu_);
    if (hand_lifted_.empty()) return false;
  }
  base::WriteLock lock(banned_mu_);
  const auto lifted = hand_lifted_.find(key);
  if (lifted == hand_lifted_.end()) return false;
  // A ban is noted before its timer is armed, so its own timer never fires before `due`.
  const auto it = ban_info_.find(key);
  const bool stale =
      !ActiveBans.contains(key) || (it != ban_info_.end() && it->second.due > clock_.Now());
  if (stale && --lifted->second == 0) hand_lifted_.erase(lifted);
  return stale;
}

std::vector<BanRecord> Manager::Bans() const {
  base::ReadLock lock(banned_mu_);
  std::vector<BanRecord> bans;
  bans.reserve(ActiveBans.size());
  for (const std::string& key : ActiveBans) {
    const auto it = ban_info_.find(key);
    if (it != ban_info_.end()) {
      bans.push_back(it->second.record);
    } else {
      BanRecord pending;
      pending.key = key;
      bans.push_back(std::move(pending));
    }
  }
  return bans;
}

HandResult Manager::BanByHand(const config::BanEvent& event, base::Duration ban_time,
                              size_t* failed_out) {
  base::MutexLock lock(mu);
  {
    base::WriteLock banned(banned_mu_);
    if (!ActiveBans.insert(event.IP).second) return HandResult::kAlreadyBanned;
  }
  logger::Log("🔒 [{}] Banning {} for {} (manual ban)\n", event.JailName, base::Printable(event.IP),
              base::FormatDuration(ban_time));
  logger::Log("🔒 [BAN TRIGGERED] IP: {} | Jail: {} | LogFile: {} | Reason: {}",
              base::Printable(event.IP), event.JailName, base::Printable(event.LogPath),
              base::Quote(event.LogLine));
  state::StoredBan stored = Stored(event, clock_.Now(), ban_time, 0, "manual");
  if (store_ != nullptr) store_->PutBans({&stored, 1});
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event, ban_time);
  if (failed_out != nullptr) *failed_out = failed;
  if (AllBanCommandsFailed(failed)) {
    Unmark(event.IP);
    Unstore(event.IP);
    logger::Log(
        "⚠️ [{}] Ban of {} failed: every ban command failed, so it is not banned (manual "
        "ban)\n",
        event.JailName, event.IP);
    Count(failed, nullptr);
    return HandResult::kFailed;
  }
  NoteBan(event, stored, ban_time, failed);
  timers_.Schedule(ban_time, [this, event] { UnbanIP(event); });
  MarkDone(stored, ban_time, failed);
  if (store_ != nullptr) store_->PutBans({&stored, 1});
  Count(failed, &Counters.Bans);
  return HandResult::kDone;
}

HandResult Manager::UnbanByHand(const std::string& key, size_t* failed_out) {
  base::MutexLock lock(mu);
  config::BanEvent event{key, Config.Name, "", ""};
  {
    base::ReadLock banned(banned_mu_);
    if (!ActiveBans.contains(key)) return HandResult::kNotBanned;
    // The ban's own event, so the unban commands see what its ban commands saw.
    if (const auto it = ban_info_.find(key); it != ban_info_.end()) event = it->second.event;
  }
  logger::Log("🔓 [{}] Unbanning {} (manual unban)\n", event.JailName, base::Printable(key));
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kUnban, event);
  if (failed_out != nullptr) *failed_out = failed;
  Unstore(key);
  Unmark(key);
  {
    base::WriteLock banned(banned_mu_);
    ++hand_lifted_[key];  // its timer is still armed
  }
  Count(failed, &Counters.Unbans);
  return HandResult::kDone;
}

}  // namespace tavrind::jail
