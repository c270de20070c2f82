// watcher: follows one jail's log files and hands their new lines to the jail's line
// consumer. A LogWatcher owns the followed files' descriptors, one inotify instance, one
// eventfd and one reading thread. One inotify instance per jail, never one per file: the
// kernel allows only 128 instances per user.
//
// Threads: NewLogWatcher, Start and Stop run on the main thread. From Start until Stop has
// joined it, the reading thread alone touches the follower state (`tails`, the watch
// table); before Start and after Stop only the main thread does. State changes hands only
// at thread start and join, so no lock guards it. `Lines` has one sender (the reading
// thread) and one receiver (the jail's line consumer thread).
//
// Hand-off: `Lines` carries batches, each the complete lines of one read of one file (at
// most kMaxBatchBytes of text, except that a single longer line travels whole). With a
// channel of capacity kLinesCapacity, at most kLinesCapacity + 2 batches are in flight
// (those queued, one held by the blocked reading thread, one with the consumer), plus at
// most kRecycledBatches waiting for reuse, so memory stays bounded (well under 1 MiB per
// jail for ordinary lines), and while the consumer is busy the reading thread reads no
// further: the data waits in the log files. A few queued batches rather than one let the
// reading thread run ahead while the scheduler gives the consumer the CPU; on two cores
// that measured about 8% more lines/s end to end. Lines of one file keep their order.
//
// Stop never closes `Lines`: a consumer waiting on it after Stop simply keeps waiting.
//
// While the reading thread waits for room in `Lines`, it still takes in the change
// notifications: it notes a truncated file and opens each file that appears under a
// followed path (a rotation) at once, so that two rotations during one wait lose no file;
// once the consumer takes lines again, the files are read in the order they appeared.
//
// Bounds against hostile input: a line longer than kMaxLineBytes is delivered as its first
// kMaxLineBytes bytes, and the rest of it up to its line feed is skipped (one message per
// file says so). The watcher leaves kReservedDescriptors descriptors below the process's
// limit to the commands of the bans: a file that would take one of them is not opened.
//
// A consumer may hand a batch it has finished with back through Recycle; the reading
// thread then fills it again in place, so the lines' text buffers are reused instead of
// being allocated by one thread and freed by the other for every line, which would make
// the two threads contend in the allocator.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analyzer/line_match.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "watcher/journal.h"

namespace tavrind::watcher {

// One line read from a followed file.
struct LogEvent {
  std::string Text;  // without the line feed; a carriage return before it stays
  // The path exactly as the pattern expansion produced it. It points into the watcher's
  // own list of followed paths and stays valid as long as the LogWatcher exists (in the
  // daemon, until the process ends); copy it to keep it longer. A copy of the path per
  // line would cost a third of the hand-off's time.
  std::string_view Filename;
  // Filled on the reading thread by the prepare hook (SetPrepare) for part of each batch;
  // not ready otherwise.
  analyzer::LineMatch Match;
};

// The complete lines of one read of one file, in file order.
using LineBatch = std::vector<LogEvent>;

inline constexpr size_t kMaxBatchBytes = 64 * 1024;
inline constexpr size_t kLinesCapacity = 4;
inline constexpr size_t kRecycledBatches = 6;
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
inline constexpr int kReservedDescriptors = 64;

// Says that a line of `path` (a file, or the journal's LogPath) was cut at kMaxLineBytes;
// callers say it once per source.
void LogLongLine(const std::string& path);
// Files that may appear under one followed path during one wait for the consumer and are
// kept open until they are read; a further one is taken up only once the wait is over.
inline constexpr size_t kMaxQueuedFiles = 8;

struct WatcherOptions {
  // False makes the watcher check its files once a second instead of using inotify, as it
  // does on its own when inotify cannot be set up. Tests use it to reach that path.
  bool use_inotify = true;
  // The jail's journal matches: read only when no log_paths pattern matched a file.
  JournalSettings journal;
};

struct Tail;    // one followed file; defined with the follower
struct Source;  // one open file of a follower

class LogWatcher {
 public:
  ~LogWatcher();  // stops the watcher if Stop was not called
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  // Starts the reading thread and returns at once. Lines written since construction are
  // read first. Call once.
  void Start();

