// Channel<T>: a bounded blocking queue, the only hand-off between the daemon's threads.
// Any number of threads may send and receive. Send blocks while the channel is full,
// Receive while it is empty; neither spins. A capacity of 0 makes a rendezvous: Send
// returns only once a receiver has taken the value.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tavrind::base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues the value. With capacity 0, also waits until a receiver
  // has taken it. Returns false (dropping the value) only if the channel is closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++sent_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      taken_cv_.wait(lock, [&] { return closed_ || received_ >= ticket; });
    }
    return true;
  }

  // Send that also gives up once `stop` is requested: it then returns false and drops the
  // value. A producer blocked on a busy consumer can so be stopped and joined without
  // closing the channel under the consumer.
  bool Send(T value, std::stop_token stop) {
    // Declared before the lock so that it is destroyed after it: the callback takes mu_.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      not_full_.notify_all();
      taken_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return stop.stop_requested() || closed_ || items_.size() < std::max<size_t>(capacity_, 1);
    });
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++sent_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      taken_cv_.wait(lock, [&] { return stop.stop_requested() || closed_ || received_ >= ticket; });
    }
    return true;
  }

  // Queues the value only if there is room right now; never waits.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    ++sent_;
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value. Returns nullopt once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();
    return value;
  }

  // Takes a value if one is queued; never waits.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();
    return value;
  }

  // Wakes every waiter; later sends fail and receives drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;   // signalled when an item is taken
  std::condition_variable not_empty_;  // signalled when an item is queued
  std::condition_variable taken_cv_;   // rendezvous only: signalled when an item is taken
  std::deque<T> items_;                // guarded by mu_
  uint64_t sent_ = 0;                  // guarded by mu_
  uint64_t received_ = 0;              // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

}  // namespace tavrind::base
