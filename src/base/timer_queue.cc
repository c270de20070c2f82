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

TimerId TimerHeap::Push(TimePoint due, std::function<void()> callback) {
  const TimerId id = next_id_++;
  entries_.push_back(Entry{due, id, std::move(callback)});
  std::push_heap(entries_.begin(), entries_.end(), Later);
  return id;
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

TimerQueue::TimerQueue(const Clock& clock) : clock_(clock), thread_([this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  thread_.join();
}

TimerId TimerQueue::Schedule(Duration delay, std::function<void()> callback) {
  TimerId id;
  {
    MutexLock lock(mu_);
    id = heap_.Push(SaturatingAdd(clock_.Now(), delay), std::move(callback));
  }
  // The new timer may be due before the one the thread sleeps for.
  cv_.SignalAll();
  return id;
}

void TimerQueue::Wake() {
  { MutexLock lock(mu_); }
  cv_.SignalAll();
}

size_t TimerQueue::Pending() {
  MutexLock lock(mu_);
  return heap_.size();
}

void TimerQueue::Run() {
  mu_.Lock();
  while (!stopping_) {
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
