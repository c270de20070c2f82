// Running commands through sh -c: captured output, exit and signal texts, what the child
// inherits (descriptors, signal mask and dispositions, stdin, environment).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "executor/shell.h"
#include "support/test_support.h"

namespace tavrind::executor {
namespace {

struct Outcome {
  std::string error;  // empty on success
  std::string output;
};

Outcome Sh(const std::string& command) {
  Outcome o;
  if (base::Status err = RunCommand(command, &o.output); !err.ok()) o.error = err.error().message();
  return o;
}

TEST(RunCommandTest, ExitStatusesAndCapturedOutput) {
  struct Case {
    std::string command;
    std::string error;
    std::string output;
  } cases[] = {
      {"true", "", ""},
      {"echo hello", "", "hello\n"},
      {"exit 3", "exit status 3", ""},
      {"false", "exit status 1", ""},
      {"exit 255", "exit status 255", ""},
      // Both streams on one pipe, in the order written.
      {"echo a; echo b >&2; printf c; exit 4", "exit status 4", "a\nb\nc"},
      {"no-such-command-xyz 2>&1", "exit status 127", "sh: 1: no-such-command-xyz: not found\n"},
      // Standard input is empty: cat ends at once, read sees end of file.
      {"cat; read x; echo \"read=$?\"", "", "read=1\n"},
  };
  for (const auto& c : cases) {
    Outcome got = Sh(c.command);
    EXPECT_EQ(got.error, c.error) << c.command;
    EXPECT_EQ(got.output, c.output) << c.command;
  }
}

TEST(RunCommandTest, SignalsAreNamed) {
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sh(c.command).error, c.error) << c.command;
  EXPECT_EQ(SignalName(24), "CPU time limit exceeded");
  EXPECT_EQ(SignalName(29), "I/O possible");
  EXPECT_EQ(SignalName(40), "signal 40");
}

// The daemon blocks SIGINT and SIGTERM in every thread and a library may ignore SIGPIPE;
// none of that may reach the commands.
TEST(RunCommandTest, ChildGetsEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, old_pipe{}, old_hup{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGHUP, &ign, &old_hup);

  Outcome status = Sh("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  Outcome term = Sh("kill -TERM $$");
  Outcome pipe = Sh("yes | head -n 1");

  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(status.error, "");
  ASSERT_EQ(status.output.size(), 50u) << status.output;
  EXPECT_EQ(status.output.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // Signals 1 to 31 are at their defaults. (glibc's posix_spawn leaves its own two
  // internal real-time signals, 32 and 33, ignored in the child; glibc programs install
  // their handlers again at start-up.)
  const uint64_t ignored = std::stoull(status.output.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << status.output;
  EXPECT_EQ(term.error, "signal: terminated");
  // With SIGPIPE ignored, `yes` would report a write error instead of dying quietly.
  EXPECT_EQ(pipe.error, "");
  EXPECT_EQ(pipe.output, "y\n");
}

TEST(RunCommandTest, ChildSeesOnlyDescriptorsZeroToTwo) {
  // A descriptor deliberately left inheritable, as a careless library might.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 77), 77);
  close(fd);

  // Builtins only, so the shell opens nothing of its own while it looks.
  Outcome got =
      Sh("i=0; while [ $i -lt 1024 ]; do [ -e /proc/self/fd/$i ] && echo $i; i=$((i+1)); done;"
         "[ -c /proc/self/fd/0 ] && echo stdin-is-char-device;"
         "[ -p /proc/self/fd/1 ] && [ -p /proc/self/fd/2 ] && echo out-err-are-pipes");
  close(77);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.output, "0\n1\n2\nstdin-is-char-device\nout-err-are-pipes\n");
}

TEST(RunCommandTest, InheritsEnvironmentAndWorkingDirectory) {
  setenv("TAVRIND_SHELL_TEST", "value with 'quotes'", 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Outcome got = Sh("echo \"$TAVRIND_SHELL_TEST\"; pwd");
  unsetenv("TAVRIND_SHELL_TEST");
  EXPECT_EQ(got.output, std::string("value with 'quotes'\n") + cwd + "\n");
}

TEST(RunCommandTest, WaitsForExitAndForWhatThePipeHolds) {
  // Output closed early, exit later: the status must still be the real one.
  EXPECT_EQ(Sh("exec >&- 2>&-; sleep 0.2; exit 3").error, "exit status 3");
  // What a child wrote before the shell exited is collected.
  Outcome got = Sh("(echo child) & wait; echo parent");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.output, "child\nparent\n");
  // More output than a pipe holds.
  got = Sh("head -c 100000 /dev/zero");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.output.size(), 100000u);
}

// Child processes of this process that have exited but were never reaped.
int Zombies() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::ReadFileOrEmpty(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (paren != std::string::npos &&
        sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
        state == 'Z') {
      ++n;
    }
  }
  return n;
}

// A background child that keeps the pipe open after the shell has exited must hold
// neither the call nor a zombie: the shell is reaped and the call returns at its exit.
TEST(RunCommandTest, BackgroundChildHoldingThePipeDoesNotHoldTheCall) {
  const auto start = std::chrono::steady_clock::now();
  Outcome got = Sh("sleep 30 & echo $!; echo started");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.error, "");
  const size_t nl = got.output.find('\n');
  ASSERT_NE(nl, std::string::npos) << got.output;
  const pid_t background = std::stoi(got.output.substr(0, nl));
  EXPECT_EQ(got.output.substr(nl + 1), "started\n");
  EXPECT_LT(took, std::chrono::seconds(20)) << "waited for the background child";
  EXPECT_EQ(Zombies(), 0);
  kill(background, SIGKILL);
}

