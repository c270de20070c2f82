// watcher/journal: the systemd journal as a source of lines beside the followed files,
// read in process through libsystemd's sd-journal. A Journal owns one sd_journal handle
// (its inotify descriptor and the mapped journal files) of one jail.
//
// Threads: OpenJournal runs on the main thread inside NewLogWatcher; from Start until Stop
// has joined it, only the watcher's reading thread touches the handle, which polls its
// descriptor in the same loop as the files' inotify instance. The handle changes hands
// only at thread start and join, so no lock guards it (sd-journal handles are not
// thread-safe, but may move between threads that way).
//
// An entry becomes one line, the text `journalctl -o short` prints for it, so that one rule
// serves a syslog file and the journal; control characters in it are written as '#' and
// three octal digits, so a message can never become more than one line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sd_journal;

namespace tavrind::watcher {

struct LogEvent;
using LineBatch = std::vector<LogEvent>;

// What a jail reads from the journal.
struct JournalSettings {
  std::string jail;                  // the jail's name, for messages
  std::vector<std::string> matches;  // FIELD=VALUE or "+", as journalctl takes them
  // A directory of journal files (tests); empty means the local system journal (runtime
  // and persistent, system files only).
  std::string directory;
};

// The fields of one entry that its line is made of. A field that the entry lacks is null
// (data() == nullptr); an empty field is present.
struct JournalFields {
  uint64_t realtime_usec = 0;
  std::string_view hostname;    // _HOSTNAME
  std::string_view identifier;  // SYSLOG_IDENTIFIER
  std::string_view comm;        // _COMM
  std::string_view pid;         // _PID
  std::string_view syslog_pid;  // SYSLOG_PID
  std::string_view message;     // MESSAGE
};

// Formats "Mmm dd HH:MM:SS" in local time, remembering the last second it formatted
// (localtime_r is the costly part, and entries come many to a second).
class StampCache {
 public:
  void Append(uint64_t realtime_usec, std::string& out);

 private:
  int64_t second_ = INT64_MIN;
  char text_[16] = {};
};

// Appends the line of an entry to `out`: "Mmm dd HH:MM:SS HOST IDENT[PID]: MESSAGE" as
// journalctl -o short prints it (no HOST without _HOSTNAME; IDENT is SYSLOG_IDENTIFIER,
// else _COMM, else "unknown"; PID is _PID, else SYSLOG_PID, else no brackets at all).
// Control characters (below 0x20 but tab, and 0x7F) in any field become '#' and three
// octal digits, as rsyslog writes them; other bytes, invalid UTF-8 included, are kept.
// At most `cap` bytes are appended, the cap of a line from a file: returns false when the
// line was cut there.
bool RenderJournalEntry(const JournalFields& fields, StampCache& stamps, std::string& out,
                        size_t cap);

// The LogPath of lines from the journal: "journal:" and the matches joined by one blank.
std::string JournalPath(const std::vector<std::string>& matches);

// Whether the journal can be read here, and what stands in the way: no journal directory,
// no permission, corrupt files (sd-journal skips those silently). `usable` is false when
// nothing can be read at all; `problems` name each cause.
struct JournalProbe {
  bool usable = true;
  std::vector<std::string> problems;
};
JournalProbe ProbeJournal(const std::string& directory);

class Journal {
 public:
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The descriptor to poll and its events.
  int fd() const { return fd_; }
  short events() const;
  // The poll timeout in milliseconds, given the caller's (-1: none). journald tells readers
  // of new entries (through inotify) only every 250 ms, while the entries are visible in
  // the mapped files at once; so for a short while after entries arrived, the journal is
  // looked at every kActivePollMs as well, which keeps the road from a burst of failures
  // to a ban short. A quiet journal costs no wake-up at all. sd-journal asks for a beat of
  // its own where inotify does not reach the journal files.
  int Timeout(int timeout_ms) const;
  // After the descriptor became ready (`revents`) or the timeout passed: lets sd-journal
  // take in new and removed files. False when the journal cannot be watched any more (the
  // cause is logged): the caller then drops it rather than spin on the descriptor.
  bool Process(short revents);

  // Reads further entries into `batch` (its events are reused) until the batch holds
  // kMaxBatchBytes of text or no entry is left. True when it stopped at the bound (more
  // entries may wait). Entries not read stay in the journal.
  bool Fill(LineBatch& batch);

  const std::string& path() const { return path_; }

  // A field's value copied out of sd-journal while an entry is read.
  struct Kept {
    std::string value;  // at most kMaxLineBytes of it
    bool seen = false;
    bool cut = false;  // the value was longer than what was kept
  };

 private:
  friend std::unique_ptr<Journal> OpenJournal(const JournalSettings& settings);
  Journal() = default;
  void Fault(int error);

  sd_journal* j_ = nullptr;
  int fd_ = -1;  // owned by j_
  std::string jail_;
  std::string path_;  // the LogPath of its lines; Filename views point here
  StampCache stamps_;
  Kept kept_[6];                   // MESSAGE, _HOSTNAME, SYSLOG_IDENTIFIER, _COMM, _PID, SYSLOG_PID
  int last_error_ = 0;             // the last read error reported, so a lasting one is logged once
  bool long_line_logged_ = false;  // an entry longer than a line was cut: said once
  int64_t active_until_ms_ = 0;    // monotonic; looked at every kActivePollMs until then
};

// Opens the journal for a jail: positions it after the last entry that exists now, so
// that entries added from now on (also before Start) are read, and writes "  Reading
// journal: %s" with the matches. When the journal cannot be read it writes one message
// naming the jail and the cause and returns null. Null without a message when there are
// no matches.
std::unique_ptr<Journal> OpenJournal(const JournalSettings& settings);

}  // namespace tavrind::watcher
