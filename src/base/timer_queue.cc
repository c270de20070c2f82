#include "base/timer_queue.h"

#include <algorithm>
#include <utility>

namespace tavrind::base {
namespace {

// A ban time of centuries must mean "practically never", not wrap round to "at once".
TimePoint SaturatingAdd(TimePoint t, Duration d) {
  const Duration::rep now = t.time_since_epoch().count();
  Duration::rep sum;
  if (__builtin_add_overflow(now, d.count(), &sum)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Duration(sum));
}

// The longest single sleep. The condition variable adds the wait to its own clock's time,
// which must not overflow; the loop simply looks again after this.
constexpr Duration kMaxWait = std::chrono::hours(1);

}  // namespace

void TimerHeap::Push(TimePoint due, std::function<void()> callback) {
  entries_.push_back(Entry{due, next_seq_++, std::move(callback)});
  std::push_heap(entries_.begin(), entries_.end(), Later);
}

std::optional<TimePoint> TimerHeap::NextDue() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().due;
}

std::optional<std::function<void()>> TimerHeap::PopDue(TimePoint now) {
  if (entries_.empty() || entries_.front().due > now) return std::nullopt;
  std::pop_heap(entries_.begin(), entries_.end(), Later);
  std::function<void()> callback = std::move(entries_.back().callback);
  entries_.pop_back();
  return callback;
}

TimerQueue::TimerQueue(const Clock& clock, Driver driver) : clock_(clock) {
  if (driver == Driver::kOwnThread) {
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  }
}

void TimerQueue::Schedule(Duration delay, std::function<void()> callback) {
  bool earliest = false;
  {
    MutexLock lock(mu_);
    const TimePoint due = SaturatingAdd(clock_.Now(), delay);
    const std::optional<TimePoint> next = heap_.NextDue();
    earliest = !next || due < *next;
    heap_.Push(due, std::move(callback));
  }
  // Only a timer due before the one the thread sleeps for changes its sleep: waking it for
  // every timer cost a thread switch per ban when a hundred thousand were restored.
  if (earliest) cv_.SignalAll();
}

void TimerQueue::Wake() {
  { MutexLock lock(mu_); }
  cv_.SignalAll();
}

size_t TimerQueue::RunDue() {
  size_t ran = 0;
  for (;;) {
    std::optional<std::function<void()>> due;
    {
      MutexLock lock(mu_);
      due = heap_.PopDue(clock_.Now());
    }
    if (!due) return ran;
    (*due)();
    ++ran;
  }
}

size_t TimerQueue::Pending() {
  MutexLock lock(mu_);
  return heap_.size();
}

void TimerQueue::Run(const std::stop_token& stop) {
  // Runs on the thread that requests the stop, before the join: the lock orders it with
  // the loop's check, so the wake-up cannot fall between the check and the wait.
  std::stop_callback wake(stop, [this] { Wake(); });
  mu_.Lock();
  while (!stop.stop_requested()) {
    if (std::optional<std::function<void()>> due = heap_.PopDue(clock_.Now())) {
      // Never hold the queue's lock while a callback runs: it may wait a long time for
      // another lock, and Schedule must not wait behind it.
      mu_.Unlock();
      (*due)();
      due.reset();  // release what the callback captured outside the lock too
      mu_.Lock();
      continue;
    }
    if (std::optional<TimePoint> next = heap_.NextDue()) {
      cv_.WaitFor(mu_, std::min<Duration>(*next - clock_.Now(), kMaxWait));
    } else {
      cv_.Wait(mu_);
    }
  }
  mu_.Unlock();
}

}  // namespace tavrind::base
