// Helpers shared by the tests: temporary directories, files, and running the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrind::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string& name) const;
  // Writes (replaces) a file under the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
void AppendFile(const std::string& path, const std::string& content);

// What a program run to its end left behind.
struct ProgramOutcome {
  int status = -1;  // its exit status; -1 if it could not start or did not exit normally
  std::string out;  // what it wrote to standard output
  std::string err;  // and to standard error
};

// Runs argv[0] (a path) with the arguments argv[1...] and this process's environment, and
// waits for it to end.
ProgramOutcome RunProgram(std::vector<std::string> argv);

// The path of a program found on PATH or in /usr/bin, /usr/sbin and /usr/local/bin; empty
// when there is none.
std::string FindProgram(const std::string& name);

// A file of the source tree (its path relative to the tree's top), empty when unreadable.
std::string ReadSource(const std::string& relative);

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// The elements of a set in an `nft -j list set` answer, in its order: each element's text
// ("192.0.2.1", or "10.0.0.0/24" for a network) and its timeout in seconds (0: none).
std::vector<std::pair<std::string, int64_t>> NftSetElements(const std::string& json_text);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The log file's lines with their "YYYY/MM/DD HH:MM:SS " headers removed (lines without a
// header are kept as they are).
std::vector<std::string> StripHeaders(const std::string& log_text);

// One row of an example jail's test lines (examples/jails/testdata/<name>.cases): the
// jail, the address the line must give ("-": none), and the line.
struct ExampleCase {
  std::string name;  // the example's name, e.g. "sshd" (its jails are in sshd.yaml)
  std::string file;  // the .cases file's name, e.g. "sshd.cases"
  int line_number;
  std::string jail;
  std::string ip;
  std::string text;  // a final "\r" written as two characters stands for a carriage return
};

// Reads `<TAVRIND_SOURCE_DIR>/examples/jails/testdata/<name>.cases`: rows of
// jail<TAB>ip<TAB>line, blank lines and lines starting with '#' skipped. A malformed row
// fails the running test (and is left out).
std::vector<ExampleCase> ReadExampleCases(const std::string& name);

// A field of /proc/<pid>/status counted in KiB (VmRSS, VmHWM, ...), or -1.
long ProcStatusKib(int pid, const std::string& field);

// The lines of a text, without their line feeds; a last line without one counts too.
std::vector<std::string> SplitLines(std::string_view text);

// Points the daemon's FileLogger (and the default logger) at a file of the test's own for
// the life of this object.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::string& path() const { return path_; }
  // The records written so far, without their headers.
  std::vector<std::string> Lines() const;

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace tavrind::testing

namespace tavrind::testing {

// The test daemon (tavrind-testd) as a child process with its fixed paths in a temporary
// directory. Standard output and error go to files in that directory.
class DaemonProcess {
 public:
  // `dir` holds the log ("tavrind.log"), the default config path ("tavrind.yaml") and the
  // captured "stdout"/"stderr"; `cache_db` is passed through (empty: none).
  DaemonProcess(const std::string& dir, std::vector<std::string> args,
                const std::string& cache_db = "");
  ~DaemonProcess();  // kills the daemon if it still runs

  int pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the process to end; returns its wait status, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string LogPath() const { return dir_ + "/tavrind.log"; }
  std::string Log() const;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the log contains `text`.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string dir_;
  int pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tavrind::testing

namespace tavrind::testing {

// A redis-server of the test's own, listening only on a Unix socket in a temporary
// directory, without persistence. redis-server comes from scripts/install-deps; when it is
// missing the test fails (it is never skipped).
class RedisServer {
 public:
  RedisServer();   // starts it and waits until it answers
  ~RedisServer();  // stops it
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Stops the server and waits for it to end; Start runs a fresh one on the same socket.
  void Stop();
  void Start();

  const std::string& socket() const { return socket_; }
  // "unix:" + socket(): the form of general.fleet.redis.
  std::string Address() const { return "unix:" + socket_; }
  // Runs redis-cli on the socket with these arguments and returns its standard output.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string socket_;
  int pid_ = -1;
};

}  // namespace tavrind::testing
