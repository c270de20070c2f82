#include "analyzer/analyzer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "analyzer/address.h"
#include "base/quote.h"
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

// What the ignore strings and the rules find in one line.
LineMatch MatchLine(const config::Jail& jail, const std::vector<CompiledRule>& rules,
                    std::string_view line) {
  LineMatch m;
  m.ready = true;
  // 1. Ignore strings: the first one found anywhere in the line drops it.
  for (size_t i = 0; i < jail.IgnoreStrings.size(); ++i) {
    if (line.find(jail.IgnoreStrings[i]) != std::string_view::npos) {
      m.ignore = static_cast<int32_t>(i);
      return m;
    }
  }
  // 2. The first rule that matches decides; 3. its leftmost "ip" group is the address.
  // The line is made ready for matching once, not once per rule.
  const config::MatchText text(line);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (auto found = rules[i].Re.FindIP(text)) {
      m.rule = static_cast<int32_t>(i);
      if (!found->empty()) {
        m.ip_offset = static_cast<uint32_t>(found->data() - line.data());
        m.ip_size = static_cast<uint32_t>(found->size());
      }
      break;
    }
  }
  return m;
}

std::vector<std::string> TrustedEntries(const config::Jail& jail,
                                        const std::vector<std::string>& general) {
  std::vector<std::string> all = general;
  all.insert(all.end(), jail.TrustedNetworks.begin(), jail.TrustedNetworks.end());
  return all;
}

std::vector<Network> ParseEntries(const std::vector<std::string>& entries) {
  std::vector<Network> networks;
  for (const std::string& entry : entries) {
    // Validation refused every entry that does not parse.
    if (auto n = ParseNetworkEntry(entry); n.ok()) networks.push_back(*n);
  }
  return networks;
}

// What a network counted as a whole must not hold: the trusted networks, every address a
// whitelist entry reads as (or, to be safe, the network an entry in CIDR notation names,
// although the whitelist screen itself compares addresses only), and the local and private
// networks, which a very short prefix would otherwise sweep into a ban.
NetworkSet ProtectedNetworks(const config::Jail& jail, const std::vector<std::string>& whitelist,
                             const std::vector<std::string>& trusted) {
  if (jail.IPv4Prefix <= 0 && jail.IPv6Prefix <= 0) return {};
  std::vector<Network> networks = ParseEntries(trusted);
  networks.insert(networks.end(), PrivateNetworks().begin(), PrivateNetworks().end());
  for (const std::string& text : whitelist) {
    for (const IPAddress& a : ReadAddress(text)) networks.push_back(NetworkOf(a, a.v6 ? 128 : 32));
    if (auto n = ParseNetwork(TrimUnicodeSpace(text))) {
      networks.push_back(NetworkOf(n->addr, n->bits));
    }
  }
  return NetworkSet(networks);
}

// "a or b" for the readings of an ambiguous text.
std::string ReadingsText(const AddressReading& reading) {
  std::string out;
  for (const IPAddress& a : reading) {
    if (!out.empty()) out += " or ";
    out += AddressText(a);
  }
  return out;
}

}  // namespace

Analyzer::Analyzer(const config::Jail& jail, const std::vector<std::string>& whitelist,
                   const std::vector<std::string>& trusted_networks, const base::Clock& clock)
    : Config(jail),
      Rules(CompileRules(jail)),
      IsBanned([](std::string_view) { return false; }),
      trusted_entries_(TrustedEntries(jail, trusted_networks)),
      trusted_(ParseEntries(trusted_entries_)),
      protected_(ProtectedNetworks(jail, whitelist, trusted_entries_)),
      clock_(clock) {
  // Entries are read as captures are: "2001:DB8::10" and "::ffff:198.51.100.10" protect
  // what they name, and an ambiguous entry protects every address it may mean.
  for (const std::string& text : whitelist) {
    for (const IPAddress& a : ReadAddress(text)) Whitelist.Insert(AddressText(a), true);
  }
  base::WriteLock lock(mu);
  Records.SetCapacity(kMaxStrikeRecords);
}

Analyzer::~Analyzer() { StopCleanup(); }

LineMatch Analyzer::Match(std::string_view line) const { return MatchLine(Config, Rules, line); }

