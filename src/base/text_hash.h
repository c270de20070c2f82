// TextHash: a fast hash of short texts (addresses) with a random seed per instance, so that
// crafted texts cannot be aimed at one bucket of a table. Stateless after construction:
// safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace tavrind::base {

class TextHash {
 public:
  TextHash() : seed_(RandomSeed()) {}

  uint64_t operator()(std::string_view s) const {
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

 private:
  static uint64_t RandomSeed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }

  static uint64_t Mix(uint64_t a, uint64_t b) {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }

  uint64_t seed_;
};

}  // namespace tavrind::base
