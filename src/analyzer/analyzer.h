// The line analyzer of one jail: it matches each line against the jail's rules, reads the
// captured text as an address, screens it (already banned, local or private, whitelisted),
// counts strikes per address and raises a BanEvent at the threshold. It also owns the
// strike expiry thread that drops records whose latest strike lies more than FindTime in
// the past.
//
// Addresses: before any screen the capture is read with ReadAddress (address.h) as every
// address a common parser makes of it. A capture that reads as no address (a host name,
// say) is dropped: the firewall would resolve a name, so no name ever reaches an action.
// Every screen judges every reading, and a capture is dropped if any reading is screened;
// one whose readings disagree ("198.51.100.012", octal .10 or decimal .12) is dropped even
// when none is, since nobody can tell which host it names. Everything after the reading
// (the already-banned hook, the whitelist, the strike record, the messages, the BanEvent)
// uses the canonical text of the one reading: "127.0.0.1" for "127.0.0.01",
// "2001:db8::10" for "2001:DB8::10", "198.51.100.7" for "::ffff:198.51.100.7". The
// whitelist holds the canonical text of every reading of each entry, so it compares
// addresses, however either side was spelled. A canonical capture, the usual case, costs
// one strict parse, as the local screen always did.
//
// Networks: a jail may trust networks (general's trusted_networks and its own; an address
// inside one is dropped right after the whitelist) and may count strikes per IPv4 or IPv6
// network of a given prefix length (ipv4_prefix, ipv6_prefix). Then the strike record, the
// threshold, the messages and the ban are the network's, keyed by its canonical CIDR text,
// except where that network holds a whitelisted, trusted, local or private address: it is
// never banned whole, and the strike counts for the address alone. Both tables are built at
// construction and only read afterwards, without a lock.
//
// Strike records are capped at kMaxStrikeRecords per jail; at the cap the address struck
// least recently is forgotten first. An expiry pass walks the records from the least
// recently struck and stops at the first recent one, and gives the lock back between
// slices of removals, so a line never waits long behind it.
//
// ProcessLine reports what it decided for each line (a Decision), and Classify makes the
// same decision without counting, so tools can explain a line through the very code path
// the daemon runs.
//
// Threads: the jail's line consumer calls ProcessLine, one line at a time; the jail's
// reading thread matches lines ahead of it with a LineMatcher of its own (NewMatcher;
// Match, lock-free and pure, would do too, but shares the consumer's expressions); the
// strike expiry thread runs ExpireOnce; the ban consumer receives from BanEvents and never
// takes `mu`; the fleet thread calls ScreenBan, which reads only what the constructor built.
// `mu` guards Records. The whitelist is filled by the constructor and only read
// afterwards, so any thread reads it without a lock. Counters are relaxed atomics that any
// thread may read without a lock. ProcessLine keeps the write side
// while it waits for room on a full BanEvents, so an expiry pass then waits too. The
// IsBanned hook is always called with `mu` released.
//
// A ban that fails (every ban command failed) comes back from the ban manager through
// RestoreStrikes, on the ban consumer thread and with the manager's `mu` held. It must not
// take `mu`: the line consumer may hold it while it waits for room in BanEvents, which only
// the ban consumer makes, so the two would wait for each other. It only adds the event to
// a short list under `returned_mu_`; the line consumer applies the list under `mu` at its
// next strike. Lock order: `mu` (or the manager's `mu`) before `returned_mu_`, which is
// never held while any other lock is taken.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "analyzer/address.h"
#include "analyzer/line_match.h"
#include "analyzer/networks.h"
#include "analyzer/own_addresses.h"
#include "analyzer/text_map.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "config/rule.h"

namespace tavrind::analyzer {

struct CompiledRule {
  config::CompiledRegexp Re;
  int64_t MaxRetries = 0;  // 0: the jail's MaxRetries applies
};

// Works out LineMatch for one jail's lines with a compiled copy of the jail's rules of its
// own. RE2 guards each expression's lazily built automaton with a reader-writer lock that
// every search takes; two threads that search with the same expressions pass that lock's
// cache line back and forth on every line, which costs more than the search of a short
// line. So a thread that matches lines beside the line consumer (the reading thread) uses
// a LineMatcher, and the consumer uses the analyzer's own Rules. Match is const, takes no
// lock and may be called from any thread, but a LineMatcher is meant for one.
class LineMatcher {
 public:
  explicit LineMatcher(const config::Jail& jail);  // a validated jail that outlives it
  LineMatch Match(std::string_view line) const;

