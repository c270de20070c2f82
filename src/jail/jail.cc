#include "jail/jail.h"

#include <fmt/format.h>

#include <algorithm>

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

// FNV-1a over every action's name and commands, each ended by a byte no YAML text holds.
std::string DigestOfActions(const config::Jail& jail) {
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
      for (const std::string* part : {&a.NftSet->Family, &a.NftSet->Table, &a.NftSet->IPv4,
                                      &a.NftSet->IPv6}) {
        add(*part);
      }
    }
  }
  return fmt::format("{:016x}", h);
}

config::BanEvent EventOf(const state::StoredBan& stored) {
  return {stored.key, stored.jail, stored.log_line, stored.log_path};
}

}  // namespace

Manager::Manager(const config::Jail& jail, executor::CommandRunner& runner,
                 const base::Clock& clock, base::TimerQueue::Driver timers, OffenceHistory* history)
    : Config(jail),
      ban_commands_(BanCommands(jail)),
      actions_digest_(DigestOfActions(jail)),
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
  base::MutexLock lock(mu);
  // Under a flood nothing may be banned yet, and every matching line asks: no hashing then.
  if (ActiveBans.empty()) return false;
  return ActiveBans.contains(ip) || (!network.empty() && ActiveBans.contains(network));
}

void Manager::BanIP(const config::BanEvent& event) {
  const base::TimePoint now = clock_.Now();
  const uint32_t offence = NextOffence(event.IP, now);
  const base::Duration ban_time = BanTimeOf(offence);
  // Written before taking mu: a ban can announce itself while an unban of this jail is
  // still running its commands.
  logger::Log("🔒 [{}] Banning {} for {}\n", event.JailName, base::Printable(event.IP),
              base::FormatDuration(ban_time));
  logger::Log("🔒 [BAN TRIGGERED] IP: {} | Jail: {} | LogFile: {} | Reason: {}",
              base::Printable(event.IP), event.JailName, base::Printable(event.LogPath),
              base::Quote(event.LogLine));

  base::MutexLock lock(mu);
  if (ActiveBans.contains(event.IP)) {
    // The existing ban and its timer stay as they are: the ban is not extended.
    logger::Log(" IP {} is already banned. Ignoring.\n", base::Printable(event.IP));
    return;
  }
  // Stored before anything runs: a crash during the commands leaves a record of a ban that
  // may be in force, which the next start lifts.
  state::StoredBan stored = Stored(event, now, ban_time, offence, "");
  if (store_ != nullptr) store_->PutBans({&stored, 1});
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event);
  if (AllBanCommandsFailed(failed)) {
    Unstore(event.IP);
    // Nothing holds the address back: recording it would drop its further strikes as
    // "already banned" for the whole ban time. The hand-back comes before mu is released,
    // so a line of the address waiting in IsBanned finds its strikes restored.
    logger::Log(
        "⚠️ [{}] Ban of {} failed: every ban command failed, so it is not banned; "
        "its next strike tries again\n",
        event.JailName, event.IP);
    Count(failed, nullptr);
    if (OnBanFailed) OnBanFailed(event);
    return;
  }
  // The ban counts as an offence once it really happens, with the duration logged above
  // and the time it was decided on.
  if (history_ != nullptr && Config.RepeatBans) {
    history_->Record(event.IP, now, Config.RepeatBans->ForgetAfter);
  }
  // Armed only now, so the ban lasts its ban time from the end of its commands. The timer's
  // thread waits for mu, so even a zero ban time unbans only after the entry exists.
  timers_.Schedule(ban_time, [this, event] { UnbanIP(event); });
  if (store_ != nullptr) StoreDone(stored, ban_time, failed);
  ActiveBans.insert(event.IP);
  Count(failed, &Counters.Bans);
  if (OnBan) OnBan(event, ban_time);
}

bool Manager::BanFromFleet(const config::BanEvent& event, base::Duration remaining,
                           std::string_view host) {
  remaining = std::min(remaining, LongestBan());
  base::MutexLock lock(mu);
  if (ActiveBans.contains(event.IP)) return false;
  logger::Log("🔒 [{}] Banning {} for {} (fleet ban from {})\n", event.JailName,
              base::Printable(event.IP), base::FormatDuration(remaining), host);
  logger::Log("🔒 [BAN TRIGGERED] IP: {} | Jail: {} | LogFile: {} | Reason: {}",
              base::Printable(event.IP), event.JailName, base::Printable(event.LogPath),
              base::Quote(event.LogLine));
  state::StoredBan stored = Stored(event, clock_.Now(), remaining, 0, host);
  if (store_ != nullptr) store_->PutBans({&stored, 1});
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event);
  if (AllBanCommandsFailed(failed)) {
    Unstore(event.IP);
    logger::Log(
        "⚠️ [{}] Ban of {} failed: every ban command failed, so it is not banned "
        "(fleet ban from {})\n",
        event.JailName, event.IP, host);
    Count(failed, nullptr);
    return false;
  }
  timers_.Schedule(remaining, [this, event] { UnbanIP(event); });
  if (store_ != nullptr) StoreDone(stored, remaining, failed);
  ActiveBans.insert(event.IP);
  Count(failed, &Counters.Bans);
  return true;
}

bool Manager::RestoreBan(const state::StoredBan& stored, base::Duration remaining, bool reapply) {
  const config::BanEvent event = EventOf(stored);
  base::MutexLock lock(mu);
  if (ActiveBans.contains(event.IP)) return true;
  size_t failed = stored.commands_ok ? 0 : 1;
  if (reapply) {
    failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event);
    if (AllBanCommandsFailed(failed)) {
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
  timers_.Schedule(remaining, [this, event] { UnbanIP(event); });
  ActiveBans.insert(event.IP);
  Count(reapply ? failed : 0, nullptr);
  return true;
}

void Manager::LiftStoredBan(const state::StoredBan& stored) {
  const config::BanEvent event = EventOf(stored);
  base::MutexLock lock(mu);
  if (ActiveBans.contains(event.IP)) return;  // banned again since: its own timer lifts it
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

void Manager::StoreDone(state::StoredBan& stored, base::Duration ban_time, size_t failed) {
  // The timer counts from the end of the commands; so does the stored end.
  stored.end_ns = base::WallNanos(clock_, clock_.Now()) + ban_time.count();
  stored.pending = false;
  stored.commands_ok = failed == 0;
  store_->PutBans({&stored, 1});
}

void Manager::Count(size_t failed, std::atomic<uint64_t>* done) {
  if (done != nullptr) done->fetch_add(1, std::memory_order_relaxed);
  if (failed > 0) Counters.CommandFailures.fetch_add(failed, std::memory_order_relaxed);
  Counters.ActiveBans.store(ActiveBans.size(), std::memory_order_relaxed);
  if (Changed) Changed();
}

void Manager::UnbanIP(const config::BanEvent& event) {
  base::MutexLock lock(mu);
  auto it = ActiveBans.find(event.IP);
  if (it == ActiveBans.end()) return;
  logger::Log("🔓 [{}] Unbanning {}\n", event.JailName, base::Printable(event.IP));
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kUnban, event);
  // Removed only now: a crash during the commands leaves the ban stored, to be lifted again.
  Unstore(event.IP);
  ActiveBans.erase(it);
  Count(failed, &Counters.Unbans);
}

size_t Manager::RunDueUnbans() { return timers_.RunDue(); }

}  // namespace tavrind::jail
