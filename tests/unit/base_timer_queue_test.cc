// Timer heap order and the timer queue's thread: due times, ties, zero and huge delays,
// callbacks that block, stopping with timers pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timer_queue.h"
#include "support/test_support.h"

namespace tavrind::base {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(TimerHeapTest, PopsInDueOrderThenInsertionOrder) {
  TimerHeap heap;
  const TimePoint t0{};
  std::vector<int> fired;
  heap.Push(t0 + seconds(30), [&] { fired.push_back(30); });
  heap.Push(t0 + seconds(10), [&] { fired.push_back(10); });
  heap.Push(t0 + seconds(20), [&] { fired.push_back(20); });
  heap.Push(t0 + seconds(10), [&] { fired.push_back(11); });  // same time, added later
  ASSERT_EQ(heap.NextDue(), t0 + seconds(10));

  EXPECT_FALSE(heap.PopDue(t0 + seconds(9)));  // nothing due a second early
  while (auto cb = heap.PopDue(t0 + seconds(20))) (*cb)();
  EXPECT_EQ(fired, (std::vector<int>{10, 11, 20}));
  EXPECT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap.NextDue(), t0 + seconds(30));
  while (auto cb = heap.PopDue(t0 + hours(1))) (*cb)();
  EXPECT_EQ(fired.back(), 30);
  EXPECT_FALSE(heap.NextDue());
}

TEST(TimerQueueTest, RunsCallbacksOnItsOwnThreadInDueOrder) {
  FakeClock clock;
  TimerQueue queue(clock);
  std::mutex mu;
  std::vector<int> fired;
  std::thread::id callback_thread;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      fired.push_back(n);
      callback_thread = std::this_thread::get_id();
    };
  };
  queue.Schedule(seconds(30), record(30));
  queue.Schedule(seconds(10), record(10));
  queue.Schedule(seconds(20), record(20));
  // Due at once: it runs before anything later, so when it has run the others have not.
  queue.Schedule(seconds(0), record(0));
  auto fired_count = [&] {
    std::lock_guard lock(mu);
    return fired.size();
  };
  ASSERT_TRUE(testing::WaitFor([&] { return fired_count() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fired, std::vector<int>{0});
    EXPECT_EQ(queue.Pending(), 3u);
    EXPECT_NE(callback_thread, std::this_thread::get_id());
  }
  clock.Advance(seconds(25));
  queue.Wake();
  ASSERT_TRUE(testing::WaitFor([&] { return fired_count() == 3; }));
  EXPECT_EQ(queue.Pending(), 1u);
  clock.Advance(seconds(5));
  queue.Wake();
  ASSERT_TRUE(testing::WaitFor([&] { return fired_count() == 4; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{0, 10, 20, 30}));
}

TEST(TimerQueueTest, CallerDrivenQueueRunsDueTimersOnlyInRunDue) {
  FakeClock clock;
  TimerQueue queue(clock, TimerQueue::Driver::kCaller);
  std::vector<int> fired;
  queue.Schedule(seconds(20), [&] { fired.push_back(20); });
  queue.Schedule(seconds(10), [&] {
    fired.push_back(10);
    // Scheduled by a callback and already due: the same RunDue runs it.
    queue.Schedule(seconds(0), [&] { fired.push_back(0); });
  });
  queue.Schedule(Duration::max(), [&] { fired.push_back(-1); });
  EXPECT_EQ(queue.RunDue(), 0u);
  clock.Advance(seconds(9));
  EXPECT_EQ(queue.RunDue(), 0u);
  clock.Advance(seconds(1));  // exactly due
  EXPECT_EQ(queue.RunDue(), 2u);
  EXPECT_EQ(fired, (std::vector<int>{10, 0}));
  clock.Advance(hours(1));
  EXPECT_EQ(queue.RunDue(), 1u);
  EXPECT_EQ(fired, (std::vector<int>{10, 0, 20}));
  EXPECT_EQ(queue.Pending(), 1u);
}

TEST(TimerQueueTest, NegativeDelayIsDueAtOnceAndHugeDelayNeverWraps) {
  TimerQueue queue;
  std::atomic<bool> huge_fired{false}, negative_fired{false};
  // If the due time wrapped round, this would be the earliest timer of all and run first.
  queue.Schedule(Duration::max(), [&] { huge_fired = true; });
  queue.Schedule(-hours(1), [&] { negative_fired = true; });
  ASSERT_TRUE(testing::WaitFor([&] { return negative_fired.load(); }));
  EXPECT_FALSE(huge_fired);
  EXPECT_EQ(queue.Pending(), 1u);
}

TEST(TimerQueueTest, BlockedCallbackDoesNotBlockScheduling) {
  TimerQueue queue;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> ran{0};
  // The first callback waits for a lock the test holds, as UnbanIP waits for a manager.
  queue.Schedule(Duration::zero(), [&] {
    std::lock_guard wait(gate);
    ++ran;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return queue.Pending() == 0; }));
  for (int i = 0; i < 100; ++i) queue.Schedule(Duration::zero(), [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  hold.unlock();
  ASSERT_TRUE(testing::WaitFor([&] { return ran == 101; }));
}

TEST(TimerQueueTest, CallbackMayScheduleAnother) {
  TimerQueue queue;
  std::atomic<bool> second{false};
  queue.Schedule(Duration::zero(),
                 [&] { queue.Schedule(Duration::zero(), [&] { second = true; }); });
  EXPECT_TRUE(testing::WaitFor([&] { return second.load(); }));
}

TEST(TimerQueueTest, DestructionDropsPendingTimers) {
  std::atomic<int> ran{0};
  {
    TimerQueue queue;
    for (int i = 0; i < 1000; ++i) queue.Schedule(hours(1), [&] { ++ran; });
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tavrind::base
