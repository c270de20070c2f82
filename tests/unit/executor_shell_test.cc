// Running commands through sh -c: captured output, exit and signal texts, what the child
// inherits (descriptors, signal mask and dispositions, stdin, environment).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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

TEST(RunCommandTest, WaitsForExitAndForAllOutput) {
  // Output closed early, exit later: the status must still be the real one.
  EXPECT_EQ(Sh("exec >&- 2>&-; sleep 0.2; exit 3").error, "exit status 3");
  // A background child keeps writing after the shell exits: its output is collected too.
  Outcome got = Sh("(sleep 0.2; echo late) & echo early");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.output, "early\nlate\n");
  // More output than a pipe holds.
  got = Sh("head -c 1000000 /dev/zero");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.output.size(), 1000000u);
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
