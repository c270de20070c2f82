// The ban manager of one jail: the set of addresses the jail has banned, the running of
// its ban and unban actions (through a CommandRunner), and the unban timers (on a clock
// it is given).
//
// Threads: BanIP and BanBatch run on the jail's ban consumer thread, UnbanIP on the
// manager's own timer thread (one per jail, however many bans are pending; or on the thread
// that calls RunDueUnbans), BanFromFleet on the fleet thread, IsBanned on the jail's line
// consumer thread. Two locks:
//   - `mu` serialises the jail's bans and unbans: each holds it while the runner carries
//     out its commands (the daemon's runner waits for each shell command to end).
//   - `banned_mu_` guards ActiveBans, the addresses banned or being banned; it is held only
//     for a lookup or a change, never while a command runs. IsBanned takes nothing else, so
//     matching and strike counting never wait for a command: a slow action delays only
//     its own jail's bans, and back-pressure on the lines comes from the bounded BanEvents.
// An address is in ActiveBans from the moment its ban begins until its unban commands
// have run, so its lines are dropped as already banned while its ban commands run. Lock
// order: `mu`, then `banned_mu_`. While `mu` is held, the manager also takes, briefly, the
// logger's lock (its own messages and those of the commands), the timer queue's lock, the
// state file's lock (KeepBansIn), the offence history's lock, and whatever its hooks take
// (OnBan: the fleet's queue; OnBanFailed: the analyzer's hand-back list, never the
// analyzer's `mu`; Changed: the metrics writer's wake-up). Managers of different jails share
// only an offence history (repeat_bans across_jails) and the runner.
//
// A ban whose ban commands all failed (in a jail that has any) is no ban: the address is
// taken out of ActiveBans again, no unban timer is armed, it is no offence for repeat_bans and it
// is not handed to OnBan; the manager logs that it failed and hands the event back through
// OnBanFailed, so the jail's analyzer keeps the address's strikes and its next strike tries again.
// A ban of which only some commands failed is a ban (it is partly enforced and must be lifted).
//
// Counters (for the metrics file) are relaxed atomics that bans and unbans update under
// `mu` and any thread may read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer_queue.h"
#include "config/config.h"
#include "executor/executor.h"
#include "jail/offence_history.h"
#include "state/state.h"

