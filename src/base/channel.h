// Channel<T>: a bounded blocking queue, the only hand-off between the daemon's threads.
// Any number of threads may send and receive. Send blocks while the channel is full,
// Receive while it is empty; neither spins. A capacity of 0 makes a rendezvous: Send
// returns only once a receiver has taken the value. The lock `mu_` guards the queued items,
// the send and receive counts and the closed flag.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tavrind::base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues the value. With capacity 0, also waits until a receiver
  // has taken it. Returns false (dropping the value) only if the channel is closed.
  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && !HasRoom()) not_full_.Wait(mu_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++sent_;
    not_empty_.Signal();
    if (capacity_ == 0) {
      while (!closed_ && received_ < ticket) taken_cv_.Wait(mu_);
    }
    return true;
  }

  // Send that also gives up once `stop` is requested: it then returns false and drops the
  // value. A producer blocked on a busy consumer can so be stopped and joined without
  // closing the channel under the consumer.
  bool Send(T value, std::stop_token stop) EXCLUDES(mu_) {
    // Declared before the lock so that it is destroyed after it: the callback takes mu_.
    std::stop_callback wake(stop, [this] {
      MutexLock lock(mu_);
      not_full_.SignalAll();
      taken_cv_.SignalAll();
    });
    MutexLock lock(mu_);
    while (!stop.stop_requested() && !closed_ && !HasRoom()) not_full_.Wait(mu_);
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++sent_;
    not_empty_.Signal();
    if (capacity_ == 0) {
      while (!stop.stop_requested() && !closed_ && received_ < ticket) taken_cv_.Wait(mu_);
    }
    return true;
  }

  // Queues the value only if there is room right now; never waits.
  bool TrySend(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    ++sent_;
    not_empty_.Signal();
    return true;
  }

  // Waits for a value. Returns nullopt once the channel is closed and empty.
  std::optional<T> Receive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) not_empty_.Wait(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeFront();
  }

  // Receive that also gives up once `stop` is requested: it then returns nullopt and leaves
  // what is queued. A consumer blocked on an idle producer can so be stopped and joined
  // without closing the channel under the producer.
  std::optional<T> Receive(std::stop_token stop) EXCLUDES(mu_) {
    // Declared before the lock so that it is destroyed after it: the callback takes mu_.
    std::stop_callback wake(stop, [this] {
      MutexLock lock(mu_);
      not_empty_.SignalAll();
    });
    MutexLock lock(mu_);
    while (!stop.stop_requested() && !closed_ && items_.empty()) not_empty_.Wait(mu_);
    if (stop.stop_requested() || items_.empty()) return std::nullopt;
    return TakeFront();
  }

  // Takes a value if one is queued; never waits.
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeFront();
  }

  // Wakes every waiter; later sends fail and receives drain what is left.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.SignalAll();
    not_empty_.SignalAll();
    taken_cv_.SignalAll();
  }

  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  // Sets a function that runs each time a receiver takes a value, with the channel's lock
  // held: it must be quick, must not block and must not use the channel. A sender that
  // waits on something else besides room (a poll of its own) learns from it that room was
  // made. Set it before any other thread uses the channel.
  void SetOnTake(std::function<void()> on_take) { on_take_ = std::move(on_take); }

 private:
  // A rendezvous channel still holds one value while its sender waits for the taker.
  bool HasRoom() const REQUIRES(mu_) { return items_.size() < std::max<size_t>(capacity_, 1); }

  T TakeFront() REQUIRES(mu_) {
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    not_full_.Signal();
    if (capacity_ == 0) taken_cv_.SignalAll();
    if (on_take_) on_take_();
    return value;
  }

  const size_t capacity_;
  std::function<void()> on_take_;  // set before the channel is shared, then only read
  mutable Mutex mu_;
  CondVar not_full_;   // signalled when an item is taken
  CondVar not_empty_;  // signalled when an item is queued
  CondVar taken_cv_;   // rendezvous only: signalled when an item is taken
  std::deque<T> items_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t received_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrind::base
