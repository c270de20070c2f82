// The monotonic clock that windows, periods and timers read, behind an interface so that
// tests can set the time by hand. Every implementation here is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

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

// The wall-clock time (Unix nanoseconds) of `t`, a time of `clock`, as of the moment of
// the call: what is kept across a restart, where the monotonic clock starts again.
inline int64_t WallNanos(const Clock& clock, TimePoint t) {
  const auto wall_now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<Duration>(wall_now + (t - clock.Now())).count();
}

// The time of `clock` that the wall-clock time `unix_ns` stands for, as of the moment of
// the call (the inverse of WallNanos).
inline TimePoint FromWallNanos(const Clock& clock, int64_t unix_ns) {
  const auto wall_now = std::chrono::system_clock::now().time_since_epoch();
  return clock.Now() + (Duration(unix_ns) - std::chrono::duration_cast<Duration>(wall_now));
}

}  // namespace tavrind::base
