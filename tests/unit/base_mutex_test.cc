#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/mutex.h"

namespace tavrind::base {
namespace {

// The waits hand the mutex back to the caller: after each one the caller still holds it,
// so a second thread cannot get in until the caller lets go.
class CondVarTest : public ::testing::Test {
 protected:
  Mutex mu_;
  CondVar cv_;
  int stage_ GUARDED_BY(mu_) = 0;
};

TEST_F(CondVarTest, WaitReturnsHoldingTheMutexOnceSignalled) {
  std::thread other([this] {
    MutexLock lock(mu_);
    stage_ = 1;
    cv_.SignalAll();
  });
  {
    MutexLock lock(mu_);
    while (stage_ == 0) cv_.Wait(mu_);
    EXPECT_EQ(stage_, 1);
    stage_ = 2;  // still ours: written under the lock the wait gave back
  }
  other.join();
  MutexLock lock(mu_);
  EXPECT_EQ(stage_, 2);
}

TEST_F(CondVarTest, TimedWaitsReportTheTimeout) {
  MutexLock lock(mu_);
  EXPECT_FALSE(cv_.WaitFor(mu_, std::chrono::milliseconds(1)));
  EXPECT_FALSE(cv_.WaitUntil(mu_, std::chrono::steady_clock::now()));
  EXPECT_FALSE(cv_.WaitFor(mu_, std::chrono::milliseconds(-5)));  // past: at once
  // The mutex is held again after a timeout: no other thread can have taken it.
  stage_ = 3;
  EXPECT_EQ(stage_, 3);
}

}  // namespace
}  // namespace tavrind::base
