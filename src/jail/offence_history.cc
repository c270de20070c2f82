/*
 * Remembers per address how many bans in a row count, for sizing repeat bans with GrownBanTime.
 * Entries sit in the flat entries_ array, found through index_, a linear-probing hash table whose
 * size is a power of two. They are also chained in a doubly linked list ordered by last ban start,
 * oldest first. Record and Import move the entry they touch to the newest end, so expiry and
 * eviction only ever take from the oldest end, and freed entries are reused through free_.
 * OffenceHistories builds the histories from the jail configuration and For picks the one a jail
 * counts in.
 */
#include "jail/offence_history.h"

#include <cmath>
#include <cstring>

namespace tavrind::jail {

base::Duration GrownBanTime(base::Duration ban_time, double factor, base::Duration max_ban_time,
                            uint32_t n) {
  // The first ban, or a ban time already at the cap, needs no growth: for example, ban 10m with
  // cap 5m gives 5m for any n.
  if (n <= 1 || ban_time >= max_ban_time) return std::min(ban_time, max_ban_time);
  // Computed in long double: factor^(n-1) may overflow to infinity, which the cap absorbs.
  const long double grown = static_cast<long double>(ban_time.count()) *
                            std::pow(static_cast<long double>(factor), n - 1);
  // The negated comparison also sends NaN (0 times infinity, when ban_time is zero) to the cap,
  // not only infinity.
  if (!(grown < static_cast<long double>(max_ban_time.count()))) return max_ban_time;
  // The max keeps a factor below 1 from shrinking the ban: ban 60s, factor 2, n = 3 gives 240s;
  // factor 0.5 gives 60s.
  return base::Duration(std::max<int64_t>(ban_time.count(), std::llround(grown)));
}

OffenceHistory::OffenceHistory(base::Duration keep_for, size_t capacity)
    : keep_for_(keep_for), capacity_(capacity == 0 ? 1 : capacity) {}

uint32_t OffenceHistory::Peek(std::string_view address, base::TimePoint now,
                              base::Duration forget_after) {
  if (address.size() > kMaxKeyBytes) return 1;
  base::MutexLock lock(mu_);
  // index_ stays empty until the first insert, and FindSlot needs at least one slot to probe.
  if (size_ == 0) return 1;
  const uint32_t at = index_[FindSlot(address, hash_(address))];
  if (at == kNone) return 1;
  const Entry& e = entries_[at];
  const int64_t since = now.time_since_epoch().count() - e.start_ns;
  // Peek drops nothing; the window is inclusive, so a ban exactly forget_after after the last
  // start still counts.
  return since <= forget_after.count() ? e.count + 1 : 1;
}

uint32_t OffenceHistory::Record(std::string_view address, base::TimePoint now,
                                base::Duration forget_after) {
  if (address.size() > kMaxKeyBytes) return 1;
  const int64_t now_ns = now.time_since_epoch().count();
  const uint64_t hash = hash_(address);
  base::MutexLock lock(mu_);
  // Expired entries go first, so they neither count nor take up capacity.
  DropOlderThan(now_ns - keep_for_.count());

  if (size_ > 0) {
    const uint32_t at = index_[FindSlot(address, hash)];
    if (at != kNone) {
      Entry& e = entries_[at];
      // With forget_after 1h, a last start 30 minutes ago and count 2, this gives 3; with a last
      // start 2 hours ago it gives 1.
      e.count = now_ns - e.start_ns <= forget_after.count() ? e.count + 1 : 1;
      e.start_ns = now_ns;
      // Moving the entry to the newest end keeps the list sorted by start only while `now` never
      // goes back.
      Unlink(at);
      LinkNewest(at);
      return e.count;
    }
  }

  InsertNewest(address, hash, now_ns, 1);
  return 1;
}

std::vector<OffenceHistory::Offence> OffenceHistory::Export() const {
  base::MutexLock lock(mu_);
  std::vector<Offence> all;
  all.reserve(size_);
  for (uint32_t at = oldest_; at != kNone; at = entries_[at].newer) {
    const Entry& e = entries_[at];
    all.push_back({std::string(KeyOf(e)), base::TimePoint(base::Duration(e.start_ns)), e.count});
  }
  return all;
}

void OffenceHistory::Import(const Offence& offence) {
  const std::string_view address = offence.key;
  const int64_t start_ns = offence.last_start.time_since_epoch().count();
  if (address.size() > kMaxKeyBytes || offence.count == 0) return;
  const uint64_t hash = hash_(address);
  base::MutexLock lock(mu_);
  DropOlderThan(start_ns - keep_for_.count());
  // The order of last bans is what the keep time drops by: an offence that would break it
  // (the caller's input was not sorted) is left out.
  if (oldest_ != kNone && start_ns < entries_[newest_].start_ns) return;
  if (size_ > 0) {
    if (const uint32_t at = index_[FindSlot(address, hash)]; at != kNone) {
      Entry& e = entries_[at];
      // The stored count replaces the remembered one rather than adding to it.
      e.count = offence.count;
      e.start_ns = start_ns;
      Unlink(at);
      LinkNewest(at);
      return;
    }
  }
  InsertNewest(address, hash, start_ns, offence.count);
}

void OffenceHistory::InsertNewest(std::string_view address, uint64_t hash, int64_t start_ns,
                                  uint32_t count) {
  // Evicting first lets AllocateEntry reuse the freed entry, so entries_ never holds more than
  // capacity_.
  if (size_ >= capacity_) Forget(oldest_);
  // The table stays at most half full, so every probe run ends at an empty slot: the 17th entry
  // grows a 32-slot table to 64.
  if ((size_ + 1) * 2 > index_.size()) GrowIndex();
  const uint32_t at = AllocateEntry();
  Entry& e = entries_[at];
  e.start_ns = start_ns;
  e.count = count;
  e.length = static_cast<uint8_t>(address.size());
  std::memcpy(e.key, address.data(), address.size());
  index_[FindSlot(address, hash)] = at;
  LinkNewest(at);
  ++size_;
}

size_t OffenceHistory::size() const {
  base::MutexLock lock(mu_);
  return size_;
}

size_t OffenceHistory::MemoryBytes() const {
  base::MutexLock lock(mu_);
  // Reserved capacity is counted, not only the entries in use.
  return entries_.capacity() * sizeof(Entry) + free_.capacity() * sizeof(uint32_t) +
         index_.capacity() * sizeof(uint32_t);
}

size_t OffenceHistory::FindSlot(std::string_view address, uint64_t hash) const {
  const size_t mask = index_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = index_[slot];
    if (at == kNone || KeyOf(entries_[at]) == address) return slot;
  }
}

