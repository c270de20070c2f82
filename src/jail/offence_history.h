// Growing bans for repeat offenders: the policy (ban time x factor^(n-1), capped) and the
// OffenceHistory that remembers, per address, when its last ban started and how many bans
// in a row count.
//
// An offence counts towards the next one when the next ban starts within `forget_after` of
// the previous ban's start (inclusive). The history lives in memory only and is bounded:
// entries older than the history's keep time are dropped as new bans arrive, and at its
// capacity the address whose last ban is oldest is forgotten first. About 80 bytes per
// remembered address (IPv4 or IPv6 alike): keys live inline in a flat array indexed by an
// open-addressing table with a seeded hash. A key longer than kMaxKeyBytes (not an address,
// only a very long host name can be) is not remembered: each of its bans counts as a first.
//
// Threads: OffenceHistory is thread-safe; `mu_` guards everything. One history per jail, or one
// shared by every jail that counts bans across jails (their ban consumer threads call it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text_hash.h"
#include "base/thread_annotations.h"
#include "config/config.h"

namespace tavrind::jail {

// The ban time of the n-th counted ban (n >= 1): ban_time x factor^(n-1), never more than
// max_ban_time (nor less than ban_time). Exact for the first ban; rounded to nanoseconds.
base::Duration GrownBanTime(base::Duration ban_time, double factor, base::Duration max_ban_time,
                            uint32_t n);

class OffenceHistory {
 public:
  static constexpr size_t kDefaultCapacity = 1'000'000;
  static constexpr size_t kMaxKeyBytes = 50;

  // `keep_for`: how long after its last ban an address is still remembered (the longest
  // forget_after of the jails that share the history).
  explicit OffenceHistory(base::Duration keep_for, size_t capacity = kDefaultCapacity);
  OffenceHistory(const OffenceHistory&) = delete;
  OffenceHistory& operator=(const OffenceHistory&) = delete;

  // How many bans would count if `address` were banned at `now`, that ban included.
  uint32_t Peek(std::string_view address, base::TimePoint now, base::Duration forget_after)
      EXCLUDES(mu_);

  // Records a ban of `address` starting at `now`; returns how many bans count, this one
  // included.
  uint32_t Record(std::string_view address, base::TimePoint now, base::Duration forget_after)
      EXCLUDES(mu_);

  // One remembered address, as the state file keeps it.
  struct Offence {
    std::string key;
    base::TimePoint last_start;  // start of its last counted ban
    uint32_t count;              // bans that count, the last one included
  };

  // Every remembered address, the one whose last ban is oldest first.
  std::vector<Offence> Export() const EXCLUDES(mu_);

  // Remembers `offence` as it was stored: its key goes in as the newest entry (or replaces
  // an entry of the key with an older last ban), so offences must come in the order of
  // their last ban. Entries older than the keep time are dropped as by Record. For the
  // restore at start, before the first ban.
  void Import(const Offence& offence) EXCLUDES(mu_);

  // Forgets `address` (an unban by hand that wipes its slate): its next ban counts as a
  // first. Returns whether it was remembered.
  bool Forget(std::string_view address) EXCLUDES(mu_);

  size_t size() const EXCLUDES(mu_);
  // How long after its last ban an address is remembered.
  base::Duration KeepFor() const { return keep_for_; }
  // Bytes held by the tables (for the memory benchmark).
  size_t MemoryBytes() const EXCLUDES(mu_);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    int64_t start_ns;  // start of the last ban, on the monotonic clock
    uint32_t count;    // bans that count, the last one included; 0 marks a free entry
    uint32_t older;    // neighbours in the order of last ban start (kNone at the ends)
    uint32_t newer;
    uint8_t length;
    char key[kMaxKeyBytes + 1];
  };

  std::string_view KeyOf(const Entry& e) const { return {e.key, e.length}; }
  // The slot of `address` in index_, or of the empty slot where it would go.
  size_t FindSlot(std::string_view address, uint64_t hash) const REQUIRES(mu_);
  // Adds `address` (absent) as the newest entry, forgetting the oldest at the capacity.
  void InsertNewest(std::string_view address, uint64_t hash, int64_t start_ns, uint32_t count)
      REQUIRES(mu_);
  void Forget(uint32_t entry) REQUIRES(mu_);
  void DropOlderThan(int64_t cutoff_ns) REQUIRES(mu_);
  void Unlink(uint32_t entry) REQUIRES(mu_);
  void LinkNewest(uint32_t entry) REQUIRES(mu_);
  uint32_t AllocateEntry() REQUIRES(mu_);
  void GrowIndex() REQUIRES(mu_);

  const base::Duration keep_for_;
  const size_t capacity_;
  const base::TextHash hash_;

  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::vector<uint32_t> free_ GUARDED_BY(mu_);   // indexes of free entries
  std::vector<uint32_t> index_ GUARDED_BY(mu_);  // entry index, or kNone; size a power of 2
  size_t size_ GUARDED_BY(mu_) = 0;
  uint32_t oldest_ GUARDED_BY(mu_) = kNone;
  uint32_t newest_ GUARDED_BY(mu_) = kNone;
};

// The histories of a configuration's jails: one shared by every jail whose repeat_bans
// counts across jails (kept as long as the longest forget_after among them), one of its own
// for each other jail with repeat_bans. Built at start-up; For is safe from any thread.
class OffenceHistories {
 public:
  explicit OffenceHistories(const std::vector<const config::Jail*>& jails);

  // The history the jail counts in, or null for a jail without repeat_bans.
  OffenceHistory* For(const config::Jail& jail) const;

 private:
  std::unique_ptr<OffenceHistory> shared_;
  std::unordered_map<const config::Jail*, std::unique_ptr<OffenceHistory>> own_;
};

}  // namespace tavrind::jail
