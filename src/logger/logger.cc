#include "logger/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/os_error.h"

namespace tavrind::logger {
namespace {

// Set by Setup on the main thread before any other thread exists and only read afterwards.
// Atomic only so that tests, which may set up a logger more than once per process, stay
// free of data races; the daemon sets each exactly once.
std::atomic<Logger*> file_logger{nullptr};
std::atomic<Logger*> default_logger{nullptr};

// Every logger ever made stays reachable from here and is never freed (tests may set up
// several in one process), so no thread can write into a destroyed logger.
Logger* Keep(std::unique_ptr<Logger> logger) {
  static auto* const kept = std::make_unique<std::vector<std::unique_ptr<Logger>>>().release();
  kept->push_back(std::move(logger));
  return kept->back().get();
}

// Hands all of `text` to the kernel in one write where it can; retries only after a short
// write or EINTR. Returns false when the destination did not take it all.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Header() {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char buf[64];
  size_t n = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

std::string_view StripHeader(std::string_view line) {
  // The header's shape: 'd' a digit, anything else itself.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  static_assert(kShape.size() == kHeaderSize);
  if (line.size() < kHeaderSize) return line;
  for (size_t i = 0; i < kHeaderSize; ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[i]) return line;
  }
  return line.substr(kHeaderSize);
}

void Logger::Write(std::string_view message) {
  std::string record = Header();
  record.append(message);
  if (message.empty() || message.back() != '\n') record.push_back('\n');
  base::MutexLock lock(mu_);
  for (int fd : destinations_) {
    if (!WriteAll(fd, record)) break;
  }
}

void WriteRaw(int fd, std::string_view text) { WriteAll(fd, text); }

namespace {

// Creates `dir` and its missing parents with mode 0755.
base::Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status::Ok();
    return base::OsError("mkdir", dir, ENOTDIR);
  }
  // Create the parent first, then this directory.
  size_t end = dir.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = dir.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      std::string parent = dir.substr(0, slash);
      if (base::Status err = MakeDirs(parent); !err.ok()) return err;
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int saved = errno;
    // Another process may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Status::Ok();
    return base::OsError("mkdir", dir, saved);
  }
  return base::Status::Ok();
}

}  // namespace

void Setup(const std::string& path) {
  std::string dir = ".";
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  if (base::Status err = MakeDirs(dir); !err.ok()) {
    WriteRaw(STDOUT_FILENO,
             fmt::format(" FATAL: Could not create log directory {}: {}\n", dir, err.error()));
    ::_exit(1);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int saved = errno;
    WriteRaw(STDOUT_FILENO, fmt::format(" FATAL: Could not open log file {}: {}\n", path,
                                        base::OsError("open", path, saved)));
    ::_exit(1);
  }
  // The descriptor and both loggers live until the process ends; they are never freed,
  // so no thread can log into a destroyed object during exit.
  default_logger = Keep(std::make_unique<Logger>(std::vector<int>{STDOUT_FILENO, fd}));
  file_logger = Keep(std::make_unique<Logger>(std::vector<int>{fd}));
}

void SetupForTest(int fd) {
  file_logger = Keep(std::make_unique<Logger>(std::vector<int>{fd}));
  default_logger = Keep(std::make_unique<Logger>(std::vector<int>{fd}));
}

Logger* FileLogger() { return file_logger.load(std::memory_order_acquire); }

void FatalMessage(std::string_view message) {
  if (Logger* l = default_logger.load(std::memory_order_acquire)) {
    l->Write(message);
  } else {
    WriteRaw(STDOUT_FILENO, Header() + std::string(message) + "\n");
  }
  ::_exit(1);
}

}  // namespace tavrind::logger
