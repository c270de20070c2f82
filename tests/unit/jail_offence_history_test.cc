// Growing bans: the grown ban time, counting within forget_after, forgetting, the capacity
// bound with oldest-first eviction, and the table staying correct through heavy churn.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "jail/offence_history.h"

namespace tavrind::jail {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(GrownBanTimeTest, Table) {
  struct Case {
    base::Duration ban;
    double factor;
    base::Duration max;
    uint32_t n;
    base::Duration want;
  } cases[] = {
      {hours(1), 2, hours(168), 1, hours(1)},
      {hours(1), 2, hours(168), 2, hours(2)},
      {hours(1), 2, hours(168), 3, hours(4)},
      {hours(1), 2, hours(168), 8, hours(128)},
      {hours(1), 2, hours(168), 9, hours(168)},           // capped
      {hours(1), 2, hours(168), 4000000000, hours(168)},  // factor^n overflows: still the cap
      {hours(1), 1.5, hours(168), 2, minutes(90)},
      {minutes(10), 1.5, hours(1), 3, minutes(22) + seconds(30)},
      {hours(2), 2, hours(1), 1, hours(1)},  // never longer than the cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrownBanTime(c.ban, c.factor, c.max, c.n), c.want)
        << c.ban.count() << " x " << c.factor << " ^ " << c.n - 1;
  }
}

class OffenceHistoryTest : public ::testing::Test {
 protected:
  base::TimePoint At(base::Duration d) { return base::TimePoint(hours(1000) + d); }
};

TEST_F(OffenceHistoryTest, CountsBansWithinForgetAfterOfThePreviousOne) {
  OffenceHistory history(hours(24));
  const base::Duration forget = hours(24);
  EXPECT_EQ(history.Peek("192.0.2.1", At(hours(0)), forget), 1u);
  EXPECT_EQ(history.Record("192.0.2.1", At(hours(0)), forget), 1u);
  EXPECT_EQ(history.Peek("192.0.2.1", At(hours(1)), forget), 2u);
  EXPECT_EQ(history.Record("192.0.2.1", At(hours(1)), forget), 2u);
  // Exactly forget_after after the previous ban start still counts.
  EXPECT_EQ(history.Record("192.0.2.1", At(hours(25)), forget), 3u);
  // A moment more does not: the count starts again.
  EXPECT_EQ(history.Peek("192.0.2.1", At(hours(49) + std::chrono::nanoseconds(1)), forget), 1u);
  EXPECT_EQ(history.Record("192.0.2.1", At(hours(49) + std::chrono::nanoseconds(1)), forget), 1u);
  // Other addresses are counted on their own, compared byte for byte.
  EXPECT_EQ(history.Record("192.0.2.10", At(hours(50)), forget), 1u);
  EXPECT_EQ(history.Record("2001:db8::1", At(hours(50)), forget), 1u);
  EXPECT_EQ(history.Record("2001:db8::1", At(hours(51)), forget), 2u);
}

TEST_F(OffenceHistoryTest, ForgetsAddressesAfterTheKeepTime) {
  OffenceHistory history(hours(1));
  history.Record("192.0.2.1", At(hours(0)), hours(1));
  history.Record("192.0.2.2", At(minutes(30)), hours(1));
  EXPECT_EQ(history.size(), 2u);
  history.Record("192.0.2.3", At(minutes(61)), hours(1));
  EXPECT_EQ(history.size(), 2u);  // the first is gone, the second stays
  EXPECT_EQ(history.Peek("192.0.2.2", At(minutes(61)), hours(1)), 2u);
}

TEST_F(OffenceHistoryTest, AtCapacityTheOldestIsForgottenFirst) {
  OffenceHistory history(hours(24), 3);
  history.Record("a", At(seconds(1)), hours(24));
  history.Record("b", At(seconds(2)), hours(24));
  history.Record("c", At(seconds(3)), hours(24));
  history.Record("a", At(seconds(4)), hours(24));  // a is now the newest
  history.Record("d", At(seconds(5)), hours(24));  // b, the oldest, goes
  EXPECT_EQ(history.size(), 3u);
  EXPECT_EQ(history.Peek("b", At(seconds(6)), hours(24)), 1u);
  EXPECT_EQ(history.Peek("a", At(seconds(6)), hours(24)), 3u);
  EXPECT_EQ(history.Peek("c", At(seconds(6)), hours(24)), 2u);
  EXPECT_EQ(history.Peek("d", At(seconds(6)), hours(24)), 2u);
}

TEST_F(OffenceHistoryTest, StaysExactThroughChurnAndEviction) {
  // Thousands of insertions and evictions through a small table: every remembered address
  // must still be found with its count (backward-shift deletion keeps probe runs whole).
  constexpr size_t kCapacity = 500;
  OffenceHistory history(hours(24), kCapacity);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) {
      history.Record("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                     At(seconds(round * 10000 + i)), hours(24));
    }
  }
  EXPECT_EQ(history.size(), kCapacity);
  for (int i = 4500; i < 5000; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    EXPECT_EQ(history.Peek(ip, At(seconds(40000)), hours(24)), 2u) << ip;
  }
  EXPECT_EQ(history.Peek("10.0.0.1", At(seconds(40000)), hours(24)), 1u);
}

TEST_F(OffenceHistoryTest, OverlongKeysAreNotRemembered) {
  OffenceHistory history(hours(24));
  const std::string host(OffenceHistory::kMaxKeyBytes + 1, 'h');
  EXPECT_EQ(history.Record(host, At(seconds(1)), hours(24)), 1u);
  EXPECT_EQ(history.Record(host, At(seconds(2)), hours(24)), 1u);
  EXPECT_EQ(history.size(), 0u);
  const std::string longest_address = "0000:0000:0000:0000:0000:ffff:255.255.255.255/128";
  ASSERT_LE(longest_address.size(), OffenceHistory::kMaxKeyBytes);
  history.Record(longest_address, At(seconds(1)), hours(24));
  EXPECT_EQ(history.Record(longest_address, At(seconds(2)), hours(24)), 2u);
}

TEST_F(OffenceHistoryTest, MemoryPerAddressStaysBelowOneHundredBytes) {
  constexpr size_t kAddresses = 200000;
  OffenceHistory history(hours(1), kAddresses);
  for (size_t i = 0; i < kAddresses; ++i) {
    history.Record("2001:db8:" + std::to_string(i % 65536) + "::" + std::to_string(i),
                   At(std::chrono::milliseconds(i)), hours(1));
  }
  ASSERT_EQ(history.size(), kAddresses);
  EXPECT_LT(history.MemoryBytes() / kAddresses, 100u);
}

}  // namespace
}  // namespace tavrind::jail
