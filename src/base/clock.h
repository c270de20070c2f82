// The monotonic clock that windows, periods and timers read, behind an interface so that
// tests can set the time by hand. Every implementation here is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace tavrind::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The real monotonic clock; setting the wall clock does not move it.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  // The process-wide instance; it has no state.
  static const SteadyClock& Instance() {
    static const SteadyClock clock;
    return clock;
  }
};

// A clock for tests: it stands still until told to move.
class FakeClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(Duration(now_ns_.load())); }
  void Set(TimePoint t) { now_ns_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { now_ns_.fetch_add(d.count()); }

 private:
  std::atomic<Duration::rep> now_ns_{Duration(std::chrono::hours(1000)).count()};
};

}  // namespace tavrind::base
