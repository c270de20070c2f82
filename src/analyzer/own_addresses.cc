/*
 * Keeps a published NetworkSet of the machine's interface addresses and answers Contains and
 * Overlaps against it. Start subscribes a netlink route socket to address changes, reads the list
 * once through Refresh, and starts a thread running Watch, which reads the whole list again after
 * any message. Refresh builds each new set outside the lock and swaps it in under mu_ with a fresh
 * version number. Readers compare that version with their own thread's copy and take the lock only
 * when it has moved.
 */
#include "analyzer/own_addresses.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stop_token>

namespace tavrind::analyzer {

std::vector<Network> OwnAddresses::Read() {
  std::vector<Network> out;
  ifaddrs* list = nullptr;
  // When getifaddrs fails, the list is empty and no address counts as the machine's own until a
  // later read succeeds.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    Network n;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(n.addr.bytes.data(), &in->sin_addr, 4);
      // Each address becomes a one-host network (/32, or /128 for IPv6), and other families are
      // skipped.
      n.bits = 32;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      n.addr.v6 = true;
      std::memcpy(n.addr.bytes.data(), &in6->sin6_addr, 16);
      n.bits = 128;
    } else {
      continue;
    }
    out.push_back(n);
  }
  ::freeifaddrs(list);
  return out;
}

std::unique_ptr<OwnAddresses> OwnAddresses::Start() {
  auto own = std::make_unique<OwnAddresses>(Key());
  // Subscribed before the first read, so that no change between the two is missed.
  own->netlink_.Reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (own->netlink_.valid()) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(own->netlink_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      own->netlink_.Reset();
    }
  }
  own->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  own->Refresh();
  // Without either descriptor no watcher runs, and the set just read stays the answer.
  if (own->netlink_.valid() && own->wake_.valid()) {
    own->thread_ = std::jthread([raw = own.get()](std::stop_token stop) { raw->Watch(stop); });
  }
  return own;
}

OwnAddresses::~OwnAddresses() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const uint64_t one = 1;
    // The eventfd write wakes the poll in Watch, which then sees the stop request.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

namespace {
std::atomic<uint64_t> next_version{1};
}  // namespace

void OwnAddresses::Refresh() {
  auto set = std::make_shared<const NetworkSet>(Read());
  base::MutexLock lock(mu_);
  set_ = std::move(set);
  ++reads_;
  // Every instance draws from one counter, so a version never names another instance's set.
  version_.store(next_version.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

void OwnAddresses::Watch(const std::stop_token& stop) {
  char buffer[16384];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{netlink_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // A wake on the eventfd alone only leads back to the stop check.
    if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
    // Whatever the messages say, the whole list is read again: a change is rare, and the
    // kernel may have dropped messages (ENOBUFS) anyway.
    while (::recv(netlink_.get(), buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
    }
    Refresh();
  }
}

const NetworkSet& OwnAddresses::Current() const {
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const NetworkSet> kept;
  // The first call on a thread always takes the lock: seen starts at 0, and every published
  // version is at least 1.
  if (version_.load(std::memory_order_acquire) != seen) {
    base::MutexLock lock(mu_);
    kept = set_;
    seen = version_.load(std::memory_order_relaxed);
  }
  return *kept;
}

bool OwnAddresses::Contains(const IPAddress& a) const { return Current().Contains(a); }

bool OwnAddresses::Overlaps(const Network& n) const { return Current().Overlaps(n); }

uint64_t OwnAddresses::reads() const {
  base::MutexLock lock(mu_);
  return reads_;
}

}  // namespace tavrind::analyzer
