// The daemon's own log. Owns the log file descriptor (opened once, append-only,
// close-on-exec, never closed), FileLogger (the log file alone) and the default logger
// (standard output, then the log file), which serves only the fatal exits of start-up.
//
// Threads: Setup runs on the main thread before any other thread exists. After that, any
// thread may write; each logger serialises its records with its own lock and hands each
// record to the kernel in one write, so records never interleave.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tavrind::logger {

// Writes whole records: "YYYY/MM/DD HH:MM:SS " (local time), the message, and a line break
// unless the message already ends with one. A record goes to each destination in turn,
// and stops at the first destination that does not take it whole. Write errors are
// swallowed: a lost record is not reported.
class Logger {
 public:
  explicit Logger(std::vector<int> destinations) : destinations_(std::move(destinations)) {}
  void Write(std::string_view message) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  const std::vector<int> destinations_;  // descriptors; not owned
};

// The header that starts every record: the local time as "YYYY/MM/DD HH:MM:SS ". This
// module is the one place that knows its form; readers of the log use StripHeader.
inline constexpr size_t kHeaderSize = 20;

// The header for the current local time.
std::string Header();

// A line of the log without the header that starts it. A line that starts with none (the
// continuation of a record that holds line breaks) comes back unchanged.
std::string_view StripHeader(std::string_view line);

// Creates the log directory (and missing parents, mode 0755), opens the log file
// (O_WRONLY|O_APPEND|O_CREAT|O_CLOEXEC, mode 0644) and sets up both loggers. On failure
// writes the FATAL message to standard output without header and exits with status 1.
void Setup(const std::string& path);

// Points FileLogger at an already open descriptor (tests only); not owned.
void SetupForTest(int fd);

// The logger for ordinary messages: the log file only. Null before Setup.
Logger* FileLogger();

// Writes one record through FileLogger. The format is fmt's; messages keep their exact
// text, with "{}" where the message has %s, %d or %v.
template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = FileLogger()) l->Write(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one record through the default logger (standard output, then the log file)
// and ends the process with status 1.
[[noreturn]] void FatalMessage(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

// Writes text to a descriptor as it stands, retrying short writes (no header).
void WriteRaw(int fd, std::string_view text);

}  // namespace tavrind::logger
