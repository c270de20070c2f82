// Reading a descriptor to its end: the one loop for configuration files, command output
// and captured logs, and the size of the buffer it reads with. Safe from any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrind::base {

// Bytes asked of one read(2) by the loops that read a whole file or pipe: large enough that
// the system call cost vanishes beside the copying, small enough for a thread's stack.
inline constexpr size_t kReadBufferBytes = 64 * 1024;

struct [[nodiscard]] ReadToEndResult {
  int error = 0;           // the errno of a failed read, else 0
  bool too_large = false;  // stopped because `*out` would have grown past the limit
  bool ok() const { return error == 0 && !too_large; }
};

// Appends what `fd` gives until its end, retrying interrupted reads. Stops at the first
// failed read, or before a read would take `*out` past `limit` bytes (what that read
// returned is then not appended).
inline ReadToEndResult ReadToEnd(int fd, std::string* out, size_t limit = SIZE_MAX) {
  char buf[kReadBufferBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, false};
    }
    if (n == 0) return {};
    if (out->size() + static_cast<size_t>(n) > limit) return {0, true};
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tavrind::base
