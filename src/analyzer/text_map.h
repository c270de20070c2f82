// TextMap<V>: a hash map from address text to V, made for the analyzer's hot path and for
// a million tracked addresses. Lookups take a string_view (no copy of the captured text);
// buckets are a power of two (a mask, not a division, picks one); each node keeps its hash;
// the hash is seeded per map at random, so crafted address texts cannot aim at one bucket.
// About 88 bytes per entry for keys of up to 15 bytes (80-byte node + 8-byte bucket).
// Not thread-safe: the owner guards it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrind::analyzer {

template <typename V>
class TextMap {
 public:
  TextMap() : seed_(RandomSeed()) {}
  TextMap(const TextMap&) = delete;
  TextMap& operator=(const TextMap&) = delete;
  ~TextMap() { Clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* Find(std::string_view key) { return size_ == 0 ? nullptr : Find(key, Hash(key)); }
  const V* Find(std::string_view key) const { return const_cast<TextMap*>(this)->Find(key); }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Inserts key -> value unless the key is present; returns the stored value either way.
  V& Insert(std::string_view key, V value) { return InsertKeyed(key, std::move(value)).second; }

  // As Insert, and also gives the stored key. Both stay at their address until erased.
  std::pair<const std::string&, V&> InsertKeyed(std::string_view key, V value) {
    const uint64_t h = Hash(key);
    if (size_ > 0) {
      if (Node* found = FindNode(key, h)) return {found->key, found->value};
    }
    if (size_ + 1 > buckets_.size()) Grow();
    auto node = std::make_unique<Node>(Node{nullptr, h, std::string(key), std::move(value)});
    std::unique_ptr<Node>& head = buckets_[h & mask_];
    node->next = std::move(head);
    head = std::move(node);
    ++size_;
    return {head->key, head->value};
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
  }

 private:
  struct Node {
    std::unique_ptr<Node> next;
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

  static uint64_t RandomSeed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }

  static uint64_t Mix(uint64_t a, uint64_t b) {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }

  uint64_t Hash(std::string_view s) const {
    constexpr uint64_t k1 = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t k2 = 0xBF58476D1CE4E5B9ULL;
    uint64_t h = seed_ ^ (s.size() * k1);
    const char* p = s.data();
    size_t n = s.size();
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = Mix(h ^ w, k2);
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = Mix(h ^ w, k2);
    }
    return Mix(h ^ seed_, k1);
  }

  void Unlink(std::unique_ptr<Node>& link) {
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

  const uint64_t seed_;
  std::vector<std::unique_ptr<Node>> buckets_;
  uint64_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace tavrind::analyzer