 private:
  const config::Jail& jail_;
  const std::vector<CompiledRule> rules_;
};

// Strikes of one address in its current window. Kept small: a jail under attack may
// track a million addresses.
struct IPRecord {
  int64_t Count = 0;          // at least 1 in every stored record
  base::TimePoint FirstSeen;  // first strike of the current window (monotonic)
  base::TimePoint LastSeen;   // latest strike (monotonic)
};

// What the analyzer made of one line, in the order of its screens.
enum class Verdict : uint8_t {
  kIgnored,       // an ignore string occurs in the line
  kNoMatch,       // no rule matches
  kNoAddress,     // a rule matches but its ip group captured nothing
  kNotAnAddress,  // the capture reads as no address (a host name, say)
  kBanned,        // the IsBanned hook reports the address banned
  kLocal,         // a reading is a loopback, private, link-local or unique-local address
  kWhitelisted,   // a reading is whitelisted
  kTrusted,       // a reading lies in a trusted network
  kAmbiguous,     // the capture reads as two addresses, neither of them screened
  kCounts,        // Classify only: the line would add a strike
  kStrike,        // ProcessLine: a strike was added, below the threshold
  kBan,           // ProcessLine: the strike reached the threshold and a BanEvent was sent
  // A rule with forgets: true matched and the address passed every screen: Classify says
  // so; ProcessLine has removed the strikes its key had (never a strike, never a ban).
  kForgets,
};

struct Decision {
  Verdict verdict = Verdict::kNoMatch;
  int ignore = -1;         // index of the ignore string (kIgnored)
  int rule = -1;           // index of the matching rule (kNoAddress and every later verdict)
  std::string_view ip;     // the captured text, a view into the line (kNotAnAddress and later)
  AddressReading reading;  // what the captured text reads as (kNotAnAddress and later)
  int64_t count = 0;       // strikes of the address after this line (kStrike, kBan)
  int64_t threshold = 0;   // the rule's threshold (kCounts, kStrike, kBan)
  // The jail counts this family by prefix but the network holds a whitelisted, trusted,
  // local or private address, so the strike counts for the address alone (kCounts,
  // kStrike, kBan).
  bool network_held_back = false;

  // The network the strike counts for, in canonical CIDR text (kCounts, kStrike, kBan);
  // empty when it counts for the captured address itself.
  std::string_view network() const { return {network_text_.data(), network_size_}; }
  // The canonical text of the one address the capture reads as: the capture itself when it
  // is canonical (a view into the line), else a copy of the decision's own. Empty when the
  // capture reads as no address or as two.
  std::string_view address() const {
    if (address_size_ > 0) return {address_text_.data(), address_size_};
    return reading.address() && reading.canonical ? ip : std::string_view();
  }
  // What the strike record, the messages and the ban are keyed by.
  std::string_view key() const { return network_size_ > 0 ? network() : address(); }
  void SetNetwork(const Network& n) {
    network_size_ = static_cast<uint8_t>(FormatNetwork(n, network_text_.data()).size());
  }
  // Reads the capture; a capture that is not canonical gets its canonical text.
  void SetCapture(std::string_view capture) {
    ip = capture;
    reading = ReadAddress(capture);
    if (reading.address() && !reading.canonical) {
      address_size_ =
          static_cast<uint8_t>(FormatAddress(reading.readings[0], address_text_.data()).size());
    }
  }

