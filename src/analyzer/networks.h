// NetworkSet: a fixed set of IPv4 and IPv6 networks that answers, in O(log n) and without
// allocating, whether an address lies in any of them and whether a network overlaps any of
// them. The networks become sorted, merged address intervals per family, so 10,000
// overlapping entries cost a binary search over at most 10,000 disjoint intervals.
//
// Built once (the analyzer builds its sets at construction) and then only read, so any
// number of threads may query one set without a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "analyzer/address.h"

namespace tavrind::analyzer {

class NetworkSet {
 public:
  NetworkSet() = default;
  explicit NetworkSet(const std::vector<Network>& networks);

  bool empty() const { return v4_.empty() && v6_.empty(); }

  // Whether the address lies in one of the networks. An IPv4 address lies only in IPv4
  // networks and an IPv6 address only in IPv6 ones: pass IPv4-mapped addresses unmapped
  // (ParseScreenAddress does).
  bool Contains(const IPAddress& a) const;

  // Whether any address of `n` lies in one of the networks.
  bool Overlaps(const Network& n) const;

 private:
  using U128 = unsigned __int128;
  template <typename T>
  struct Interval {
    T first;
    T last;
  };
  template <typename T>
  static void Merge(std::vector<Interval<T>>& intervals);
  template <typename T>
  static bool Hits(const std::vector<Interval<T>>& intervals, T first, T last);

  std::vector<Interval<uint32_t>> v4_;  // sorted, disjoint, not adjacent
  std::vector<Interval<U128>> v6_;
};

}  // namespace tavrind::analyzer
