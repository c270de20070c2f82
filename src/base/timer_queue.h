// One-shot timers run by a single thread per queue: a min-heap of due times on a monotonic
// clock, so any number of pending timers costs memory only, never a thread each.
//
// TimerHeap is the plain data structure (not thread-safe; its owner locks). TimerQueue owns
// the heap, its lock `mu_` (guarding the heap and `stopping_`) and the thread that runs the
// callbacks. Any thread may call Schedule. Callbacks run on the queue's thread, one at a
// time, with no lock of the queue held, so a callback may wait for other locks (and even
// schedule further timers) without blocking Schedule callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tavrind::base {

using TimerId = uint64_t;

class TimerHeap {
 public:
  // Adds a timer due at `due`. Timers due at the same time run in the order they were added.
  TimerId Push(TimePoint due, std::function<void()> callback);

  // The earliest due time, if any timer is pending.
  std::optional<TimePoint> NextDue() const;

  // Removes and returns the earliest timer if it is due at `now` (due <= now).
  std::optional<std::function<void()>> PopDue(TimePoint now);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    TimePoint due;
    TimerId id;  // increasing: breaks ties in the order of Push
    std::function<void()> callback;
  };
  // std::push_heap builds a max-heap: "later" ranks lower so the earliest is on top.
  static bool Later(const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due > b.due : a.id > b.id;
  }

  std::vector<Entry> entries_;
  TimerId next_id_ = 1;
};

class TimerQueue {
 public:
  // `clock` must outlive the queue. The thread starts here and inherits the caller's
  // signal mask.
  explicit TimerQueue(const Clock& clock = SteadyClock::Instance());
  // Stops the thread after any running callback; pending timers are dropped, not run.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `callback` on the queue's thread once `delay` has passed on the clock (at once for
  // zero or a negative delay). Returns the timer's handle.
  TimerId Schedule(Duration delay, std::function<void()> callback) EXCLUDES(mu_);

  // Makes the thread look at the clock again; for clocks that tests move by hand.
  void Wake() EXCLUDES(mu_);

  // Timers not yet started.
  size_t Pending() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const Clock& clock_;
  Mutex mu_;
  CondVar cv_;  // signalled when the heap changes or the queue stops
  TimerHeap heap_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts after every other member is ready
};

}  // namespace tavrind::base
