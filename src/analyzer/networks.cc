#include "analyzer/networks.h"

#include <algorithm>

namespace tavrind::analyzer {
namespace {

uint32_t V4Value(const IPAddress& a) {
  return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 |
         a.bytes[3];
}

unsigned __int128 V6Value(const IPAddress& a) {
  unsigned __int128 v = 0;
  for (uint8_t b : a.bytes) v = v << 8 | b;
  return v;
}

// The host part of a network of `bits` in a `width`-bit address, as a mask of ones.
template <typename T>
T HostMask(int bits, int width) {
  return bits >= width ? T{0} : ~T{0} >> bits;
}

}  // namespace

NetworkSet::NetworkSet(const std::vector<Network>& networks) {
  for (const Network& n : networks) {
    if (n.addr.v6) {
      const U128 first = V6Value(n.addr) & ~HostMask<U128>(n.bits, 128);
      v6_.push_back({first, first | HostMask<U128>(n.bits, 128)});
    } else {
      const uint32_t first = V4Value(n.addr) & ~HostMask<uint32_t>(n.bits, 32);
      v4_.push_back({first, first | HostMask<uint32_t>(n.bits, 32)});
    }
  }
  Merge(v4_);
  Merge(v6_);
}

template <typename T>
void NetworkSet::Merge(std::vector<Interval<T>>& intervals) {
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval<T>& a, const Interval<T>& b) { return a.first < b.first; });
  std::vector<Interval<T>> merged;
  for (const Interval<T>& i : intervals) {
    // Overlapping or adjacent to the previous one: extend it. (last + 1 cannot wrap unless
    // the previous interval already reaches the top of the space, which swallows i.)
    if (!merged.empty() && (merged.back().last == ~T{0} || i.first <= merged.back().last + 1)) {
      merged.back().last = std::max(merged.back().last, i.last);
    } else {
      merged.push_back(i);
    }
  }
  merged.shrink_to_fit();
  intervals = std::move(merged);
}

template <typename T>
bool NetworkSet::Hits(const std::vector<Interval<T>>& intervals, T first, T last) {
  // The intervals are disjoint and sorted, so their ends are sorted too: the first one
  // that ends at or after `first` is the only candidate.
  auto it = std::lower_bound(intervals.begin(), intervals.end(), first,
                             [](const Interval<T>& i, T value) { return i.last < value; });
  return it != intervals.end() && it->first <= last;
}

bool NetworkSet::Contains(const IPAddress& a) const {
  if (a.v6) {
    const U128 v = V6Value(a);
    return Hits(v6_, v, v);
  }
  const uint32_t v = V4Value(a);
  return Hits(v4_, v, v);
}

bool NetworkSet::Overlaps(const Network& n) const {
  if (n.addr.v6) {
    const U128 first = V6Value(n.addr) & ~HostMask<U128>(n.bits, 128);
    return Hits(v6_, first, first | HostMask<U128>(n.bits, 128));
  }
  const uint32_t first = V4Value(n.addr) & ~HostMask<uint32_t>(n.bits, 32);
  return Hits(v4_, first, first | HostMask<uint32_t>(n.bits, 32));
}

}  // namespace tavrind::analyzer
