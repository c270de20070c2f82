// TextMap<V>: a hash map from address text to V, made for the analyzer's hot path and for
// a million tracked addresses. Lookups take a string_view (no copy of the captured text);
// buckets are a power of two (a mask, not a division, picks one); each node keeps its hash;
// the hash is seeded per map at random, so crafted address texts cannot aim at one bucket.
// About 104 bytes per entry for keys of up to 15 bytes (96-byte node + 8-byte bucket).
//
// Entries are also kept in the order in which they were inserted or last renewed, and their
// number may be capped: at the cap, an insert first drops the entry used least recently.
// The same order lets the owner remove stale entries from the old end and stop at the first
// recent one, so that such a pass costs what it removes, not what the map holds.
// Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_hash.h"

namespace tavrind::analyzer {

template <typename V>
class TextMap {
 public:
  TextMap() = default;
  TextMap(const TextMap&) = delete;
  TextMap& operator=(const TextMap&) = delete;
  ~TextMap() { Clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  // Caps the number of entries (at least 1); set it while the map is empty.
  void SetCapacity(size_t capacity) { capacity_ = capacity < 1 ? 1 : capacity; }
  // Makes room for `n` entries in all, so that inserting them grows the table at most once.
  void Reserve(size_t n) {
    while (buckets_.size() < n) Grow();
  }

  V* Find(std::string_view key) { return size_ == 0 ? nullptr : Find(key, Hash(key)); }
  const V* Find(std::string_view key) const { return const_cast<TextMap*>(this)->Find(key); }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // As Find, and marks the entry found as the most recently used.
  V* FindAndRenew(std::string_view key) {
    if (size_ == 0) return nullptr;
    Node* n = FindNode(key, Hash(key));
    if (n == nullptr) return nullptr;
    if (n != newest_) {
      UnlinkOrder(n);
      LinkNewest(n);
    }
    return &n->value;
  }

  // Inserts key -> value unless the key is present; returns the stored value either way. A
  // new entry is the most recently used; when the map is full, the least recently used
  // entry is dropped first and *evicted is set.
  V& Insert(std::string_view key, V value, bool* evicted = nullptr) {
    if (evicted != nullptr) *evicted = false;
    const uint64_t h = Hash(key);
    if (size_ > 0) {
      if (Node* found = FindNode(key, h)) return found->value;
    }
    if (size_ >= capacity_) {
      EraseNode(oldest_);
      if (evicted != nullptr) *evicted = true;
    }
    if (size_ + 1 > buckets_.size()) Grow();
    auto node = std::make_unique<Node>(
        Node{nullptr, nullptr, nullptr, h, std::string(key), std::move(value)});
    LinkNewest(node.get());
    std::unique_ptr<Node>& head = buckets_[h & mask_];
    node->next = std::move(head);
    head = std::move(node);
    ++size_;
    return head->value;
  }

  bool Erase(std::string_view key) {
    if (size_ == 0) return false;
    const uint64_t h = Hash(key);
    for (std::unique_ptr<Node>* link = &buckets_[h & mask_]; *link; link = &(*link)->next) {
      if ((*link)->hash == h && (*link)->key == key) {
        Unlink(*link);
        return true;
      }
    }
    return false;
  }

  // Removes every entry for which pred(key, value) is true; the walk goes on safely past
  // each removal. Returns the number removed.
  template <typename Pred>
  size_t EraseIf(Pred pred) {
    size_t removed = 0;
    for (std::unique_ptr<Node>& bucket : buckets_) {
      std::unique_ptr<Node>* link = &bucket;
      while (*link) {
        if (pred(std::as_const((*link)->key), std::as_const((*link)->value))) {
          Unlink(*link);
          ++removed;
        } else {
          link = &(*link)->next;
        }
      }
    }
    return removed;
  }

  // From the least recently used entry on, removes entries while pred(value) holds, at most
  // `limit` of them. Returns the number removed.
  template <typename Pred>
  size_t EraseOldestWhile(Pred pred, size_t limit) {
    size_t removed = 0;
    while (removed < limit && oldest_ != nullptr && pred(std::as_const(oldest_->value))) {
      EraseNode(oldest_);
      ++removed;
    }
    return removed;
  }

  // f(key, value) for every entry, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    for (const std::unique_ptr<Node>& bucket : buckets_) {
      for (const Node* n = bucket.get(); n != nullptr; n = n->next.get()) f(n->key, n->value);
    }
  }

  void Clear() {
    // Unlinks one node at a time: a long chain must not be freed by recursion.
    for (std::unique_ptr<Node>& bucket : buckets_) {
      while (bucket) bucket = std::move(bucket->next);
    }
    size_ = 0;
    oldest_ = newest_ = nullptr;
  }

 private:
  struct Node {
    std::unique_ptr<Node> next;  // in the bucket's chain
    Node* older;                 // in the order of use
    Node* newer;
    uint64_t hash;
    std::string key;
    V value;
  };

  Node* FindNode(std::string_view key, uint64_t h) {
    for (Node* n = buckets_[h & mask_].get(); n != nullptr; n = n->next.get()) {
      if (n->hash == h && n->key == key) return n;
    }
    return nullptr;
  }

  V* Find(std::string_view key, uint64_t h) {
    Node* n = FindNode(key, h);
    return n == nullptr ? nullptr : &n->value;
  }

  void UnlinkOrder(Node* n) {
    (n->older != nullptr ? n->older->newer : oldest_) = n->newer;
    (n->newer != nullptr ? n->newer->older : newest_) = n->older;
    n->older = n->newer = nullptr;
  }

  void LinkNewest(Node* n) {
    n->older = newest_;
    n->newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = n;
    newest_ = n;
  }

  // Frees the node: found in its bucket's chain by address.
  void EraseNode(Node* n) {
    for (std::unique_ptr<Node>* link = &buckets_[n->hash & mask_]; *link; link = &(*link)->next) {
      if (link->get() == n) {
        Unlink(*link);
        return;
      }
    }
  }

  uint64_t Hash(std::string_view s) const { return hash_(s); }

  void Unlink(std::unique_ptr<Node>& link) {
    UnlinkOrder(link.get());
    link = std::move(link->next);  // takes `next` out before the node is freed
    --size_;
  }

  void Grow() {
    const size_t count = buckets_.empty() ? 16 : buckets_.size() * 2;
    std::vector<std::unique_ptr<Node>> grown(count);
    const uint64_t mask = count - 1;
    for (std::unique_ptr<Node>& bucket : buckets_) {
      while (bucket) {
        std::unique_ptr<Node> node = std::move(bucket);
        bucket = std::move(node->next);
        std::unique_ptr<Node>& dst = grown[node->hash & mask];
        node->next = std::move(dst);
        dst = std::move(node);
      }
    }
    buckets_ = std::move(grown);
    mask_ = mask;
  }

  const base::TextHash hash_;  // seeded per map
  std::vector<std::unique_ptr<Node>> buckets_;
  uint64_t mask_ = 0;
  size_t size_ = 0;
  size_t capacity_ = std::numeric_limits<size_t>::max();
  Node* oldest_ = nullptr;  // ends of the order of use
  Node* newest_ = nullptr;
};

}  // namespace tavrind::analyzer