std::unique_ptr<LineMatcher> Analyzer::NewMatcher() const {
  return std::make_unique<LineMatcher>(Config);
}

LineMatcher::LineMatcher(const config::Jail& jail) : jail_(jail), rules_(CompileRules(jail)) {}

LineMatch LineMatcher::Match(std::string_view line) const { return MatchLine(jail_, rules_, line); }

Decision Analyzer::Classify(std::string_view line) { return Classify(line, Match(line)); }

Decision Analyzer::Classify(std::string_view line, const LineMatch& m) {
  Decision d;
  if (m.ignore >= 0) {
    const std::string& ignore = Config.IgnoreStrings[static_cast<size_t>(m.ignore)];
    if (Debug) logger::Log("[DEBUG] [{}] Ignored log line containing '{}'", Config.Name, ignore);
    d.verdict = Verdict::kIgnored;
    d.ignore = m.ignore;
    return d;
  }
  if (m.rule < 0) {
    d.verdict = Verdict::kNoMatch;
    return d;
  }
  d.rule = m.rule;
  if (m.ip_size == 0) {
    d.verdict = Verdict::kNoAddress;
    return d;
  }
  // What the capture is, before any screen: a text that reads as no address never goes
  // further, so no name reaches an action, whose firewall would resolve it.
  d.SetCapture(line.substr(m.ip_offset, m.ip_size));
  if (d.reading.count == 0) {
    if (Debug) {
      logger::Log("[DEBUG] [{}] Dropping hit from '{}': not an IP address", Config.Name,
                  base::Printable(d.ip));
    }
    d.verdict = Verdict::kNotAnAddress;
    return d;
  }

  // 4. Already banned. The hook may wait for the ban manager: no lock of ours is held.
  if (d.reading.address() && IsBanned && IsBanned(d.address())) {
    if (Debug) {
      logger::Log("[DEBUG] [{}] Dropping repeated hit from already banned IP {}", Config.Name,
                  d.address());
    }
    d.verdict = Verdict::kBanned;
    return d;
  }

  // 5. Local or private; 6. whitelist; then trusted networks: each for every reading.
  if (const Verdict v = ScreenReadings(d.reading, d.address()); v != Verdict::kCounts) {
    d.verdict = v;
    return d;
  }
  // Readings that disagree and are none of them screened: which host the line means is
  // unknown, so it is not counted against either.
  if (d.reading.ambiguous()) {
    if (Debug) {
      logger::Log("[DEBUG] [{}] Dropping hit from '{}': an ambiguous address, read as {}",
                  Config.Name, base::Printable(d.ip), ReadingsText(d.reading));
    }
    d.verdict = Verdict::kAmbiguous;
    return d;
  }

  // The network the strike counts for.
  const IPAddress& addr = d.reading.readings[0];
  if (const int64_t bits = addr.v6 ? Config.IPv6Prefix : Config.IPv4Prefix; bits > 0) {
    const Network network = NetworkOf(addr, static_cast<int>(bits));
    if (protected_.Overlaps(network) || (Own != nullptr && Own->Overlaps(network))) {
      d.network_held_back = true;
    } else {
      d.SetNetwork(network);
    }
  }

  // A success line (forgets: true) passed the same screens; it never counts.
  if (Config.Rules[static_cast<size_t>(d.rule)].Forgets) {
    d.verdict = Verdict::kForgets;
    return d;
  }

  // The threshold: the rule's own, or the jail's where the rule has none.
  d.threshold = config::Threshold(Rules[static_cast<size_t>(d.rule)].MaxRetries, Config.MaxRetries);
  d.verdict = Verdict::kCounts;
  return d;
}

