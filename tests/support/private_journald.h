// A real systemd-journald of a test's own: the calling process moves into a private mount
// namespace with tmpfs over /run (and over /var/log/journal when it exists), so journald,
// `logger --journald` and a daemon started afterwards see only this journal, and nothing
// reaches the machine's own. Needs root and a single-threaded caller (unshare), so use it
// in a test executable of its own. Header-only, for tests and benchmarks alike.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrind::testing {

inline constexpr char kJournald[] = "/lib/systemd/systemd-journald";

class PrivateJournald {
 public:
  // Starts journald; on failure `skip_reason()` says why (the caller skips).
  explicit PrivateJournald(const std::string& output_file) {
    if (geteuid() != 0) {
      reason_ = "needs root for a private mount namespace";
      return;
    }
    if (access(kJournald, X_OK) != 0) {
      reason_ = std::string(kJournald) + " is missing (Debian package systemd)";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
      reason_ = std::string("unshare(CLONE_NEWNS) failed: ") + strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      reason_ = std::string("mounting a private /run failed: ") + strerror(errno);
      return;
    }
    struct stat st;
    if (stat("/var/log/journal", &st) == 0 &&
        mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0) {
      reason_ = std::string("hiding /var/log/journal failed: ") + strerror(errno);
      return;
    }
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    mkdir("/run/log", 0755);
    mkdir("/run/log/journal", 0755);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(kJournald), nullptr};
    const int r = posix_spawn(&pid_, kJournald, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
      pid_ = -1;
      reason_ = std::string("starting systemd-journald failed: ") + strerror(r);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access("/run/systemd/journal/socket", F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        reason_ = "systemd-journald did not create its socket";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateJournald() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateJournald(const PrivateJournald&) = delete;
  PrivateJournald& operator=(const PrivateJournald&) = delete;

  bool ok() const { return reason_.empty(); }
  const std::string& skip_reason() const { return reason_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string reason_;
};

// Runs a program with `input` on its standard input and waits for it; its exit status, or
// -1 when it could not run.
inline int RunWithInput(const std::vector<std::string>& args, const std::string& input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (r != 0) {
    close(fds[1]);
    return -1;
  }
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fds[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes one entry through `logger --journald`: "FIELD=value" lines.
inline int LoggerJournald(const std::string& fields) {
  return RunWithInput({"logger", "--journald"}, fields);
}

}  // namespace tavrind::testing
