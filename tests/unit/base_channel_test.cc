#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "support/test_support.h"

namespace tavrind::base {
namespace {

using tavrind::testing::WaitFor;

// Long enough for a sender that should block to have returned if it did not block; a
// correct channel never makes these checks fail, however slow the machine.
void GiveOtherThreadsAChance() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(ChannelTest, FullChannelBlocksTheNextSendUntilAReceive) {
  Channel<int> ch(10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ch.Send(i));
  EXPECT_EQ(ch.size(), 10u);
  EXPECT_FALSE(ch.TrySend(99));

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(10));
    sent = true;
  });
  GiveOtherThreadsAChance();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.size(), 10u);

  EXPECT_EQ(ch.Receive(), 0);
  EXPECT_TRUE(WaitFor([&] { return sent.load(); }));
  sender.join();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(ch.Receive(), i);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, KeepsEachSendersOrder) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 5000;
  Channel<std::pair<int, int>> ch(10);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&ch, s] {
      for (int i = 0; i < kPerSender; ++i) ch.Send({s, i});
    });
  }
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    const std::optional<std::pair<int, int>> v = ch.Receive();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->second, next[v->first]) << "sender " << v->first;
    ++next[v->first];
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(ch.size(), 0u);
}

TEST(ChannelTest, RendezvousSendReturnsOnlyAfterTheReceive) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // no room ever, so no waiting receiver can be bypassed

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  GiveOtherThreadsAChance();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 42);
  EXPECT_TRUE(WaitFor([&] { return sent.load(); }));
  sender.join();
}

TEST(ChannelTest, RendezvousSenderNeverRunsAhead) {
  constexpr int kCount = 2000;
  Channel<int> ch(0);
  std::atomic<int> returned{0};  // how many Sends have returned
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      ch.Send(i);
      returned = i + 1;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    // Send i cannot have returned before value i is taken.
    ASSERT_LE(returned.load(), i);
    ASSERT_EQ(ch.Receive(), i);
  }
  sender.join();
}

TEST(ChannelTest, CloseWakesBlockedReceiver) {
  Channel<int> ch(10);
  std::optional<int> got = 7;
  std::thread receiver([&] { got = ch.Receive(); });
  GiveOtherThreadsAChance();
  ch.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChannelTest, StopRequestWakesBlockedReceiverAndLeavesTheQueue) {
  Channel<int> ch(10);
  std::optional<int> got = 7;
  std::jthread receiver([&](std::stop_token stop) { got = ch.Receive(stop); });
  GiveOtherThreadsAChance();
  receiver.request_stop();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  // A receive with its stop already requested takes nothing; the channel stays usable.
  ASSERT_TRUE(ch.Send(1));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(ch.Receive(stopped.get_token()), std::nullopt);
  EXPECT_EQ(ch.Receive(std::stop_source().get_token()), 1);
}

TEST(ChannelTest, CloseWakesBlockedSenders) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  std::optional<bool> full_result;
  std::thread blocked([&] { full_result = full.Send(2); });

  Channel<int> rendezvous(0);
  std::optional<bool> rendezvous_result;
  std::thread waiting([&] { rendezvous_result = rendezvous.Send(3); });

  // The rendezvous value is queued while its sender waits for a receiver.
  ASSERT_TRUE(WaitFor([&] { return rendezvous.size() == 1; }));
  GiveOtherThreadsAChance();
  full.Close();
  rendezvous.Close();
  blocked.join();
  waiting.join();
  // A sender still waiting for room drops its value; the rendezvous value was queued
  // before the close and stays for receivers to drain.
  EXPECT_EQ(full_result, false);
  EXPECT_EQ(rendezvous_result, true);
  EXPECT_EQ(full.Receive(), 1);
  EXPECT_EQ(full.Receive(), std::nullopt);
}

TEST(ChannelTest, ClosedChannelRefusesSendsAndDrains) {
  Channel<int> ch(10);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

}  // namespace
}  // namespace tavrind::base
