#include "jail/jail.h"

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
                    [](const config::Action& a) { return !a.BanCommand.empty(); }));
}

}  // namespace

Manager::Manager(const config::Jail& jail, executor::CommandRunner& runner,
                 const base::Clock& clock, base::TimerQueue::Driver timers, OffenceHistory* history)
    : Config(jail),
      ban_commands_(BanCommands(jail)),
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
  if (history_ == nullptr || !Config.RepeatBans) return Config.BanTime;
  const config::RepeatBanPolicy& repeat = *Config.RepeatBans;
  return GrownBanTime(Config.BanTime, repeat.Factor, repeat.MaxBanTime,
                      history_->Peek(ip, now, repeat.ForgetAfter));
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
  const base::Duration ban_time = BanTimeFor(event.IP, now);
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
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event);
  if (AllBanCommandsFailed(failed)) {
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
  const size_t failed = runner_.Run(Config.Actions, executor::ActionKind::kBan, event);
  if (AllBanCommandsFailed(failed)) {
    logger::Log(
        "⚠️ [{}] Ban of {} failed: every ban command failed, so it is not banned "
        "(fleet ban from {})\n",
        event.JailName, event.IP, host);
    Count(failed, nullptr);
    return false;
  }
  timers_.Schedule(remaining, [this, event] { UnbanIP(event); });
  ActiveBans.insert(event.IP);
  Count(failed, &Counters.Bans);
  return true;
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
  ActiveBans.erase(it);
  Count(failed, &Counters.Unbans);
}

size_t Manager::RunDueUnbans() { return timers_.RunDue(); }

}  // namespace tavrind::jail