// State of a process ('Z' for a zombie), or 0 when it is gone.
char ProcessState(pid_t pid) {
  const std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

TEST(RunCommandTest, TimeLimitEndsTheWholeProcessGroup) {
  using std::chrono::milliseconds;
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"sleep 30", "timed out after 200ms: signal: terminated"},
      // SIGTERM ignored (and so ignored by sleep too): SIGKILL follows a second later.
      {"trap '' TERM; sleep 30", "timed out after 200ms: signal: killed"},
      // The shell ends at the SIGTERM, its background child ignores it: the child still
      // gets the SIGKILL.
      {"(trap '' TERM; exec sleep 30) & echo $! >&2; sleep 30",
       "timed out after 200ms: signal: terminated"},
      // Within the limit: as without one.
      {"echo fast; exit 4", "exit status 4"},
  };
  for (const auto& c : cases) {
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    base::Status err = RunCommand(c.command, &output, milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(err.ok()) << c.command;
    EXPECT_EQ(err.error().message(), c.error) << c.command;
    EXPECT_LT(took, std::chrono::seconds(20)) << c.command;
    EXPECT_EQ(Zombies(), 0) << c.command;
    if (c.command.starts_with("(trap")) {
      const pid_t child = std::stoi(output);
      // Reparented when the shell ended, then killed: gone or a zombie of its new parent.
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        const char state = ProcessState(child);
        ended = state == 0 || state == 'Z';
        if (!ended) usleep(20 * 1000);
      }
      EXPECT_TRUE(ended) << "state " << ProcessState(child);
    }
  }
  std::string output;
  EXPECT_EQ(RunCommand("echo ok", &output, milliseconds(200)), base::Status::Ok());
  EXPECT_EQ(output, "ok\n");
}

// Output over 128 KiB is kept as its first and last 64 KiB with the count of what lies
// between, so that a command printing without end costs bounded memory.
TEST(RunCommandTest, LongOutputKeepsItsHeadAndTail) {
  const std::string kib64(65536, 'a');
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {"head -c 131072 /dev/zero | tr '\\0' a", kib64 + kib64},
      {"head -c 131072 /dev/zero | tr '\\0' a; echo",
       kib64 + "\n[... 1 byte left out ...]\n" + std::string(65535, 'a') + "\n"},
      {"head -c 70000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b;"
       "head -c 70000 /dev/zero | tr '\\0' c",
       kib64 + "\n[... 2008928 bytes left out ...]\n" + std::string(65536, 'c')},
      // A head that ends with a line feed: the note follows on its own line as it is.
      {"head -c 200000 /dev/zero | tr '\\0' '\\n'",
       std::string(65536, '\n') + "[... 68928 bytes left out ...]\n" + std::string(65536, '\n')},
  };
  for (const auto& c : cases) {
    Outcome got = Sh(c.command);
    EXPECT_EQ(got.error, "") << c.command.substr(0, 40);
    EXPECT_TRUE(got.output == c.output)
        << c.command.substr(0, 40) << ": " << got.output.size() << " bytes";
  }
}

TEST(RunCommandTest, StartFailures) {
  testing::TempDir dir;
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", dir.path().c_str(), 1);
  Outcome missing = Sh("true");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing.error, "exec: \"sh\": executable file not found in $PATH");
  EXPECT_EQ(missing.output, "");

  // A NUL byte would silently cut the command short; it is refused instead.
  EXPECT_EQ(Sh(std::string("echo a\0; echo b", 15)).error,
            "exec: \"sh\": command contains a NUL byte");

  // One argument is limited to 128 KiB by the kernel.
  Outcome huge = Sh("true " + std::string(200000, 'x'));
  EXPECT_EQ(huge.error, "fork/exec sh: argument list too long");
}

}  // namespace
}  // namespace tavrind::executor