Verdict Analyzer::ScreenReadings(const AddressReading& reading, std::string_view text) const {
  // Loopback, private, link-local and unique-local addresses are never counted, nor,
  // silently alike, the machine's own: a server that banned its own public address would
  // lock out what it protects.
  for (const IPAddress& a : reading) {
    if (IsLocalOrPrivate(a) || (Own != nullptr && Own->Contains(a))) return Verdict::kLocal;
  }
  // Whitelist: one lookup of the canonical text for the usual capture of one reading.
  if (reading.address()) {
    if (Whitelist.Contains(text)) return Verdict::kWhitelisted;
  } else {
    for (const IPAddress& a : reading) {
      char buf[kAddressTextSize];
      if (Whitelist.Contains(FormatAddress(a, buf))) return Verdict::kWhitelisted;
    }
  }
  // Trusted networks.
  if (!trusted_.empty()) {
    for (const IPAddress& a : reading) {
      if (trusted_.Contains(a)) return Verdict::kTrusted;
    }
  }
  return Verdict::kCounts;
}

Verdict Analyzer::ScreenBan(std::string_view key, std::string* canonical) const {
  if (key.find('/') == std::string_view::npos) {
    // Exactly an address: no white space around it, as a ban command receives it.
    if (TrimUnicodeSpace(key).size() != key.size()) return Verdict::kNoAddress;
    const AddressReading reading = ReadAddress(key);
    if (reading.count == 0) return Verdict::kNoAddress;
    const std::string text = reading.address() ? AddressText(reading.readings[0]) : "";
    if (const Verdict v = ScreenReadings(reading, text); v != Verdict::kCounts) return v;
    if (reading.ambiguous()) return Verdict::kAmbiguous;
    if (canonical != nullptr) *canonical = text;
    return Verdict::kCounts;
  }
  // A network: only of the length this jail counts its family by, and only when it holds
  // nothing this jail protects, exactly as a network strike is held back. Read as a
  // configured network is (no host bits; an IPv4-mapped network of 96 bits or more is the
  // IPv4 network it stands for).
  const base::Result<Network> network = ParseNetworkEntry(key);
  if (!network.ok()) return Verdict::kNoAddress;
  const int64_t bits = network->addr.v6 ? Config.IPv6Prefix : Config.IPv4Prefix;
  if (bits == 0 || network->bits != bits) return Verdict::kNoAddress;
  if (protected_.Overlaps(*network) || (Own != nullptr && Own->Overlaps(*network))) {
    return Verdict::kTrusted;
  }
  if (canonical != nullptr) *canonical = NetworkText(*network);
  return Verdict::kCounts;
}

Decision Analyzer::ProcessLine(std::string_view line, std::string_view path) {
  return ProcessLine(line, path, Match(line));
}

