// RecencyMap<V>: a TextMap whose entries are kept in the order in which they were last
// used, and capped in number. At the cap, the entry used least recently is dropped to make
// room. The same order lets a caller remove stale entries from the old end and stop at the
// first recent one, so that such a pass costs what it removes, not what the map holds.
//
// The analyzer keeps its strike records here: a flood of distinct addresses that never reach
// a threshold cannot grow them without limit, and the strike expiry walks only the expired
// ones. Each entry costs 24 bytes more than in a plain TextMap.
// Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "analyzer/text_map.h"

namespace tavrind::analyzer {

template <typename V>
class RecencyMap {
 public:
  explicit RecencyMap(size_t capacity) { SetCapacity(capacity); }
  RecencyMap(const RecencyMap&) = delete;
  RecencyMap& operator=(const RecencyMap&) = delete;

  size_t size() const { return map_.size(); }
  size_t capacity() const { return capacity_; }
  // Sets the cap (at least 1); only while the map is empty.
  void SetCapacity(size_t capacity) { capacity_ = capacity < 1 ? 1 : capacity; }

  // Looks up without changing the order.
  V* Find(std::string_view key) {
    Slot* slot = map_.Find(key);
    return slot == nullptr ? nullptr : &slot->value;
  }
  const V* Find(std::string_view key) const { return const_cast<RecencyMap*>(this)->Find(key); }

  // Adds an entry for a key that has none, as the most recently used. When the map is full,
  // the least recently used entry is dropped first and *evicted is set.
  V& Insert(std::string_view key, V value, bool* evicted = nullptr) {
    if (evicted != nullptr) *evicted = false;
    if (map_.size() >= capacity_ && oldest_ != nullptr) {
      Drop(oldest_);
      if (evicted != nullptr) *evicted = true;
    }
    auto [stored_key, slot] = map_.InsertKeyed(key, Slot{std::move(value)});
    slot.key = &stored_key;
    LinkNewest(&slot);
    return slot.value;
  }

  // Marks an entry from Find as the most recently used.
  void Renew(V* value) {
    Slot* slot = SlotOf(value);
    if (slot == newest_) return;
    Unlink(slot);
    LinkNewest(slot);
  }

  bool Erase(std::string_view key) {
    Slot* slot = map_.Find(key);
    if (slot == nullptr) return false;
    Drop(slot);
    return true;
  }

  // From the least recently used entry on, removes entries while pred(value) holds, at most
  // `limit` of them. Returns the number removed.
  template <typename Pred>
  size_t EraseOldestWhile(Pred pred, size_t limit) {
    size_t removed = 0;
    while (removed < limit && oldest_ != nullptr && pred(std::as_const(oldest_->value))) {
      Drop(oldest_);
      ++removed;
    }
    return removed;
  }

  // f(key, value) for every entry, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    map_.ForEach([&](const std::string& key, const Slot& slot) { f(key, slot.value); });
  }

 private:
  struct Slot {
    V value;  // first, so that a value's address is its slot's
    Slot* older = nullptr;
    Slot* newer = nullptr;
    const std::string* key = nullptr;  // the map's own copy
  };

  // A standard-layout slot and its first member share their address.
  static Slot* SlotOf(V* value) {
    static_assert(std::is_standard_layout_v<Slot>);
    return reinterpret_cast<Slot*>(value);
  }

  void Unlink(Slot* slot) {
    (slot->older != nullptr ? slot->older->newer : oldest_) = slot->newer;
    (slot->newer != nullptr ? slot->newer->older : newest_) = slot->older;
    slot->older = slot->newer = nullptr;
  }

  void LinkNewest(Slot* slot) {
    slot->older = newest_;
    slot->newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = slot;
    newest_ = slot;
  }

  // Unlinks and frees the slot. The map compares the key before it frees the node that
  // holds it.
  void Drop(Slot* slot) {
    Unlink(slot);
    map_.Erase(*slot->key);
  }

  TextMap<Slot> map_;
  Slot* oldest_ = nullptr;
  Slot* newest_ = nullptr;
  size_t capacity_ = 1;
};

}  // namespace tavrind::analyzer
