#include "executor/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "base/io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavrind::executor {
namespace {

// How much of a command's output is kept at each end.
constexpr size_t kOutputKeep = 64 * 1024;
constexpr size_t kReadChunk = base::kReadBufferBytes;
// Between the SIGTERM and the SIGKILL of a command that ran past its time limit.
constexpr auto kKillGrace = std::chrono::seconds(1);
// How often the shell's exit is looked for when the kernel cannot tell.
constexpr int kPollTickMs = 50;

// Signal names as the daemon's messages spell them (lower case, except for the
// abbreviations CPU and I/O).
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// The signals whose dispositions the child resets. Handlers never survive an exec, but
// "ignored" does, and a shell with SIGPIPE or SIGCHLD ignored behaves differently.
constexpr std::array<int, 6> kDefaultSignals = {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT};

// Moves a descriptor to 3 or above (keeping close-on-exec), so that the child's dup2 onto
// 0, 1 or 2 never meets the descriptor itself: dup2(fd, fd) would leave it close-on-exec.
base::Status MoveAboveStdio(base::UniqueFd& fd) {
  if (fd.get() > 2) return base::Status::Ok();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::Error("fork/exec sh: " + base::ErrnoText(errno));
  fd.Reset(moved);
  return base::Status::Ok();
}

// Owns the spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A started child: reaped by Wait, or at the latest by the destructor, so no zombie is
// ever left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the exit; returns the wait status, or -1 if it cannot be had.
  int Wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

// Keeps the first and the last kOutputKeep bytes of a command's output and counts the
// bytes between them, so that a command printing without end costs bounded memory.
class OutputCapture {
 public:
  void Append(const char* data, size_t n) {
    const size_t to_head = std::min(n, kOutputKeep - head_.size());
    head_.append(data, to_head);
    if (n == to_head) return;
    tail_.append(data + to_head, n - to_head);
    // Cut at twice the size, so that each byte is moved at most once on average.
    if (tail_.size() > 2 * kOutputKeep) Cut();
  }

  // Reads what the pipe holds right now, and no more: whoever still holds its write end
  // may go on writing for ever.
  void Drain(int fd) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) return;
    char buf[kReadChunk];
    while (available > 0) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, static_cast<size_t>(available)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      Append(buf, static_cast<size_t>(n));
      available -= static_cast<int>(n);
    }
  }

  // The output, or its head, a line saying how many bytes were left out, and its tail.
  void AppendTo(std::string* out) {
    Cut();
    out->append(head_);
    if (left_out_ > 0) {
      if (!head_.empty() && head_.back() != '\n') out->push_back('\n');
      out->append("[... " + std::to_string(left_out_) + (left_out_ == 1 ? " byte" : " bytes") +
                  " left out ...]\n");
    }
    out->append(tail_);
  }

 private:
  void Cut() {
    if (tail_.size() <= kOutputKeep) return;
    const size_t drop = tail_.size() - kOutputKeep;
    left_out_ += drop;
    tail_.erase(0, drop);
  }

  std::string head_;
  std::string tail_;
  uint64_t left_out_ = 0;
};

// Reads the command's output until the shell has exited, without reaping it: while the
// shell is not reaped its pid, and with it its process group, cannot be reused, so the
// signals of the time limit reach no stranger. Returns whether the time limit passed:
// then the process group got SIGTERM, and SIGKILL a second later.
bool ReadUntilExit(pid_t pid, int fd, base::Duration timeout, OutputCapture& capture) {
  using Clock = std::chrono::steady_clock;
  // Tells when the shell exits. Without it (a kernel before 5.3, or a filter that refuses
  // the call), the loop looks every kPollTick instead.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  enum class Phase { kRunning, kTerminated, kKilled };
  Phase phase = Phase::kRunning;
  const bool limited = timeout > base::Duration(0);
  Clock::time_point due = limited ? Clock::now() + timeout : Clock::time_point::max();
  bool pipe_open = true;
  bool exited = false;
  char buf[kReadChunk];
  for (;;) {
    int wait_ms = -1;
    if (limited && phase != Phase::kKilled) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    const bool watch_pidfd = pidfd.valid() && !exited;
    if (!pidfd.valid() && !exited) {
      wait_ms = wait_ms < 0 ? kPollTickMs : std::min(wait_ms, kPollTickMs);
    }
    pollfd fds[2];
    nfds_t n = 0;
    const nfds_t pipe_at = n;
    if (pipe_open) fds[n++] = {fd, POLLIN, 0};
    const nfds_t pidfd_at = n;
    if (watch_pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) return phase != Phase::kRunning;  // the caller waits
    if (ready > 0 && pipe_open && fds[pipe_at].revents != 0) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        capture.Append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe_open = false;
      }
    }
    if (!exited) {
      if (watch_pidfd) {
        exited = ready > 0 && fds[pidfd_at].revents != 0;
      } else {
        siginfo_t info{};
        exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid;
      }
    }
    if (exited && phase == Phase::kRunning) return false;
    if (limited && phase != Phase::kKilled && Clock::now() >= due) {
      if (phase == Phase::kRunning) {
        ::kill(-pid, SIGTERM);
        phase = Phase::kTerminated;
        due = Clock::now() + kKillGrace;
      } else {
        ::kill(-pid, SIGKILL);
        phase = Phase::kKilled;
      }
    }
    // After a SIGTERM the rest of the group still gets its SIGKILL, even when the shell
    // itself has gone.
    if (exited && phase == Phase::kKilled) return true;
  }
}

base::Status ExitError(int status, int wait_errno) {
  if (status < 0) return base::Error("wait: " + base::ErrnoText(wait_errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Status::Ok();
    return base::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return base::Error(std::move(text));
  }
  return base::Error("exit status unknown");
}

}  // namespace

std::string SignalName(int signo) {
  if (signo > 0 && signo < static_cast<int>(kSignalNames.size())) return kSignalNames[signo];
  return "signal " + std::to_string(signo);
}

base::Status RunCommand(const std::string& command, std::string* output, base::Duration timeout) {
  // An argument cannot carry a NUL byte: the command would silently end there.
  if (command.find('\0') != std::string::npos) {
    return base::Error("exec: \"sh\": command contains a NUL byte");
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error("fork/exec sh: " + base::ErrnoText(errno));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  if (base::Status err = MoveAboveStdio(read_end); !err.ok()) return err;
  if (base::Status err = MoveAboveStdio(write_end); !err.ok()) return err;

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
  // Everything is close-on-exec already; this also covers a descriptor some library
  // opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (timeout > base::Duration(0)) {
    // A process group of its own, so that the time limit reaches everything it started.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "sh", &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) {
    if (rc == ENOENT) return base::Error("exec: \"sh\": executable file not found in $PATH");
    return base::Error("fork/exec sh: " + base::ErrnoText(rc));
  }
  Child child(pid);
  // Only the child may hold the write end now, so the pipe ends when the shell and
  // everything it started have closed their output.
  write_end.Reset();

  OutputCapture capture;
  const bool timed_out = ReadUntilExit(pid, read_end.get(), timeout, capture);
  const int status = child.Wait();
  const int wait_errno = errno;
  // The shell is gone: what it and its children wrote before is in the pipe now. A
  // background child that still holds the pipe must not hold the jail as well.
  capture.Drain(read_end.get());
  read_end.Reset();
  capture.AppendTo(output);

  base::Status result = ExitError(status, wait_errno);
  if (!timed_out) return result;
  const std::string context = "timed out after " + base::FormatDuration(timeout);
  return result.ok() ? base::Status(base::Error(context)) : result.error().Wrap(context);
}

}  // namespace tavrind::executor