  // Work the consumer shares with the reading thread: called there, before a batch is handed
  // over, for every second line of it (the consumer does the rest), so that the costly
  // matching of lines runs on two cores under a flood. While `Lines` is full it is called
  // for the batch's other lines too, until room appears: the busier the consumer, the
  // larger the reading thread's share. Set it before Start; it must be safe to call from
  // the reading thread while the consumer runs.
  using PrepareHook = std::function<void(LogEvent&)>;
  void SetPrepare(PrepareHook hook) { prepare_ = std::move(hook); }

  // Wakes and joins the reading thread (even while it waits for a busy consumer), then
  // removes every watch and closes the files. Call once; later calls do nothing.
  void Stop();

  // The followed paths, in order, duplicates included.
  std::vector<std::string> FollowedPaths() const;

  base::Channel<LineBatch> Lines{kLinesCapacity};

  // Gives a batch taken from Lines back for reuse once its lines are processed. Never
  // waits; a batch that finds no room is simply freed. Any thread may call it.
  void Recycle(LineBatch batch);

 private:
  friend std::unique_ptr<LogWatcher> NewLogWatcher(const std::vector<std::string>&, WatcherOptions);
  LogWatcher();

  // Reading thread.
  void Run(std::stop_token stop);
  bool Check(Tail& t, std::stop_token stop);
  bool Drain(Tail& t, Source& s, int& budget, std::stop_token stop);
  bool FlushPartial(Tail& t, Source& s, std::stop_token stop);
  void NoteLongLine(Tail& t);
  bool Hand(LineBatch batch, std::stop_token stop);
  void Prepare(LineBatch& batch);
  void PrepareWhileFull(LineBatch& batch);
  void Notice(Tail& t);
  LineBatch TakeBatch();  // a recycled batch, or a new one
  enum class OpenResult { kOpened, kMissing, kEnd, kPseudoFile };
  OpenResult OpenSource(Tail& t, bool at_end, Source& out);
  bool Open(Tail& t, bool at_end);
  bool NextSource(Tail& t);
  void Retire(Tail& t);
  void UpdateDirWatches(Tail& t);
  void CloseCurrent(Tail& t);
  void CloseRetired(Tail& t);
  void EndTail(Tail& t);
  void ReadEvents();
  bool NeedsTicks() const;
  bool DrainJournal(std::stop_token stop, bool& more);  // in journal.cc

  // The watch table: watching one inode twice gives the same descriptor, so it is counted.
  int AddWatch(const std::string& path, uint32_t mask);
  void ReleaseWatch(int wd);

  std::vector<std::unique_ptr<Tail>> tails;
  PrepareHook prepare_;               // set before Start, called by the reading thread only
  std::unique_ptr<Journal> journal_;  // the journal, when the jail reads it instead of files
  base::UniqueFd inotify_;            // invalid when checking once a second instead
  base::UniqueFd wake_;               // eventfd written by Stop
  base::UniqueFd room_;               // eventfd written when the consumer takes a batch
  std::atomic<bool> waiting_for_room_{false};  // whether room_ is to be written
  std::unordered_map<int, int> watch_refs_;    // wd -> number of users
  std::vector<char> buffer_;                   // the reading thread's read buffer
  // Batches handed back by the consumer, refilled by the reading thread.
  base::Channel<LineBatch> recycled_{kRecycledBatches};
  std::jthread thread_;
  bool stopped_ = false;
};

// Expands the patterns (once; files created later are never added), drops the paths
// ending in ".error.log" or ".errr.log", logs each kept path and opens it at its end.
// Never fails: a malformed pattern is logged and skipped; a path that cannot be followed
// gives a follower that ends without lines.
std::unique_ptr<LogWatcher> NewLogWatcher(const std::vector<std::string>& paths,
                                          WatcherOptions options = {});

// Whether the path ends in one of the suffixes whose files are never followed.
bool HasSkippedSuffix(std::string_view path);

// What one log_paths pattern expands to right now, as NewLogWatcher sees it.
struct PatternMatch {
  std::string pattern;
  base::Status error;                // a malformed pattern; then no files
  std::vector<std::string> files;    // followed, in expansion order
  std::vector<std::string> skipped;  // matched, but left out for their suffix
};

// Expands each pattern in order (the step of NewLogWatcher that picks the files, without
// its messages). A file matched by two patterns appears under both.
std::vector<PatternMatch> ExpandLogPaths(const std::vector<std::string>& patterns);

}  // namespace tavrind::watcher
