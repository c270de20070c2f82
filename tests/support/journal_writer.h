// Journal files for tests and benchmarks, without a running journald: systemd-journal-remote
// turns journal export format on its standard input into a journal file, and appends to it
// as more arrives. Header-only, so benchmarks use it without the test library.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrind::testing {

inline constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

using JournalEntry = std::vector<std::pair<std::string, std::string>>;  // FIELD, value

// A syslog-like entry: _HOSTNAME, SYSLOG_IDENTIFIER, _PID and MESSAGE.
inline JournalEntry SyslogEntry(const std::string& ident, const std::string& message,
                                const std::string& pid = "1", const std::string& host = "h") {
  return {{"_HOSTNAME", host}, {"SYSLOG_IDENTIFIER", ident}, {"_PID", pid}, {"MESSAGE", message}};
}

inline uint64_t NowUsec() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Appends one entry in export format to `out`. Every field is written in the binary form
// (name, line feed, 64-bit little-endian length, bytes, line feed), so values may hold any
// byte, line feeds included.
inline void AppendExport(const JournalEntry& entry, uint64_t realtime_usec, std::string& out) {
  out += "__REALTIME_TIMESTAMP=" + std::to_string(realtime_usec) + "\n";
  for (const auto& [field, value] : entry) {
    out += field;
    out += '\n';
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += value;
    out += '\n';
  }
  out += '\n';
}

// One systemd-journal-remote process writing `file`; entries go to it as they are written.
class JournalWriter {
 public:
  static bool Available() { return access(kJournalRemote, X_OK) == 0; }

  explicit JournalWriter(const std::string& file) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string out = "--output=" + file;
    char* argv[] = {const_cast<char*>(kJournalRemote), out.data(), const_cast<char*>("-"), nullptr};
    if (posix_spawn(&pid_, kJournalRemote, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    in_ = fds[1];
  }
  ~JournalWriter() { Close(); }
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  bool ok() const { return pid_ > 0 && in_ >= 0; }

  void Write(const JournalEntry& entry, uint64_t realtime_usec = 0) {
    std::string text;
    AppendExport(entry, realtime_usec ? realtime_usec : NowUsec(), text);
    WriteRaw(text);
  }

  // Export text as it stands (many entries at once).
  void WriteRaw(const std::string& text) {
    for (size_t done = 0; done < text.size() && in_ >= 0;) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Ends the input and waits until the file is complete.
  void Close() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

// The number of entries that sd-journal sees in the journal files of `dir` now.
inline size_t CountJournalEntries(const std::string& dir) {
  sd_journal* j = nullptr;
  if (sd_journal_open_directory(&j, dir.c_str(), 0) < 0) return 0;
  size_t n = 0;
  while (sd_journal_next(j) > 0) ++n;
  sd_journal_close(j);
  return n;
}

// Waits until `dir` holds at least `n` entries (the writer has written them out).
inline bool WaitForJournalEntries(const std::string& dir, size_t n,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountJournalEntries(dir) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrind::testing
