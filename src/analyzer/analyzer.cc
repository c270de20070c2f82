#include "analyzer/analyzer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "analyzer/address.h"
#include "logger/logger.h"

namespace tavrind::analyzer {
namespace {

constexpr base::Duration kMinCleanupPeriod = std::chrono::seconds(30);
// The longest single wait of the expiry thread. The condition variable adds the wait to
// its own clock's time, which must not overflow; the loop simply looks again after this.
constexpr base::Duration kMaxCleanupWait = std::chrono::hours(1);

std::vector<CompiledRule> CompileRules(const config::Jail& jail) {
  std::vector<CompiledRule> rules;
  rules.reserve(jail.Rules.size());
  for (const config::Rule& rule : jail.Rules) {
    // Validation compiled the same expression with the same dialect, so this succeeds for
    // a validated jail; a rule that did not compile would simply never match.
    rules.push_back(CompiledRule{config::CompiledRegexp(rule.Regexp), rule.MaxRetries});
  }
  return rules;
}

}  // namespace

Analyzer::Analyzer(const config::Jail& jail, const std::vector<std::string>& whitelist,
                   const base::Clock& clock)
    : Config(jail),
      Rules(CompileRules(jail)),
      IsBanned([](std::string_view) { return false; }),
      clock_(clock) {
  base::WriteLock lock(mu);
  for (const std::string& text : whitelist) Whitelist.Insert(text, true);
}

Analyzer::~Analyzer() { StopCleanup(); }

Decision Analyzer::Classify(std::string_view line) {
  Decision d;
  // 1. Ignore strings: the first one found anywhere in the line drops it.
  for (size_t i = 0; i < Config.IgnoreStrings.size(); ++i) {
    const std::string& ignore = Config.IgnoreStrings[i];
    if (line.find(ignore) != std::string_view::npos) {
      if (Debug) logger::Log("[DEBUG] [{}] Ignored log line containing '{}'", Config.Name, ignore);
      d.verdict = Verdict::kIgnored;
      d.ignore = static_cast<int>(i);
      return d;
    }
  }

  // 2. The first rule that matches decides; 3. its leftmost "ip" group is the address.
  for (size_t i = 0; i < Rules.size(); ++i) {
    if (auto found = Rules[i].Re.FindIP(line)) {
      d.rule = static_cast<int>(i);
      d.ip = *found;
      break;
    }
  }
  if (d.rule < 0) {
    d.verdict = Verdict::kNoMatch;
    return d;
  }
  if (d.ip.empty()) {
    d.verdict = Verdict::kNoAddress;
    return d;
  }

  // 4. Already banned. The hook may wait for the ban manager: no lock of ours is held.
  if (IsBanned && IsBanned(d.ip)) {
    if (Debug) {
      logger::Log("[DEBUG] [{}] Dropping repeated hit from already banned IP {}", Config.Name,
                  d.ip);
    }
    d.verdict = Verdict::kBanned;
    return d;
  }

  // 5. Loopback, private, link-local and unique-local addresses are never counted.
  if (IsLocalOrPrivate(d.ip)) {
    d.verdict = Verdict::kLocal;
    return d;
  }

  // 6. Whitelist: exact text, no address parsing.
  {
    base::ReadLock lock(mu);
    if (Whitelist.Contains(d.ip)) {
      d.verdict = Verdict::kWhitelisted;
      return d;
    }
  }

  // The threshold: the rule's own, or the jail's where the rule has none.
  d.threshold = config::Threshold(Rules[static_cast<size_t>(d.rule)].MaxRetries, Config.MaxRetries);
  d.verdict = Verdict::kCounts;
  return d;
}

Decision Analyzer::ProcessLine(std::string_view line, std::string_view path) {
  Decision d = Classify(line);
  if (d.verdict != Verdict::kCounts) return d;
  const std::string_view ip = d.ip;

  // 7. Strike update. The write lock stays until the end, across a send on a full queue.
  base::WriteLock lock(mu);
  const base::TimePoint now = clock_.Now();
  IPRecord* record = Records.Find(ip);
  if (record == nullptr) {
    record = &Records.Insert(ip, IPRecord{1, now, now});
  } else {
    // The window is the gap since the previous strike; a gap of exactly FindTime counts.
    if (now - record->LastSeen > Config.FindTime) {
      record->Count = 1;
      record->FirstSeen = now;
    } else {
      ++record->Count;
    }
    record->LastSeen = now;
  }
  const int64_t count = record->Count;
  d.count = count;

  // 8. Threshold (computed by Classify).
  const int64_t threshold = d.threshold;
  if (Debug) {
    logger::Log("[DEBUG] [{}] Strike recorded for {}. Count: {}/{}. Line: {}", Config.Name, ip,
                count, threshold, line);
  }

  // 9. Ban.
  if (count < threshold) {
    d.verdict = Verdict::kStrike;
    return d;
  }
  if (Debug) {
    logger::Log("[DEBUG] [{}] BAN TRIGGERED for {} (Hit max retries {}/{}).", Config.Name, ip,
                count, threshold);
  } else {
    logger::Log("NOTICE  [{}] Ban {}", Config.Name, ip);
  }
  Records.Erase(ip);
  BanEvents.Send(
      config::BanEvent{std::string(ip), Config.Name, std::string(line), std::string(path)});
  d.verdict = Verdict::kBan;
  return d;
  // 10. The write lock is released here.
}

base::Duration Analyzer::CleanupPeriod(base::Duration find_time) {
  return std::max(find_time / 2, kMinCleanupPeriod);
}

void Analyzer::ExpireOnce() {
  const base::TimePoint now = clock_.Now();
  base::WriteLock lock(mu);
  // LastSeen < now - FindTime, written as an elapsed time so that no FindTime (however
  // large or negative) can overflow the subtraction.
  Records.EraseIf([&](const std::string&, const IPRecord& record) {
    return now - record.LastSeen > Config.FindTime;
  });
}

void Analyzer::StartCleanup() {
  base::MutexLock lock(cleanup_mu_);
  if (cleanup_thread_.joinable()) return;
  const base::Duration period = CleanupPeriod(Config.FindTime);
  cleanup_thread_ =
      std::jthread([this, period](const std::stop_token& stop) { CleanupLoop(stop, period); });
}

void Analyzer::StopCleanup() {
  std::jthread thread;
  {
    base::MutexLock lock(cleanup_mu_);
    thread = std::move(cleanup_thread_);
  }
  // The thread's destructor requests the stop and joins.
}

void Analyzer::CleanupLoop(const std::stop_token& stop, base::Duration period) {
  // Runs on the thread that requests the stop: the lock orders it with the wait loop's
  // check, so the wake-up cannot fall between the check and the wait.
  std::stop_callback wake(stop, [this] {
    { base::MutexLock lock(cleanup_mu_); }
    cleanup_cv_.SignalAll();
  });
  base::TimePoint last_tick = clock_.Now();
  for (;;) {
    const base::TimePoint due = last_tick + period;
    {
      base::MutexLock lock(cleanup_mu_);
      for (base::TimePoint now; !stop.stop_requested() && (now = clock_.Now()) < due;) {
        cleanup_cv_.WaitFor(cleanup_mu_, std::min<base::Duration>(due - now, kMaxCleanupWait));
      }
      if (stop.stop_requested()) return;
    }
    // Ticks fall on a fixed grid from the start. Those that came while the previous pass
    // waited for the lock are not made up one by one: this pass stands for all of them.
    const base::TimePoint now = clock_.Now();
    last_tick = due + ((now - due) / period) * period;
    ExpireOnce();
  }
}

std::unique_ptr<Analyzer> NewAnalyzer(const config::Jail& jail,
                                      const std::vector<std::string>& whitelist,
                                      const base::Clock& clock) {
  return std::make_unique<Analyzer>(jail, whitelist, clock);
}

}  // namespace tavrind::analyzer
