// What the end-to-end benchmarks share to drive the test daemon as a process: reading its
// log as it grows, appending to a followed file, and summing up repeated runs.
#pragma once

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrind::bench {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the log holds `text` after `*from` (then moved past it), woken by inotify on
// each write to it.
inline bool WaitForLog(int inotify_fd, const std::string& log, const std::string& text,
                       size_t* from, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const std::string content = ReadAll(log);
    if (const size_t at = content.find(text, *from); at != std::string::npos) {
      *from = at + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(inotify_fd, &set);
    timeval tv{0, 100000};
    if (select(inotify_fd + 1, &set, nullptr, nullptr, &tv) > 0) {
      (void)!read(inotify_fd, buf, sizeof buf);
    }
  }
}

// Writes all of `data`, as one append where the kernel allows.
inline void WriteAllFd(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The median of the runs; -1 when there were none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each run's rate in thousands, as "1079k 968k 958k".
inline std::string Rates(const std::vector<double>& v) {
  std::string out;
  for (const double r : v) {
    out += (out.empty() ? "" : " ") + std::to_string(std::lround(r / 1000)) + "k";
  }
  return out;
}

}  // namespace tavrind::bench
