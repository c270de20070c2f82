// LineSplitter: cuts bytes that arrive in pieces (reads of a file) into lines, without their
// line feed. The start of a line not yet ended is kept until a later piece ends it.
//
// A line longer than the cap is delivered as its first `cap` bytes, marked as cut, and the
// rest of it up to its line feed is skipped: one hostile line cannot grow the memory of its
// reader without bound. Lines within the cap are delivered whole.
//
// Not thread-safe: the reader of the stream owns it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrind::base {

class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Calls emit(std::string_view line, bool cut) -> bool for each line that `piece` ends (or
  // cuts at the cap), and keeps what follows the last line feed. A line view lives until emit
  // returns. Stops and returns false as soon as emit does.
  template <typename Emit>
  bool Feed(std::string_view piece, Emit&& emit) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    if (skipping_) {
      const char* lf = FindLineFeed(p, end);
      if (lf == nullptr) return true;
      skipping_ = false;
      p = lf + 1;
    }
    while (p < end) {
      const char* lf = FindLineFeed(p, end);
      const size_t room = max_line_bytes_ - partial_.size();
      const size_t len = static_cast<size_t>((lf == nullptr ? end : lf) - p);
      if (len > room) {
        if (!Deliver(p, p + room, /*cut=*/true, emit)) return false;
        if (lf == nullptr) {
          skipping_ = true;
          return true;
        }
      } else if (lf == nullptr) {
        partial_.append(p, end);
        return true;
      } else if (!Deliver(p, lf, /*cut=*/false, emit)) {
        return false;
      }
      p = lf + 1;
    }
    return true;
  }

  // The data ended (for now) before a line feed: hands the unfinished line, if any, to emit as
  // a line of its own. What comes later starts a new line.
  template <typename Emit>
  bool Flush(Emit&& emit) {
    if (partial_.empty()) return true;
    const bool go_on = emit(std::string_view(partial_), false);
    ClearPartial();
    return go_on;
  }

  // Forgets the unfinished line and any skip in progress (the stream starts over).
  void Reset() {
    ClearPartial();
    skipping_ = false;
  }

  size_t max_line_bytes() const { return max_line_bytes_; }
  // Bytes of the unfinished line kept so far.
  size_t pending() const { return partial_.size(); }

 private:
  static const char* FindLineFeed(const char* from, const char* to) {
    return static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
  }

  // Emits the kept start of a line followed by [from, to).
  template <typename Emit>
  bool Deliver(const char* from, const char* to, bool cut, Emit& emit) {
    if (partial_.empty()) return emit(std::string_view(from, static_cast<size_t>(to - from)), cut);
    partial_.append(from, to);
    const bool go_on = emit(std::string_view(partial_), cut);
    ClearPartial();
    return go_on;
  }

  // Empties the kept start of a line; the memory of a long one is given back.
  void ClearPartial() {
    if (partial_.capacity() > kKeptCapacity) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
  }

  static constexpr size_t kKeptCapacity = 64 * 1024;

  size_t max_line_bytes_;
  std::string partial_;    // the start of a line not yet ended
  bool skipping_ = false;  // the rest of a line longer than the cap is being skipped
};

}  // namespace tavrind::base
