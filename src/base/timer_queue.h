// One-shot timers run by a single thread per queue: a min-heap of due times on a monotonic
// clock, so any number of pending timers costs memory only, never a thread each.
//
// TimerHeap is the plain data structure (not thread-safe; its owner locks). TimerQueue owns
// the heap, its lock `mu_` (guarding the heap) and, unless its owner drives it, the thread
// that runs the callbacks. Any thread may call Schedule. Callbacks run on the queue's
// thread (or on the thread that calls RunDue), one at a time per caller, with no lock of
// the queue held, so a callback may wait for other locks (and even schedule further
// timers) without blocking Schedule callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tavrind::base {

class TimerHeap {
 public:
  // Adds a timer due at `due`. Timers due at the same time run in the order they were added.
  void Push(TimePoint due, std::function<void()> callback);

  // The earliest due time, if any timer is pending.
  std::optional<TimePoint> NextDue() const;

  // Removes and returns the earliest timer if it is due at `now` (due <= now).
  std::optional<std::function<void()>> PopDue(TimePoint now);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    TimePoint due;
    uint64_t seq;  // increasing: breaks ties in the order of Push
    std::function<void()> callback;
  };
  // std::push_heap builds a max-heap: "later" ranks lower so the earliest is on top.
  static bool Later(const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }

  std::vector<Entry> entries_;
  uint64_t next_seq_ = 1;
};

class TimerQueue {
 public:
  // Who runs the due callbacks: a thread of the queue's own, or whoever calls RunDue (a
  // replay that moves a fake clock and wants each timer to fire at a known point).
  enum class Driver : uint8_t { kOwnThread, kCaller };

  // `clock` must outlive the queue. With kOwnThread the thread starts here and inherits
  // the caller's signal mask; with kCaller no thread is started.
  explicit TimerQueue(const Clock& clock = SteadyClock::Instance(),
                      Driver driver = Driver::kOwnThread);
  // Stops the thread after any running callback; pending timers are dropped, not run.
  ~TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `callback` on the queue's thread once `delay` has passed on the clock (at once for
  // zero or a negative delay).
  void Schedule(Duration delay, std::function<void()> callback) EXCLUDES(mu_);

  // Makes the thread look at the clock again; for clocks that tests move by hand.
  void Wake() EXCLUDES(mu_);

  // Runs, on the calling thread and in due order, every timer due by the clock's time,
  // including those that the callbacks schedule due by then. Returns how many ran. On a
  // queue with its own thread, that thread may take some of them first.
  size_t RunDue() EXCLUDES(mu_);

  // Timers not yet started.
  size_t Pending() EXCLUDES(mu_);

 private:
  void Run(const std::stop_token& stop) EXCLUDES(mu_);

  const Clock& clock_;
  Mutex mu_;
  CondVar cv_;  // signalled when the heap changes or a stop is requested
  TimerHeap heap_ GUARDED_BY(mu_);
  // Last: starts after every other member is ready, and is stopped and joined first.
  std::jthread thread_;
};

}  // namespace tavrind::base