 private:
  std::array<char, kNetworkTextSize> network_text_{};
  uint8_t network_size_ = 0;
  uint8_t address_size_ = 0;
  std::array<char, kAddressTextSize> address_text_{};
};

// The number of ban events that may wait for the ban consumer before ProcessLine blocks.
inline constexpr size_t kBanEventsCapacity = 10;
// The same for a jail with an nft_set action, whose ban consumer takes every queued event
// as one batch (one nftables transaction): a deeper queue makes fewer, larger batches
// under a flood, where 10 cut 10,000 bans into about a thousand.
inline constexpr size_t kNativeBanEventsCapacity = 1024;

inline size_t BanEventsCapacity(const config::Jail& jail) {
  return std::any_of(jail.Actions.begin(), jail.Actions.end(),
                     [](const config::Action& a) { return a.NftSet.has_value(); })
             ? kNativeBanEventsCapacity
             : kBanEventsCapacity;
}

// The most strike records one jail keeps (about 110 MB of them).
inline constexpr size_t kMaxStrikeRecords = 1'000'000;

// The most records an expiry pass removes before it gives the lock back for a moment.
inline constexpr size_t kExpirySlice = 4'096;

// What one jail's analysis has seen since its analyzer was made, for the metrics file.
// Lines are added by the line consumer, one batch at a time; ProcessLine counts rule
// matches and strikes and sets Tracked. All relaxed: nothing is ordered by them, and a
// reader only needs each value whole. Kept on cache lines of their own, apart from the
// fields the line path reads.
struct alignas(64) AnalyzerCounters {
  explicit AnalyzerCounters(size_t rules)
      : RuleMatches(std::make_unique<std::atomic<uint64_t>[]>(rules)), RuleCount(rules) {}
  std::atomic<uint64_t> Lines{0};    // lines handed to the analyzer
  std::atomic<uint64_t> Strikes{0};  // strikes recorded (the one that reaches a ban included)
  std::atomic<uint64_t> Tracked{0};  // strike records held now
  // Lines that each rule matched (it was the first to match), in rule order.
  const std::unique_ptr<std::atomic<uint64_t>[]> RuleMatches;
  const size_t RuleCount;
};

class Analyzer {
 public:
  // `jail` must be validated and outlive the analyzer; so must `clock`.
  // `trusted_networks` is general's list (validated); the jail's own is added to it.
  Analyzer(const config::Jail& jail, const std::vector<std::string>& whitelist,
           const std::vector<std::string>& trusted_networks, const base::Clock& clock);
  // Stops the strike expiry thread if one runs. The daemon never destroys an analyzer.
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Handles one log line from `path` and returns what it decided (views into `line`). May
  // block: on the IsBanned hook, and with `mu` held while BanEvents is full.
  Decision ProcessLine(std::string_view line, std::string_view path) EXCLUDES(mu);
  // The same with the line's match already worked out (Match), on this thread or another;
  // a match that is not ready is worked out here.
  Decision ProcessLine(std::string_view line, std::string_view path, const LineMatch& match)
      EXCLUDES(mu);

  // What the ignore strings and rules find in the line: the part of the decision that
  // depends on the line alone. Takes no lock and changes nothing: any thread may call it.
  LineMatch Match(std::string_view line) const;
  // A matcher with its own copy of the rules, for a thread other than the consumer.
  std::unique_ptr<LineMatcher> NewMatcher() const;

  // Hands back the strikes of a ban that did not happen (every ban command failed), so
  // that the next strike of its address (or network: the event's IP is the key the strikes
  // counted for) within FindTime reaches the threshold again. The address gets threshold - 1
  // strikes stamped with the time of this call, the threshold being that of the rule that
  // matches the event's line (the line that completed the threshold); strikes it gathered
  // meanwhile are kept if there are more. Stamping the hand-back rather than the original
  // strikes keeps the event as it is, and a ban attempt that failed is itself a sign of a
  // live attacker. Takes effect at the next strike the jail counts (of any address), before
  // that strike is counted; takes only `returned_mu_`, so any thread may call it with any
  // other lock held.
  void RestoreStrikes(const config::BanEvent& event) EXCLUDES(returned_mu_);

  // The screens of ProcessLine without the strike: ignore strings, rules, the IsBanned
  // hook, the local screen, the whitelist and the trusted networks, with the same debug
  // messages. Gives kCounts where ProcessLine would count the line; changes no record.
  Decision Classify(std::string_view line) EXCLUDES(mu);
  Decision Classify(std::string_view line, const LineMatch& match) EXCLUDES(mu);

