// Shared pieces of the watcher tests: a consumer thread that records every delivered line,
// and the captured daemon log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "support/test_support.h"
#include "watcher/watcher.h"

namespace tavrind::watcher {

// Receives batches from a watcher's Lines on a thread of its own and records their lines.
// Closes Lines on destruction (the daemon never does; tests must end their consumer).
class Collector {
 public:
  explicit Collector(LogWatcher& w) : w_(w), thread_([this] { Loop(); }) {}
  ~Collector() {
    w_.Lines.Close();
    thread_.join();
  }

  std::vector<LogEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const LogEvent& e : Events()) out.push_back(e.Text);
    return out;
  }
  // The events from the n-th on.
  std::vector<LogEvent> EventsFrom(size_t n) const {
    std::lock_guard lock(mu_);
    if (n >= events_.size()) return {};
    return std::vector<LogEvent>(events_.begin() + static_cast<ptrdiff_t>(n), events_.end());
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  bool WaitForCount(size_t n) const {
    return testing::WaitFor([&] { return Count() >= n; }, std::chrono::seconds(30));
  }

 private:
  void Loop() {
    while (auto batch = w_.Lines.Receive()) {
      std::lock_guard lock(mu_);
      for (LogEvent& e : *batch) events_.push_back(std::move(e));
    }
  }

  LogWatcher& w_;
  mutable std::mutex mu_;
  std::vector<LogEvent> events_;
  std::thread thread_;
};

using testing::CapturedLog;

}  // namespace tavrind::watcher
