#include "logger/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/file_mode.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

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

// Opens the log file in a directory that other users can write, where whoever can write it
// could have planted the name: never through a symbolic link (a final component only; the
// directory itself was opened and checked), never anything but a regular file owned by root
// or by this process's user with no other name. Opening does not block on a planted FIFO.
base::Result<int> OpenInSharedDirectory(int dir_fd, const std::string& name,
                                        const std::string& path) {
  constexpr const char* kWhere = ", in a directory that other users can write";
  int fd = ::openat(dir_fd, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int saved = errno;
    if (saved == ELOOP) return base::Error(fmt::format("open {}: a symbolic link{}", path, kWhere));
    return base::OsError("open", path, saved);
  }
  base::UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::OsError("open", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Error(fmt::format("open {}: not a regular file{}", path, kWhere));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Error(fmt::format("open {}: owned by uid {}{}", path, st.st_uid, kWhere));
  }
  if (st.st_nlink != 1) {
    return base::Error(fmt::format("open {}: a file with {} links{}", path, st.st_nlink, kWhere));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned.Release();
}

// Opens the log file for appending. Where only root and this process's user can write the
// directory, this is the plain open of the path; elsewhere OpenInSharedDirectory applies.
base::Result<int> OpenLogFile(const std::string& dir, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!name.empty()) {
    base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dir_fd && ::fstat(dir_fd.get(), &st) == 0 && base::WritableByOthers(st)) {
      return OpenInSharedDirectory(dir_fd.get(), name, path);
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::OsError("open", path, errno);
  return fd;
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
  base::Result<int> opened = OpenLogFile(dir, path);
  if (!opened.ok()) {
    WriteRaw(STDOUT_FILENO,
             fmt::format(" FATAL: Could not open log file {}: {}\n", path, opened.error()));
    ::_exit(1);
  }
  const int fd = opened.value();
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
