// The machine's own addresses: read at start, and read again when an address comes or
// goes, in a network namespace of the test's own (so the test changes nothing outside).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "analyzer/address.h"
#include "analyzer/own_addresses.h"

namespace tavrind::analyzer {
namespace {

IPAddress Addr(const char* text) { return *ParseScreenAddress(text); }
Network Net(const char* text) { return *ParseNetworkEntry(text); }

// Waits until the set has been read again after `before` reads and `holds` is true.
template <typename F>
bool WaitForRead(const OwnAddresses& own, uint64_t before, F holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (own.reads() > before && holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OwnAddressesTest, TheLoopbackIsOneOfThem) {
  const auto own = OwnAddresses::Start();
  EXPECT_TRUE(own->Contains(Addr("127.0.0.1")));
  EXPECT_FALSE(own->Contains(Addr("192.0.2.254")));
}

// In a child process with a network namespace of its own: an address added to its
// loopback interface is one of the machine's within moments, its /64 holds one, and once removed
// it is not any more. The child's exit status is the number of the first failed check.
TEST(OwnAddressesTest, AddressesThatComeAndGoAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(100);
    if (std::system("ip link set lo up") != 0) _exit(101);
    const auto own = OwnAddresses::Start();
    if (own->Contains(Addr("198.51.100.77"))) _exit(1);
    uint64_t before = own->reads();
    if (std::system("ip addr add 198.51.100.77/24 dev lo && "
                    "ip addr add 2001:db8:5::1/64 dev lo nodad") != 0) {
      _exit(102);
    }
    if (!WaitForRead(*own, before, [&] {
          return own->Contains(Addr("198.51.100.77")) && own->Contains(Addr("2001:db8:5::1"));
        })) {
      _exit(2);
    }
    if (!own->Overlaps(Net("2001:db8:5::/64"))) _exit(3);
    if (own->Overlaps(Net("2001:db8:6::/64"))) _exit(4);
    if (own->Contains(Addr("198.51.100.78"))) _exit(5);  // the address, not its network
    before = own->reads();
    if (std::system("ip addr del 198.51.100.77/24 dev lo") != 0) _exit(103);
    if (!WaitForRead(*own, before, [&] { return !own->Contains(Addr("198.51.100.77")); })) {
      _exit(6);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed (100 and up: set-up)";
}

}  // namespace
}  // namespace tavrind::analyzer
