// Run these under ThreadSanitizer too (build with -DTAVRIND_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer_support.h"

namespace tavrind::analyzer {
namespace {

using std::chrono::milliseconds;

std::string Address(int i) {
  return "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

TEST_F(AnalyzerTest, FullBanEventsQueueHoldsProcessLineAndTheLock) {
  jail_.Rules = {{kSshRule, 1}};
  Analyzer& a = Make({}, /*debug=*/true);
  for (int i = 0; i < 10; ++i) a.ProcessLine(Line(Address(i)), "p");
  ASSERT_EQ(a.BanEvents.size(), 10u);

  std::atomic<bool> processed{false};
  std::atomic<bool> expired{false};
  std::thread line_consumer([&] {
    a.ProcessLine(Line(Address(10)), "p");
    processed = true;
  });
  // The ban message of the eleventh address is written under the write lock just before
  // the send: once it is there, the call is at the send with the lock held.
  std::thread expiry;
  ASSERT_TRUE(testing::WaitFor([&] { return LogLines().size() == 22u; }));
  EXPECT_EQ(LogLines().back(),
            "[DEBUG] [sshd] BAN TRIGGERED for " + Address(10) + " (Hit max retries 1/1).");
  expiry = std::thread([&] {
    a.ExpireOnce();
    expired = true;
  });
  // Nothing can prove that a thread stays blocked; give it a moment to misbehave.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(processed);
  EXPECT_FALSE(expired);
  EXPECT_EQ(a.BanEvents.size(), 10u);

  std::vector<std::string> received;
  received.push_back(a.BanEvents.Receive()->IP);
  line_consumer.join();
  expiry.join();
  EXPECT_TRUE(processed);
  while (auto e = a.BanEvents.TryReceive()) received.push_back(e->IP);
  ASSERT_EQ(received.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(received[i], Address(i));
  EXPECT_EQ(LogLines().size(), 22u);
}

// The ban consumer hands back a failed ban while the line consumer holds the lock and waits
// for room in BanEvents, which only the ban consumer makes: the hand-back must not wait
// for that lock (it would never get it), and the strikes apply once the line consumer goes
// on.
TEST_F(AnalyzerTest, HandBackWhileTheLineConsumerWaitsOnAFullQueue) {
  constexpr char kInvalidUser[] = R"(Invalid user \S+ from (?P<ip>\S+))";
  jail_.Rules = {{kSshRule, 1}, {kInvalidUser, 2}};
  Analyzer& a = Make({}, /*debug=*/true);
  for (int i = 0; i < 10; ++i) a.ProcessLine(Line(Address(i)), "p");
  ASSERT_EQ(a.BanEvents.size(), 10u);
  std::thread line_consumer([&] { a.ProcessLine(Line(Address(10)), "p"); });
  // Its ban message is written under the lock just before the send.
  ASSERT_TRUE(testing::WaitFor([&] { return LogLines().size() == 22u; }));

  // A failed ban of the second rule's line (threshold 2) comes back meanwhile.
  const std::string invalid = "sshd[1]: Invalid user x from 203.0.113.5";
  a.RestoreStrikes(config::BanEvent{"203.0.113.5", "sshd", invalid, "p"});
  EXPECT_EQ(a.BanEvents.Receive()->IP, Address(0));
  line_consumer.join();
  while (a.BanEvents.TryReceive()) {
  }
  EXPECT_EQ(a.ProcessLine(invalid, "p").verdict, Verdict::kBan);
}

TEST_F(AnalyzerTest, LinesBansExpiryAndHookTogether) {
  // Three strikes per address; the fake clock stands still, so expiry removes nothing and
  // exactly one ban per address comes out, in the order the third strikes went in.
  constexpr int kAddresses = 300;
  jail_.Rules = {{kSshRule, 3}};
  Analyzer& a = Make();
  std::mutex banned_mu;
  std::set<std::string, std::less<>> banned;
  a.IsBanned = [&](std::string_view ip) {
    std::lock_guard lock(banned_mu);
    return banned.find(ip) != banned.end();
  };
  a.StartCleanup();

  std::atomic<bool> stop{false};
  std::thread expiry([&] {
    while (!stop) a.ExpireOnce();
  });
  std::vector<std::string> events;
  std::thread ban_consumer([&] {
    for (int i = 0; i < kAddresses; ++i) {
      auto e = a.BanEvents.Receive();
      std::lock_guard lock(banned_mu);
      banned.insert(e->IP);
      events.push_back(e->IP);
    }
  });
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kAddresses; ++i) a.ProcessLine(Line(Address(i)), "p");
  }
  ban_consumer.join();
  stop = true;
  expiry.join();
  a.StopCleanup();

  ASSERT_EQ(events.size(), static_cast<size_t>(kAddresses));
  for (int i = 0; i < kAddresses; ++i) EXPECT_EQ(events[i], Address(i));
  EXPECT_EQ(RecordCount(), 0u);
  // Once registered, further hits are dropped at the banned screen.
  a.ProcessLine(Line(Address(0)), "p");
  EXPECT_EQ(RecordCount(), 0u);
}

}  // namespace
}  // namespace tavrind::analyzer