  // The address screens of a strike for a ban that comes from elsewhere (another server of
  // the fleet): the key is read as a capture is (without white space around it), then
  // local or private, the whitelist, the trusted networks, in that order, for every
  // reading; kAmbiguous for a key of two readings that passes them. kCounts when none
  // holds the key back, and then `canonical` (if given) receives the text to ban: the
  // canonical text of the address. A network key ("address/bits", strict address) passes
  // only in a jail that counts its family by that prefix and only when it holds no
  // whitelisted, trusted, local or private address (then kTrusted); its canonical CIDR
  // text is what to ban. kNoAddress for any other text. Lock-free: it reads only the
  // tables built at construction.
  Verdict ScreenBan(std::string_view key, std::string* canonical = nullptr) const;

  // A copy of every strike record, in no particular order. Takes the read side of `mu`
  // (a line waits while it copies); for the state file's snapshots.
  std::vector<std::pair<std::string, IPRecord>> SnapshotStrikes() EXCLUDES(mu);

  // Puts strike records kept across a restart back into Records: those whose latest
  // strike lies within FindTime of now, in the order of their latest strike, up to the
  // cap (the most recent kept). A record of a key already tracked is left out. Returns
  // how many were put back. For the restore at start.
  size_t RestoreRecords(std::vector<std::pair<std::string, IPRecord>> records) EXCLUDES(mu);

  // The first trusted network entry, general's before the jail's, that holds an address
  // the text reads as: the reason for a kTrusted verdict, for tools. A linear walk; never
  // on the hot path.
  std::optional<std::string> TrustedBy(std::string_view ip) const;

  // Starts the strike expiry thread: a pass every max(FindTime/2, 30s) on the analyzer's
  // clock, the first one period from now. Ticks missed while a pass waits or runs collapse
  // into one pass. Calling it again while the thread runs does nothing.
  void StartCleanup() EXCLUDES(cleanup_mu_);

  // One expiry pass: removes every record whose LastSeen is strictly earlier than
  // now - FindTime (now read from the analyzer's clock once, at the start), in slices of at
  // most kExpirySlice records each under the lock. Returns the number removed.
  size_t ExpireOnce() EXCLUDES(mu);

  // Ends the strike expiry thread and waits for it (tests; the daemon never stops it).
  void StopCleanup() EXCLUDES(cleanup_mu_);

  // A ban that the fleet's shared count decided (fleet_strikes): this server's strike of
  // `event.IP` (the key the strikes counted for) brought the fleet's count to `count`, at
  // least the rule's `threshold`. Unless the IsBanned hook says it is banned already, the
  // key's local record goes and the event takes the jail's usual road (BanEvents, the ban
  // consumer, BanIP, published as any ban), as a local ban would. Called on the fleet
  // thread; waits for `mu` and, like ProcessLine, for room in BanEvents. Returns whether
  // the event was sent.
  bool BanFromSharedCount(const config::BanEvent& event, int64_t count, int64_t threshold)
      EXCLUDES(mu);

  // Removes the strike record of `key` (an unban by hand), and tells ShareReset. Returns
  // whether there was one. Takes `mu` (write side), like a strike.
  bool ForgetStrikes(std::string_view key) EXCLUDES(mu);

  // The expiry period for a find time: half of it (truncated), at least 30 seconds.
  static base::Duration CleanupPeriod(base::Duration find_time);

