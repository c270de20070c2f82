#include "executor/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "base/io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavrind::executor {
namespace {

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

}  // namespace

std::string SignalName(int signo) {
  if (signo > 0 && signo < static_cast<int>(kSignalNames.size())) return kSignalNames[signo];
  return "signal " + std::to_string(signo);
}

base::Status RunCommand(const std::string& command, std::string* output) {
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
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

  // To the end of the output (or a read error, which a pipe does not give in practice).
  (void)base::ReadToEnd(read_end.get(), output);
  read_end.Reset();

  int status = child.Wait();
  if (status < 0) return base::Error("wait: " + base::ErrnoText(errno));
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

}  // namespace tavrind::executor
