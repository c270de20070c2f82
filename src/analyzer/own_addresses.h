// The machine's own addresses, so that no strike ever counts against one of them nor bans
// a network that holds one: a server whose public IPv6 address lies in an attacker's /64
// would otherwise ban itself.
//
// Read with getifaddrs at Start and again whenever the kernel announces that an address
// came or went (a netlink route socket subscribed to the address groups), on a thread of
// its own ("own addresses"). Any thread may ask. A set, once published, is never changed;
// each asking thread keeps the set it last saw and looks only at a version number to learn
// that there is a newer one, so a question costs no lock and no shared write.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "analyzer/address.h"
#include "analyzer/networks.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace tavrind::analyzer {

class OwnAddresses {
 public:
  // Reads the addresses and starts watching for changes. When the netlink socket cannot
  // be had, the addresses of the start stay the answer.
  static std::unique_ptr<OwnAddresses> Start();
  // Stops the watching thread (tests; the daemon never destroys it).
  ~OwnAddresses();
  OwnAddresses(const OwnAddresses&) = delete;
  OwnAddresses& operator=(const OwnAddresses&) = delete;

  // Whether `a` is an address of this machine (IPv4-mapped addresses passed unmapped).
  bool Contains(const IPAddress& a) const;
  // Whether `n` holds an address of this machine.
  bool Overlaps(const Network& n) const;
  // The number of times the addresses were read (tests wait for a change with it).
  uint64_t reads() const;

  // The interface addresses now, as getifaddrs gives them (the loopback's included).
  static std::vector<Network> Read();

  // Only Start makes one.
  class Key {
    friend class OwnAddresses;
    Key() = default;
  };
  explicit OwnAddresses(Key) {}

 private:
  void Refresh();
  void Watch(const std::stop_token& stop);
  // The current set, as this thread last took it; valid until its next call.
  const NetworkSet& Current() const;

  mutable base::Mutex mu_;
  std::shared_ptr<const NetworkSet> set_ GUARDED_BY(mu_);
  uint64_t reads_ GUARDED_BY(mu_) = 0;
  // The version of set_, unique across all instances (a thread's kept set is known by it).
  std::atomic<uint64_t> version_{0};
  base::UniqueFd netlink_;  // the route socket, read only by the watching thread
  base::UniqueFd wake_;     // an eventfd: a stop request wakes the watching thread
  std::jthread thread_;     // last: stopped first
};

}  // namespace tavrind::analyzer
