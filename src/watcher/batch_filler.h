// BatchFiller: fills a LineBatch line by line for the hand-off, reusing the events (and
// their text buffers) of a batch the consumer gave back. Used by the reading thread only,
// for files and for the journal alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "watcher/watcher.h"

namespace tavrind::watcher {

// Text buffers larger than this are not kept for reuse, so one huge line does not pin its
// memory in a recycled batch.
inline constexpr size_t kMaxReusedLineCapacity = 4096;

// Fills a batch line by line, reusing the events (and their text buffers) that a recycled
// batch already holds.
class BatchFiller {
 public:
  explicit BatchFiller(LineBatch batch) : batch_(std::move(batch)) {}

  // The next event to fill, its text empty.
  LogEvent& Next(std::string_view filename) {
    if (used_ == batch_.size()) batch_.emplace_back();
    LogEvent& event = batch_[used_++];
    if (event.Text.capacity() > kMaxReusedLineCapacity) {
      std::string().swap(event.Text);
    } else {
      event.Text.clear();
    }
    event.Filename = filename;
    return event;
  }

  bool empty() const { return used_ == 0; }
  size_t size() const { return used_; }

  // The filled batch, without the unused events of its previous round.
  LineBatch Take() {
    batch_.resize(used_);
    used_ = 0;
    return std::move(batch_);
  }

 private:
  LineBatch batch_;
  size_t used_ = 0;
};

}  // namespace tavrind::watcher