Decision Analyzer::ProcessLine(std::string_view line, std::string_view path, const LineMatch& m) {
  Decision d = Classify(line, m.ready ? m : Match(line));
  if (d.rule >= 0) {
    Counters.RuleMatches[static_cast<size_t>(d.rule)].fetch_add(1, std::memory_order_relaxed);
  }
  if (d.verdict == Verdict::kForgets) Forget(d.key(), d.rule);
  if (d.verdict != Verdict::kCounts) return d;
  // The address, or the network it is counted in.
  const std::string_view ip = d.key();

  // 7. Strike update. The write lock stays until the end, across a send on a full queue.
  base::WriteLock lock(mu);
  // Strikes of a failed ban go back first, so that this strike counts on top of them.
  if (has_returned_.load(std::memory_order_acquire)) ApplyReturnedStrikes();
  const base::TimePoint now = clock_.Now();
  IPRecord* record = Records.FindAndRenew(ip);
  if (record == nullptr) {
    record = &InsertRecord(ip, IPRecord{1, now, now});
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
  Counters.Strikes.fetch_add(1, std::memory_order_relaxed);

  // 8. Threshold (computed by Classify).
  const int64_t threshold = d.threshold;
  if (Debug) {
    logger::Log("[DEBUG] [{}] Strike recorded for {}. Count: {}/{}. Line: {}", Config.Name, ip,
                count, threshold, line);
  }

  // 9. Ban.
  if (count < threshold) {
    Counters.Tracked.store(Records.size(), std::memory_order_relaxed);
    if (ShareStrike) ShareStrike(ip, threshold, line, path);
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
  Counters.Tracked.store(Records.size(), std::memory_order_relaxed);
  // The fleet's count of a banned key starts afresh too, as the local record does.
  if (ShareReset) ShareReset(ip);
  BanEvents.Send(
      config::BanEvent{std::string(ip), Config.Name, std::string(line), std::string(path)});
  d.verdict = Verdict::kBan;
  return d;
  // 10. The write lock is released here.
}

void Analyzer::Forget(std::string_view key, int rule) {
  base::WriteLock lock(mu);
  // A failed ban's hand-back of the key, if any, is applied first so that it goes too.
  if (has_returned_.load(std::memory_order_acquire)) ApplyReturnedStrikes();
  const bool had = Records.Erase(key);
  Counters.Tracked.store(Records.size(), std::memory_order_relaxed);
  if (Debug) {
    logger::Log("[DEBUG] [{}] Rule #{} forgets: {} strikes of {}", Config.Name, rule + 1,
                had ? "removed the" : "there were no", key);
  }
  if (ShareReset) ShareReset(key);
}

bool Analyzer::ForgetStrikes(std::string_view key) {
  base::WriteLock lock(mu);
  if (has_returned_.load(std::memory_order_acquire)) ApplyReturnedStrikes();
  const bool had = Records.Erase(key);
  Counters.Tracked.store(Records.size(), std::memory_order_relaxed);
  if (ShareReset) ShareReset(key);
  return had;
}

bool Analyzer::BanFromSharedCount(const config::BanEvent& event, int64_t count, int64_t threshold) {
  // Banned meanwhile (by a local strike, or by the fleet's ban of another server).
  if (IsBanned && IsBanned(event.IP)) return false;
  base::WriteLock lock(mu);
  if (Debug) {
    logger::Log("[DEBUG] [{}] BAN TRIGGERED for {} (Hit max retries {}/{} across the fleet).",
                Config.Name, event.IP, count, threshold);
  } else {
    logger::Log("NOTICE  [{}] Ban {} ({} strikes across the fleet)", Config.Name, event.IP, count);
  }
  Records.Erase(event.IP);
  Counters.Tracked.store(Records.size(), std::memory_order_relaxed);
  BanEvents.Send(event);
  return true;
}

IPRecord& Analyzer::InsertRecord(std::string_view key, const IPRecord& record) {
  bool evicted = false;
  IPRecord& stored = Records.Insert(key, record, &evicted);
  if (evicted && !eviction_logged_) {
    eviction_logged_ = true;
    logger::Log(
        "⚠️ [{}] {} addresses have strikes, the most kept: the least recently struck are "
        "forgotten first",
        Config.Name, Records.capacity());
  }
  return stored;
}

void Analyzer::RestoreStrikes(const config::BanEvent& event) {
  // The line that completed the threshold matches the same rule again: Match is pure.
  const LineMatch m = Match(event.LogLine);
  const int64_t threshold =
      m.rule >= 0
          ? config::Threshold(Rules[static_cast<size_t>(m.rule)].MaxRetries, Config.MaxRetries)
          : Config.MaxRetries;
  // With a threshold of one the next strike bans on its own: nothing to keep.
  if (threshold <= 1) return;
  const base::TimePoint now = clock_.Now();
  base::MutexLock lock(returned_mu_);
  returned_.push_back(ReturnedStrikes{event.IP, threshold - 1, now});
  has_returned_.store(true, std::memory_order_release);
}

void Analyzer::ApplyReturnedStrikes() {
  std::vector<ReturnedStrikes> returned;
  {
    base::MutexLock lock(returned_mu_);
    returned.swap(returned_);
    has_returned_.store(false, std::memory_order_relaxed);
  }
  // Read after the hand-backs, so that none lies in its future. A restored record goes to
  // the recent end of Records with a LastSeen that may be a moment older than that of
  // records struck since its hand-back: the expiry pass may keep it a little longer, never
  // drops a recent one.
  const base::TimePoint now = clock_.Now();
  for (const ReturnedStrikes& r : returned) {
    // Handed back longer than FindTime ago (no strike came since): the window is closed.
    if (now - r.at > Config.FindTime) continue;
    IPRecord* record = Records.FindAndRenew(r.key);
    if (record == nullptr) {
      InsertRecord(r.key, IPRecord{r.count, r.at, r.at});
    } else if (r.at - record->LastSeen > Config.FindTime) {
      *record = IPRecord{r.count, r.at, r.at};
    } else {
      // Strikes counted while the ban was tried stay; at least threshold - 1 are kept.
      record->Count = std::max(record->Count, r.count);
      record->LastSeen = std::max(record->LastSeen, r.at);
    }
  }
}

std::vector<std::pair<std::string, IPRecord>> Analyzer::SnapshotStrikes() {
  std::vector<std::pair<std::string, IPRecord>> copy;
  base::ReadLock lock(mu);
  copy.reserve(Records.size());
  Records.ForEach(
      [&](std::string_view key, const IPRecord& record) { copy.emplace_back(key, record); });
  return copy;
}

size_t Analyzer::RestoreRecords(std::vector<std::pair<std::string, IPRecord>> records) {
  const base::TimePoint now = clock_.Now();
  // The records to keep, by index, in the order of their latest strike: sorting indexes
  // moves 16 bytes per record, sorting the records would move their keys.
  std::vector<std::pair<base::TimePoint, uint32_t>> order;
  order.reserve(records.size());
  for (size_t i = 0; i < records.size() && i < UINT32_MAX; ++i) {
    const IPRecord& r = records[i].second;
    if (r.Count <= 0 || r.LastSeen > now || now - r.LastSeen > Config.FindTime) continue;
    order.emplace_back(r.LastSeen, static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end());
  // Only the most recent fit under the cap; inserting the older ones first would only have
  // them pushed out again.
  base::WriteLock lock(mu);
  const size_t room = Records.capacity() > Records.size() ? Records.capacity() - Records.size() : 0;
  const size_t skip = order.size() > room ? order.size() - room : 0;
  const size_t before = Records.size();
  Records.Reserve(before + order.size() - skip);
  // Insert keeps a record already tracked as it is.
  for (size_t i = skip; i < order.size(); ++i) {
    auto& [key, record] = records[order[i].second];
    Records.Insert(key, record);
  }
  Counters.Tracked.store(Records.size(), std::memory_order_relaxed);
  return Records.size() - before;
}

base::Duration Analyzer::CleanupPeriod(base::Duration find_time) {
  return std::max(find_time / 2, kMinCleanupPeriod);
}

size_t Analyzer::ExpireOnce() {
  const base::TimePoint now = clock_.Now();
  // LastSeen < now - FindTime, written as an elapsed time so that no FindTime (however
  // large or negative) can overflow the subtraction. Records are in the order of their
  // latest strike, so the expired ones come first; one struck after `now` (while the lock
  // was given back) ends the pass, which removes only what was stale at its start.
  const auto expired = [&](const IPRecord& record) {
    return record.LastSeen <= now && now - record.LastSeen > Config.FindTime;
  };
  size_t total = 0;
  for (;;) {
    size_t removed = 0;
    {
      base::WriteLock lock(mu);
      removed = Records.EraseOldestWhile(expired, kExpirySlice);
      Counters.Tracked.store(Records.size(), std::memory_order_relaxed);
    }
    total += removed;
    if (removed < kExpirySlice) return total;
    // A line waiting for the lock takes it now (the write side is handed over to a waiting
    // writer); the next slice waits behind that line.
  }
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

std::optional<std::string> Analyzer::TrustedBy(std::string_view ip) const {
  const AddressReading reading = ReadAddress(ip);
  for (const std::string& entry : trusted_entries_) {
    auto n = ParseNetworkEntry(entry);
    if (!n.ok()) continue;
    for (const IPAddress& a : reading) {
      if (n->Contains(a)) return entry;
    }
  }
  return std::nullopt;
}

std::unique_ptr<Analyzer> NewAnalyzer(const config::Jail& jail,
                                      const std::vector<std::string>& whitelist,
                                      const base::Clock& clock) {
  return std::make_unique<Analyzer>(jail, whitelist, std::vector<std::string>{}, clock);
}

std::unique_ptr<Analyzer> NewAnalyzer(const config::Jail& jail,
                                      const std::vector<std::string>& whitelist,
                                      const std::vector<std::string>& trusted_networks,
                                      const base::Clock& clock) {
  return std::make_unique<Analyzer>(jail, whitelist, trusted_networks, clock);
}

}  // namespace tavrind::analyzer