namespace tavrind::jail {

// Lets IsBanned look a string_view up without building a string.
struct AddressHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// What a manager has done since it was made. Each field is written under the manager's
// `mu` and read, without a lock, by the metrics writer: relaxed, as nothing is ordered by it.
struct alignas(64) ManagerCounters {
  std::atomic<uint64_t> Bans{0};             // bans carried out (no repeat, no failed ban)
  std::atomic<uint64_t> Unbans{0};           // bans lifted
  std::atomic<uint64_t> CommandFailures{0};  // ban and unban actions that failed
  std::atomic<uint64_t> ActiveBans{0};       // the size of ActiveBans
  // Offence history entries forgotten by hand (the control socket's unban with forget),
  // so that the state file's copy of the history is written again.
  std::atomic<uint64_t> Forgets{0};
};

// One ban in force as the manager keeps it for the control socket's status: a copy.
struct BanRecord {
  std::string key;  // the banned address or network, canonical text
  // Unset while the ban's commands still run (the rest is then unknown).
  bool done = false;
  int64_t start_ns = 0;  // wall clock, Unix nanoseconds
  int64_t end_ns = 0;    // when its unban is due (wall clock), counted from the commands' end
  // "" for this server's own ban, the server's name for a fleet ban, "manual" for one made
  // by hand, as the state file keeps it.
  std::string source;
  bool commands_ok = true;  // every ban command succeeded
};

// What a ban or unban by hand did.
enum class HandResult {
  kDone,           // banned, or unbanned
  kAlreadyBanned,  // ban: the address is banned already; nothing changed
  kNotBanned,      // unban: the address is not banned in this jail; nothing changed
  kFailed,         // ban: every ban command failed, so it is not banned
};

class Manager {
 public:
  // `jail`, `runner`, `clock` and `history` must outlive the manager (in the daemon all
  // live until the end). `timers` says whether the manager's own thread fires the unban
  // timers or RunDueUnbans does. `history` is where a jail with repeat_bans counts the
  // bans of each address (see OffenceHistories); null for a jail without it.
  Manager(const config::Jail& jail, executor::CommandRunner& runner, const base::Clock& clock,
          base::TimerQueue::Driver timers = base::TimerQueue::Driver::kOwnThread,
          OffenceHistory* history = nullptr);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Whether the address text (the canonical text the analyzer asks with, compared byte for
  // byte) is banned right now, or, in a jail with ipv4_prefix or ipv6_prefix, whether the
  // network of that length holding it is.
  bool IsBanned(std::string_view ip) EXCLUDES(banned_mu_);

  // Logs the ban, runs the ban actions unless the address is already banned, records the
  // address and arms its unban timer, which counts from the end of the ban commands. With
  // repeat_bans the ban lasts the grown ban time of the address's n-th counted ban, and
  // the log names that duration. When every ban command failed, it logs so, records
  // nothing and calls OnBanFailed instead.
  void BanIP(const config::BanEvent& event) EXCLUDES(mu, banned_mu_);

  // BanIP for several events at once, in order, with the same messages and bookkeeping per
  // event; the runner gets them as one batch (one nftables transaction per nft_set action,
  // then the shell actions per event). One event is BanIP. The bans of the batch that last
  // equally long share one unban timer and are lifted as one batch too.
  void BanBatch(std::span<const config::BanEvent> events) EXCLUDES(mu, banned_mu_);

  // A ban another server of the fleet made, already screened by the caller: unless the
  // address is banned here already (then nothing changes and it returns false), logs it
  // with the server's name, runs the ban actions with `event` (whose LogPath names the
  // server) and arms the unban timer for `remaining`, the rest of the remote ban, cut to
  // the longest ban this jail could give itself (ban_time, or repeat_bans.max_ban_time):
  // the duration is the sender's word, not this server's policy. It never
  // counts as an offence for repeat_bans and is never handed to OnBan. When every ban
  // command failed, it logs so and records nothing (there are no strikes to hand back), and
  // returns false. Called on the fleet thread.
  bool BanFromFleet(const config::BanEvent& event, base::Duration remaining, std::string_view host)
      EXCLUDES(mu);

  // Runs the unban actions and forgets the address; does nothing for an address that is
  // not banned. Called by the unban timer with the event of the ban.
  void UnbanIP(const config::BanEvent& event) EXCLUDES(mu);

  // A ban made by hand (the control socket), already screened by the caller: unless the
  // address is banned already, logs it as manual, runs the ban actions and arms the unban
  // timer for `ban_time`. Stored with source "manual"; never an offence for repeat_bans,
  // never handed to OnBan. When every ban command failed it logs so and records nothing.
  // `failed` (if given) receives how many actions failed.
  HandResult BanByHand(const config::BanEvent& event, base::Duration ban_time,
                       size_t* failed = nullptr) EXCLUDES(mu, banned_mu_);

  // An unban by hand: runs the unban actions of the ban of `key` (canonical text), removes
  // it from ActiveBans and the store; its unban timer then finds nothing to do. kNotBanned
  // when `key` is not banned here. `failed` (if given) receives how many actions failed.
  HandResult UnbanByHand(const std::string& key, size_t* failed = nullptr) EXCLUDES(mu, banned_mu_);

  // A copy of every ban in force (and being made), in no particular order. Takes only the
  // read side of `banned_mu_`, never `mu`: it does not wait for a command.
  std::vector<BanRecord> Bans() const EXCLUDES(banned_mu_);

  // Keeps every ban of this manager in `store` from now on: a ban is stored as pending
  // before its ban commands run and as done after them, and removed once its unban
  // commands ran. Set before the first ban; null (the default) keeps bans in memory only.
  void KeepBansIn(state::Store* store) { store_ = store; }

  // Takes back a ban an earlier run stored, still in force for `remaining`: records it and
  // arms its unban timer, and runs no command, unless `reapply` (the machine has rebooted
  // or the jail's actions changed since): then the ban commands run again first, and a ban
  // they all fail is logged and dropped. Logs nothing else. Returns whether it is in force.
  // For the restore at start, before the jail's threads start.
  bool RestoreBan(const state::StoredBan& stored, base::Duration remaining, bool reapply)
      EXCLUDES(mu);

  // Lifts a ban an earlier run stored that ended while the daemon was down, or whose
  // commands may not all have run: logs the unban, runs the unban actions and removes it
  // from the store. For the restore at start.
  void LiftStoredBan(const state::StoredBan& stored) EXCLUDES(mu);

  // A digest of the jail's actions, stored with each ban: a later run whose actions differ
  // knows that its commands did not make the ban.
  const std::string& ActionsDigest() const { return actions_digest_; }

  // Fires, on the calling thread, every unban timer due by the clock's time. Returns how
  // many fired.
  size_t RunDueUnbans();

  // How long a ban of `ip` starting at `now` would last: the jail's ban_time, or with
  // repeat_bans the grown ban time of the address's next counted ban.
  base::Duration BanTimeFor(std::string_view ip, base::TimePoint now) const;

  // The longest ban BanTimeFor can give: ban_time, or repeat_bans.max_ban_time.
  base::Duration LongestBan() const;

  // Told of every ban of this jail's own, after its commands have run, with how long it
  // lasts; called with `mu` held, so it must not block (the fleet queues the ban). Set
  // before the first ban, only in a jail with fleet: true.
  std::function<void(const config::BanEvent&, base::Duration)> OnBan;

  // Told of every ban of this jail's own (BanIP) that did not happen because every ban
  // command failed, right after the failure is logged. Called with `mu` held, so that a
  // line of the address that waits in IsBanned is counted only after the hand-back: it must
  // not block, and must not take the analyzer's `mu` (the line consumer may hold that while
  // it waits for room in BanEvents, which only this manager's ban consumer makes). Set
  // before the first ban (the pipeline hands the event to Analyzer::RestoreStrikes); empty
  // otherwise.
  std::function<void(const config::BanEvent&)> OnBanFailed;

  const config::Jail& Config;  // read only
  ManagerCounters Counters;
  // Called after each ban, failed ban and unban, with `mu` held; it must not wait for
  // anything. Set before the first ban (the metrics writer's wake-up), empty otherwise.
  std::function<void()> Changed;
  base::Mutex mu;
  // The banned addresses, and those whose ban commands run now; each banned one has one
  // pending unban timer.
  std::unordered_set<std::string, AddressHash, std::equal_to<>> ActiveBans GUARDED_BY(banned_mu_);

 private:
  // The stored form of a ban of `event` from `start` for `ban_time`.
  state::StoredBan Stored(const config::BanEvent& event, base::TimePoint start,
                          base::Duration ban_time, uint32_t offence, std::string_view source) const;
  // With repeat_bans, which counted ban of the address a ban starting at `now` would be;
  // 0 without.
  uint32_t NextOffence(std::string_view ip, base::TimePoint now) const;
  // The ban time of that ban.
  base::Duration BanTimeOf(uint32_t offence) const;
  // Removes the ban of `key` from the store, if bans are kept in one.
  void Unstore(const std::string& key) const;
  // Marks `stored` done: its commands ran (`failed` of them failed) and it lasts
  // `ban_time` from now.
  void MarkDone(state::StoredBan& stored, base::Duration ban_time, size_t failed) const;
  void LogBanning(const config::BanEvent& event, base::Duration ban_time) const;
  // Puts `key` in ActiveBans as being banned; false (logged) when it is there already.
  bool MarkBanning(const std::string& key) EXCLUDES(banned_mu_);
  void Unmark(const std::string& key) EXCLUDES(banned_mu_);
  bool IsBannedExactly(const std::string& key) EXCLUDES(banned_mu_);
  // What follows a ban's commands: on success the offence, the unban timer, `stored` marked
  // done, the counters and OnBan, and true; when every command failed, the address out of
  // ActiveBans and the store, the message, OnBanFailed, and false.
  // `arm_unban` false leaves the unban timer to the caller (BanBatch arms one per group).
  bool FinishBan(const config::BanEvent& event, base::TimePoint now, base::Duration ban_time,
                 state::StoredBan& stored, size_t failed, bool arm_unban = true) REQUIRES(mu)
      EXCLUDES(banned_mu_);
  // UnbanIP for the bans of one batch that are due together: one RunBatch (one nftables
  // transaction per nft_set action), each unban's message and records in order, as UnbanIP
  // writes them. One event is UnbanIP.
  void UnbanBatch(const std::vector<config::BanEvent>& events) EXCLUDES(mu, banned_mu_);
  // Counts a ban or unban just done (`done`; null for a ban that failed) and its failed
  // actions, then calls Changed.
  void Count(size_t failed, std::atomic<uint64_t>* done) REQUIRES(mu) EXCLUDES(banned_mu_);
  // Whether `failed` failures of a ban mean that none of its commands worked. A jail whose
  // actions have no ban command runs nothing, so it cannot fail.
  bool AllBanCommandsFailed(size_t failed) const {
    return ban_commands_ > 0 && failed >= ban_commands_;
  }

  // What the manager keeps of a ban in force beside ActiveBans (see Bans()).
  struct BanInfo {
    config::BanEvent event;
    BanRecord record;
    // When its own unban timer is due, on the manager's clock: an earlier timer, of a ban
    // of the same key lifted by hand before, finds the key banned again and does nothing.
    base::TimePoint due;
  };
  // Notes a ban that is in force from now for `ban_time` (before its timer is armed).
  void NoteBan(const config::BanEvent& event, const state::StoredBan& stored,
               base::Duration ban_time, size_t failed) EXCLUDES(banned_mu_);
  // Whether an unban of `key` firing now is the timer of an earlier ban of the key, lifted
  // by hand: the key is not banned now, or banned again and not yet due. Counts that timer
  // off. Without an unban by hand of the key, false at once.
  bool StaleTimer(const std::string& key) EXCLUDES(banned_mu_);

  // The jail's actions that have a ban command: what ExecuteBan runs for a ban.
  const size_t ban_commands_;
  const std::string actions_digest_;
  state::Store* store_ = nullptr;  // set before the first ban, then only read
  // Guards ActiveBans; see the top of this file.
  mutable base::SharedMutex banned_mu_;
  std::unordered_map<std::string, BanInfo, AddressHash, std::equal_to<>> ban_info_
      GUARDED_BY(banned_mu_);
  // Per key, the timers of its bans lifted by hand that have not fired yet.
  std::unordered_map<std::string, uint32_t, AddressHash, std::equal_to<>> hand_lifted_
      GUARDED_BY(banned_mu_);

  executor::CommandRunner& runner_;
  const base::Clock& clock_;
  OffenceHistory* const history_;
  // Last member: its thread is stopped first when the manager goes, before the fields a
  // running UnbanIP uses.
  base::TimerQueue timers_;
};

// A digest of the jail's actions (their names, commands and nftables targets): what a
// stored ban remembers of the actions that made it.
std::string ActionsDigestOf(const config::Jail& jail);

// A manager for one enabled jail, with no active bans. Logs nothing.
std::unique_ptr<Manager> NewManager(
    const config::Jail& jail, executor::CommandRunner& runner, const base::Clock& clock,
    base::TimerQueue::Driver timers = base::TimerQueue::Driver::kOwnThread,
    OffenceHistory* history = nullptr);

}  // namespace tavrind::jail