  const config::Jail& Config;
  const std::vector<CompiledRule> Rules;
  // Canonical address text -> true for every reading of each whitelist entry (an entry
  // that reads as no address protects nothing and is left out); filled by the
  // constructor, never changed afterwards, read by any thread without a lock.
  TextMap<bool> Whitelist;
  base::SharedMutex mu;
  // Answers whether the address (its canonical text) is already banned in this jail.
  // Replaced before the first line; called from the line consumer thread (and, with
  // fleet_strikes, from the fleet thread), always without `mu`.
  std::function<bool(std::string_view)> IsBanned;
  // fleet_strikes only (set by the fleet before the first line; empty otherwise).
  // ShareStrike is told of every strike that stays below the local threshold: the key it
  // counted for, the rule's threshold, the line and its path. ShareReset is told of a key
  // whose strikes went here: a forgets line, or a local ban. Both run with `mu` held on the
  // line consumer and must not block (the fleet only gathers them). ShareFlush hands what
  // they gathered over; EndBatch calls it.
  std::function<void(std::string_view key, int64_t threshold, std::string_view line,
                     std::string_view path)>
      ShareStrike;
  std::function<void(std::string_view key)> ShareReset;
  std::function<void()> ShareFlush;
  // The line consumer calls it after each batch of lines (and a caller of ProcessLine
  // whenever the strikes it made so far are to be shared now): the strikes shared since go
  // to the fleet together, one hand-off per batch instead of one per strike. Without `mu`.
  void EndBatch() {
    if (ShareFlush) ShareFlush();
  }
  // The machine's own addresses: never counted, and a network that holds one is never
  // counted whole. Set before the first line (the daemon's one set, shared by every jail);
  // null where nothing watches them (tests, tavrind-check).
  const OwnAddresses* Own = nullptr;
  base::Channel<config::BanEvent> BanEvents{BanEventsCapacity(Config)};
  // In the order of their latest strike (FindAndRenew at every strike), at most
  // kMaxStrikeRecords (tests may set a lower cap before the first line).
  TextMap<IPRecord> Records GUARDED_BY(mu);
  bool Debug = false;  // set before the first line, read only afterwards
  AnalyzerCounters Counters{Rules.size()};

 private:
  // Strikes handed back by RestoreStrikes and not yet applied.
  struct ReturnedStrikes {
    std::string key;
    int64_t count;
    base::TimePoint at;  // when they were handed back (the analyzer's clock)
  };

  // The screens after the already-banned hook, each for every reading: local or private,
  // whitelist, trusted networks. `text` is the canonical text of a capture of one reading.
  Verdict ScreenReadings(const AddressReading& reading, std::string_view text) const;
  // Adds a strike record for `key` (absent), logging once when the cap pushes one out.
  IPRecord& InsertRecord(std::string_view key, const IPRecord& record) REQUIRES(mu);
  // A forgets line: removes the strikes of `key` (the address, or the network it counts in).
  void Forget(std::string_view key, int rule) EXCLUDES(mu);
  // Moves the strikes handed back so far into Records.
  void ApplyReturnedStrikes() REQUIRES(mu) EXCLUDES(returned_mu_);
  void CleanupLoop(const std::stop_token& stop, base::Duration period) EXCLUDES(cleanup_mu_);

  // Trusted networks, general's and the jail's. Never changed after construction.
  const std::vector<std::string> trusted_entries_;
  const NetworkSet trusted_;
  // Whitelisted addresses, trusted, local and private networks: a network that overlaps
  // them is not counted as a whole. Built only when the jail counts by prefix.
  const NetworkSet protected_;

  const base::Clock& clock_;
  bool eviction_logged_ GUARDED_BY(mu) = false;
  // Failed bans hand their strikes back here; at most one entry per ban event, and each
  // counted strike empties the list, so it stays short.
  base::Mutex returned_mu_;
  std::vector<ReturnedStrikes> returned_ GUARDED_BY(returned_mu_);
  // Whether returned_ may hold entries: lets a strike skip returned_mu_ in the usual case.
  std::atomic<bool> has_returned_{false};
  base::Mutex cleanup_mu_;
  base::CondVar cleanup_cv_;  // signalled when a stop of the expiry thread is requested
  std::jthread cleanup_thread_ GUARDED_BY(cleanup_mu_);  // stopped and joined by StopCleanup
};

// Compiles the jail's rules in order and builds the whitelist. Always succeeds for a
// validated jail. `jail` and `clock` must outlive the analyzer.
std::unique_ptr<Analyzer> NewAnalyzer(const config::Jail& jail,
                                      const std::vector<std::string>& whitelist,
                                      const base::Clock& clock = base::SteadyClock::Instance());
// The same with general's trusted networks (validated), which the jail's own join.
std::unique_ptr<Analyzer> NewAnalyzer(const config::Jail& jail,
                                      const std::vector<std::string>& whitelist,
                                      const std::vector<std::string>& trusted_networks,
                                      const base::Clock& clock = base::SteadyClock::Instance());

}  // namespace tavrind::analyzer