bool OffenceHistory::Forget(std::string_view address) {
  if (address.size() > kMaxKeyBytes) return false;
  base::MutexLock lock(mu_);
  if (size_ == 0) return false;
  const uint32_t at = index_[FindSlot(address, hash_(address))];
  if (at == kNone) return false;
  Forget(at);
  return true;
}

void OffenceHistory::Forget(uint32_t at) {
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  const size_t mask = index_.size() - 1;
  // The hole starts at the slot of the entry being forgotten.
  size_t hole = FindSlot(KeyOf(entries_[at]), hash_(KeyOf(entries_[at])));
  for (size_t next = (hole + 1) & mask; index_[next] != kNone; next = (next + 1) & mask) {
    const size_t home = hash_(KeyOf(entries_[index_[next]])) & mask;
    // The entry at `next` may move into the hole only if its home is not within (hole, next].
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = kNone;
  Unlink(at);
  // A count of 0 marks the entry free.
  entries_[at].count = 0;
  free_.push_back(at);
  --size_;
}

void OffenceHistory::DropOlderThan(int64_t cutoff_ns) {
  while (oldest_ != kNone && entries_[oldest_].start_ns < cutoff_ns) Forget(oldest_);
}

void OffenceHistory::Unlink(uint32_t at) {
  Entry& e = entries_[at];
  (e.older == kNone ? oldest_ : entries_[e.older].newer) = e.newer;
  (e.newer == kNone ? newest_ : entries_[e.newer].older) = e.older;
  e.older = e.newer = kNone;
}

void OffenceHistory::LinkNewest(uint32_t at) {
  Entry& e = entries_[at];
  e.older = newest_;
  e.newer = kNone;
  (newest_ == kNone ? oldest_ : entries_[newest_].newer) = at;
  newest_ = at;
}

uint32_t OffenceHistory::AllocateEntry() {
  if (!free_.empty()) {
    const uint32_t at = free_.back();
    free_.pop_back();
    return at;
  }
  if (entries_.size() == entries_.capacity()) {
    // Grows by doubling, but never past the capacity: a full history holds no slack.
    entries_.reserve(std::min(capacity_, std::max<size_t>(16, entries_.size() * 2)));
  }
  entries_.push_back(Entry{0, 0, kNone, kNone, 0, {}});
  return static_cast<uint32_t>(entries_.size() - 1);
}

void OffenceHistory::GrowIndex() {
  std::vector<uint32_t> old = std::move(index_);
  // Every kept entry is rehashed into the new table, which starts at 32 slots and then doubles.
  index_.assign(old.empty() ? 32 : old.size() * 2, kNone);
  for (uint32_t at : old) {
    if (at != kNone) index_[FindSlot(KeyOf(entries_[at]), hash_(KeyOf(entries_[at])))] = at;
  }
}

OffenceHistories::OffenceHistories(const std::vector<const config::Jail*>& jails) {
  base::Duration shared_keep{0};
  bool any_shared = false;
  for (const config::Jail* jail : jails) {
    // Null jails and jails without RepeatBans get no history.
    if (jail == nullptr || !jail->RepeatBans) continue;
    const config::RepeatBanPolicy& repeat = *jail->RepeatBans;
    if (repeat.AcrossJails) {
      any_shared = true;
      // The shared history is kept for the longest ForgetAfter among those jails, so that no
      // jail's window outlasts what is remembered.
      shared_keep = std::max(shared_keep, repeat.ForgetAfter);
    } else {
      own_.emplace(jail, std::make_unique<OffenceHistory>(repeat.ForgetAfter));
    }
  }
  if (any_shared) shared_ = std::make_unique<OffenceHistory>(shared_keep);
}

OffenceHistory* OffenceHistories::For(const config::Jail& jail) const {
  if (!jail.RepeatBans) return nullptr;
  // Null when no jail given to the constructor counted across jails.
  if (jail.RepeatBans->AcrossJails) return shared_.get();
  auto it = own_.find(&jail);
  // A jail not given to the constructor finds no history of its own.
  return it == own_.end() ? nullptr : it->second.get();
}

}  // namespace tavrind::jail
