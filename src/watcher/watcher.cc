#include "watcher/watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/line_splitter.h"
#include "base/os_error.h"
#include "base/pattern.h"
#include "base/quote.h"
#include "logger/logger.h"
#include "watcher/batch_filler.h"

namespace tavrind::watcher {

namespace {

constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO;

// Reads of one file per turn before the other files get theirs: a file written faster
// than the consumer takes its lines must not starve the rest of the jail.
constexpr int kReadsPerTurn = 16;

// Re-check rounds of one file per turn (a switch or a truncation starts another round).
constexpr int kRoundsPerTurn = 4;

constexpr auto kTick = std::chrono::seconds(1);

// Links followed from a followed path to the file it names, each link's directory
// watched: the kernel's own limit (MAXSYMLINKS) when it resolves a path.
constexpr int kMaxSymlinkHops = 40;

// One read of the inotify descriptor: room for hundreds of events, so that a burst of
// changes costs a few system calls.
constexpr size_t kInotifyBufferBytes = 64 * 1024;

// The last bytes read from a file are kept to recognise a file rewritten from its start
// (truncated, then written again) even when it has grown past the read position again.
constexpr size_t kMarkBytes = 32;

// A path as log records print it: control characters as escapes, so that a file's name
// cannot forge a record or move a terminal's cursor.
std::string Name(const std::string& path) { return base::Printable(path); }

// The descriptor number from which a followed file is not opened: the process's limit less
// the descriptors kept for commands.
int DescriptorCeiling() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return INT_MAX;
  }
  return static_cast<int>(rl.rlim_cur) - kReservedDescriptors;
}

// A file that reports a size of 0 yet has data to read (a /proc or /sys file): its size says
// nothing about what it holds, so it cannot be followed. Asked twice, so that a log file
// written and truncated again between the looks is not taken for one.
bool IsPseudoFile(int fd) {
  char c;
  struct stat st;
  return pread(fd, &c, 1, 0) == 1 && fstat(fd, &st) == 0 && st.st_size == 0;
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// One open file of a follower.
struct Source {
  base::UniqueFd fd;
  uint64_t offset = 0;  // bytes read so far
  dev_t dev = 0;
  ino_t ino = 0;
  int wd = -1;                              // the file's own watch
  base::LineSplitter lines{kMaxLineBytes};  // holds a line not yet ended between turns
  bool truncated = false;  // found truncated or rewritten: read again from the start
  char mark[kMarkBytes];   // the last bytes before `offset`
  size_t mark_len = 0;

  bool open() const { return fd.valid(); }
  bool Is(const struct stat& st) const { return open() && st.st_dev == dev && st.st_ino == ino; }

  void Remember(const char* data, size_t n) {
    if (n >= kMarkBytes) {
      memcpy(mark, data + n - kMarkBytes, kMarkBytes);
      mark_len = kMarkBytes;
      return;
    }
    const size_t keep = std::min(mark_len, kMarkBytes - n);
    memmove(mark, mark + mark_len - keep, keep);
    memcpy(mark + keep, data, n);
    mark_len = keep + n;
  }

  // Whether the bytes before the read position are no longer those that were read there:
  // the file was truncated (it is shorter now) or truncated and written again.
  bool Rewritten() const {
    if (!open() || mark_len == 0) return false;
    char now[kMarkBytes];
    const ssize_t n = pread(fd.get(), now, mark_len, static_cast<off_t>(offset - mark_len));
    if (n < 0) return false;
    return static_cast<size_t>(n) != mark_len || memcmp(now, mark, mark_len) != 0;
  }

  void Rewind() {
    lseek(fd.get(), 0, SEEK_SET);
    offset = 0;
    mark_len = 0;
    lines.Reset();
    truncated = false;
  }
};

// Where a file present at start-up but not opened then (descriptors ran out, a passing
// error) is to be read from once it opens: its end at start-up, as if it had opened.
struct StartPoint {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
};

struct Tail {
  explicit Tail(std::string p) : path(std::move(p)) {}

  const std::string path;
  // The file now under `path`. After a removal or rename it stays open until another file
  // appears under the path, so that writes still reaching it are read.
  Source cur;
  // The file before the last rotation when it still exists under another name: services
  // keep writing to it until they reopen their log, and those lines are read too.
  Source retired;
  // Files that appeared under the path while a hand-off waited, oldest first, each read
  // from its start after `cur`.
  std::deque<Source> queued;
  std::vector<int> dir_wds;  // the directories where a new file under `path` would appear
  bool ended = false;        // a directory, not a regular file, or unreadable: no lines ever
  bool dirty = false;        // to be re-checked
  // A change notification (or, without inotify, the once-a-second beat) came since the last
  // check: the evidence on which a file is taken as truncated, once per notification.
  bool notified = false;
  std::optional<StartPoint> start;
  bool open_error_logged = false;  // since the file last opened
  bool long_line_logged = false;
};

bool HasSkippedSuffix(std::string_view path) {
  return path.ends_with(".error.log") || path.ends_with(".errr.log");
}

std::vector<PatternMatch> ExpandLogPaths(const std::vector<std::string>& patterns) {
  std::vector<PatternMatch> out;
  out.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    PatternMatch& match = out.emplace_back();
    match.pattern = pattern;
    base::Result<std::vector<std::string>> found = base::ExpandPattern(pattern);
    if (!found.ok()) {
      match.error = found.error();
      continue;
    }
    for (std::string& m : *found) {
      (HasSkippedSuffix(m) ? match.skipped : match.files).push_back(std::move(m));
    }
  }
  return out;
}

LogWatcher::LogWatcher() : buffer_(kMaxBatchBytes) {}

LogWatcher::~LogWatcher() { Stop(); }

std::unique_ptr<LogWatcher> NewLogWatcher(const std::vector<std::string>& paths,
                                          WatcherOptions options) {
  std::unique_ptr<LogWatcher> w(new LogWatcher());
  std::vector<std::string> kept;
  for (PatternMatch& match : ExpandLogPaths(paths)) {
    if (!match.error.ok()) {
      logger::Log(" Error globbing path {}: {}", match.pattern, match.error.error());
      continue;
    }
    for (std::string& m : match.files) kept.push_back(std::move(m));
  }

  if (options.use_inotify) {
    w->inotify_.Reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!w->inotify_.valid()) {
      logger::Log(
          "Log watcher: inotify could not be set up ({}); checking the followed files once a "
          "second instead",
          base::ErrnoText(errno));
    }
  }
  w->wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  w->room_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (w->room_.valid()) {
    LogWatcher* self = w.get();
    w->Lines.SetOnTake([self] {
      if (!self->waiting_for_room_.load()) return;
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(self->room_.get(), &one, sizeof one);
    });
  }

  for (std::string& path : kept) {
    logger::Log("  Watching file: {}\n", Name(path));
    auto tail = std::make_unique<Tail>(std::move(path));
    // A file present now is followed from its end; one that appears later from its start.
    if (!w->Open(*tail, /*at_end=*/true) && !tail->ended) w->UpdateDirWatches(*tail);
    w->tails.push_back(std::move(tail));
  }
  if (w->tails.empty()) w->journal_ = OpenJournal(options.journal);
  return w;
}

std::vector<std::string> LogWatcher::FollowedPaths() const {
  std::vector<std::string> out;
  for (const auto& t : tails) out.push_back(t->path);
  return out;
}

void LogWatcher::Start() {
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void LogWatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    thread_.request_stop();  // also wakes a Send waiting for the consumer
    if (wake_.valid()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
    }
    thread_.join();
  }
  for (const auto& [wd, refs] : watch_refs_) inotify_rm_watch(inotify_.get(), wd);
  watch_refs_.clear();
  for (auto& t : tails) {
    t->cur = Source();
    t->retired = Source();
    t->queued.clear();
    t->dir_wds.clear();
  }
  journal_.reset();
}

int LogWatcher::AddWatch(const std::string& path, uint32_t mask) {
  if (!inotify_.valid()) return -1;
  const int wd = inotify_add_watch(inotify_.get(), path.c_str(), mask);
  if (wd >= 0) ++watch_refs_[wd];
  return wd;
}

void LogWatcher::ReleaseWatch(int wd) {
  if (wd < 0) return;
  auto it = watch_refs_.find(wd);
  if (it == watch_refs_.end()) return;  // already gone (IN_IGNORED)
  if (--it->second == 0) {
    inotify_rm_watch(inotify_.get(), wd);
    watch_refs_.erase(it);
  }
}

void LogWatcher::CloseCurrent(Tail& t) {
  ReleaseWatch(t.cur.wd);
  t.cur = Source();
}

void LogWatcher::CloseRetired(Tail& t) {
  ReleaseWatch(t.retired.wd);
  t.retired = Source();
}

void LogWatcher::EndTail(Tail& t) {
  CloseCurrent(t);
  CloseRetired(t);
  for (Source& q : t.queued) ReleaseWatch(q.wd);
  t.queued.clear();
  for (int wd : t.dir_wds) ReleaseWatch(wd);
  t.dir_wds.clear();
  t.ended = true;
  t.dirty = false;
}

// Watches the directory of the path and, along a chain of symbolic links, the directory
// of each target, so that a file (re)appearing at the end of the chain is noticed. Links
// in directory parts are followed by inotify itself.
void LogWatcher::UpdateDirWatches(Tail& t) {
  std::vector<int> wds;
  auto add = [&](const std::string& dir) {
    const int wd = AddWatch(dir, kDirMask | IN_ONLYDIR);
    if (wd < 0) return;
    if (std::find(wds.begin(), wds.end(), wd) != wds.end()) {
      ReleaseWatch(wd);
    } else {
      wds.push_back(wd);
    }
  };
  std::string p = t.path;
  add(DirName(p));
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(p.c_str(), target.data(), target.size());
    if (n <= 0) break;
    target.resize(static_cast<size_t>(n));
    if (target[0] != '/') target = DirName(p) + "/" + target;
    p = std::move(target);
    add(DirName(p));
  }
  for (int wd : t.dir_wds) ReleaseWatch(wd);
  t.dir_wds = std::move(wds);
}

// Opens the file now under the path into `out`. A file present at start-up is read from
// its end then; a later one from its start.
LogWatcher::OpenResult LogWatcher::OpenSource(Tail& t, bool at_end, Source& out) {
  base::UniqueFd fd(open(t.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    // Permission denied ends the follower; a missing file (or dangling link) is waited
    // for; anything else is reported once and retried at the next change.
    if (err == EACCES || err == EPERM || err == EISDIR) return OpenResult::kEnd;
    if (err != ENOENT && err != ENOTDIR && !t.open_error_logged) {
      logger::Log("Log watcher: could not open {}: {}", Name(t.path), base::ErrnoText(err));
      t.open_error_logged = true;
    }
    return OpenResult::kMissing;
  }
  if (fd.get() >= DescriptorCeiling()) {
    if (!t.open_error_logged) {
      logger::Log(
          "Log watcher: could not open {}: too many open files ({} descriptors are kept "
          "for commands)",
          Name(t.path), kReservedDescriptors);
      t.open_error_logged = true;
    }
    return OpenResult::kMissing;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory, pipe or device yields no lines: reading one could block or never end.
    return OpenResult::kEnd;
  }
  if (st.st_size == 0 && IsPseudoFile(fd.get())) return OpenResult::kPseudoFile;
  t.open_error_logged = false;
  Source s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  if (at_end) {
    const off_t end = lseek(fd.get(), 0, SEEK_END);
    s.offset = end > 0 ? static_cast<uint64_t>(end) : 0;
  } else if (t.start && t.start->dev == st.st_dev && t.start->ino == st.st_ino &&
             static_cast<uint64_t>(st.st_size) >= t.start->size) {
    s.offset = t.start->size;
    lseek(fd.get(), static_cast<off_t>(s.offset), SEEK_SET);
  }
  t.start.reset();
  if (s.offset > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(s.offset, kMarkBytes));
    const ssize_t n = pread(fd.get(), s.mark, want, static_cast<off_t>(s.offset - want));
    s.mark_len = n == static_cast<ssize_t>(want) ? want : 0;
  }
  // Through /proc the watch lands on the very inode opened, even if the path has moved on.
  s.wd = AddWatch("/proc/self/fd/" + std::to_string(fd.get()), kFileMask);
  if (s.wd < 0) s.wd = AddWatch(t.path, kFileMask);
  s.fd = std::move(fd);
  out = std::move(s);
  return OpenResult::kOpened;
}

// Opens the file now under the path as the current source. False when there is none (the
// tail then waits for one) or the tail has ended.
bool LogWatcher::Open(Tail& t, bool at_end) {
  Source s;
  switch (OpenSource(t, at_end, s)) {
    case OpenResult::kOpened:
      break;
    case OpenResult::kMissing:
      if (at_end) {
        // Present but not opened: once it opens, its lines from now on are read.
        struct stat st;
        if (stat(t.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          t.start = StartPoint{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size)};
        }
      }
      return false;
    case OpenResult::kPseudoFile:
      logger::Log("Log watcher: {} reports a size of 0 yet has data to read; it is not followed",
                  Name(t.path));
      EndTail(t);
      return false;
    case OpenResult::kEnd:
      EndTail(t);
      return false;
  }
  t.cur = std::move(s);
  UpdateDirWatches(t);
  return true;
}

// Makes the oldest file that appeared during a wait, or else the file now under the path,
// the current source.
bool LogWatcher::NextSource(Tail& t) {
  if (t.queued.empty()) return Open(t, /*at_end=*/false);
  t.cur = std::move(t.queued.front());
  t.queued.pop_front();
  UpdateDirWatches(t);
  return true;
}

// Leaves the current file for the next one: it stays open as the retired file while it
// still has a name (its writer may not have moved on yet).
void LogWatcher::Retire(Tail& t) {
  CloseRetired(t);
  struct stat st;
  if (fstat(t.cur.fd.get(), &st) == 0 && st.st_nlink > 0) {
    t.retired = std::move(t.cur);
    t.cur = Source();
  } else {
    CloseCurrent(t);
  }
}

void LogWatcher::Recycle(LineBatch batch) { recycled_.TrySend(std::move(batch)); }

LineBatch LogWatcher::TakeBatch() {
  if (auto batch = recycled_.TryReceive()) return std::move(*batch);
  return LineBatch();
}

// Runs the prepare hook over every second line of a batch about to be handed over, and
// clears what an earlier round left in the others.
void LogWatcher::Prepare(LineBatch& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].Match = {};
    if (prepare_ && i % 2 == 1) prepare_(batch[i]);
  }
}

// The consumer is behind and `Lines` is full: rather than wait, the reading thread runs
// the hook over the batch's other lines too, until room appears or none is left. The
// busier the consumer, the larger the reading thread's share of the matching.
void LogWatcher::PrepareWhileFull(LineBatch& batch) {
  if (!prepare_) return;
  for (size_t i = 0; i < batch.size(); i += 2) {
    // Looking at the channel takes its lock: once every eight lines is enough.
    if (i % 16 == 0 && Lines.size() < Lines.capacity()) return;
    prepare_(batch[i]);
  }
}

// Hands a batch to the consumer, waiting while `Lines` is full. While it waits it still
// takes in change notifications (see Notice). False only when stopping (or when the
// channel was closed, which only tests do).
bool LogWatcher::Hand(LineBatch batch, std::stop_token stop) {
  Prepare(batch);
  if (!room_.valid() || !wake_.valid()) return Lines.Send(std::move(batch), stop);
  // The reading thread is the only sender, so room seen here stays until it sends.
  if (Lines.size() < Lines.capacity()) return Lines.TrySend(std::move(batch));
  PrepareWhileFull(batch);
  for (;;) {
    waiting_for_room_.store(true);
    uint64_t count;
    [[maybe_unused]] ssize_t r = read(room_.get(), &count, sizeof count);
    if (stop.stop_requested() || Lines.size() < Lines.capacity()) break;
    struct pollfd fds[3] = {
        {wake_.get(), POLLIN, 0}, {room_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    const int n = poll(fds, inotify_.valid() ? 3 : 2, -1);
    if (n > 0 && (fds[2].revents & POLLIN)) {
      ReadEvents();
      for (auto& t : tails) {
        if (t->notified) Notice(*t);
      }
    }
    if (n < 0 && errno != EINTR) {
      // Should never happen; wait the plain way instead.
      waiting_for_room_.store(false);
      return Lines.Send(std::move(batch), stop);
    }
  }
  waiting_for_room_.store(false);
  if (stop.stop_requested()) return false;
  return Lines.TrySend(std::move(batch));
}

// While a hand-off waits: notes that the current file was truncated, and opens a file that
// has appeared under the path, so that it is read (from its start) even if it is rotated
// away again before the wait ends. Changes no source that a Drain may be reading.
void LogWatcher::Notice(Tail& t) {
  if (t.ended) return;
  if (t.cur.open() && !t.cur.truncated && t.cur.Rewritten()) t.cur.truncated = true;
  struct stat now;
  if (stat(t.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return;
  if (t.cur.Is(now) || t.retired.Is(now)) return;
  for (const Source& q : t.queued) {
    if (q.Is(now)) return;
  }
  if (t.queued.size() >= kMaxQueuedFiles) return;
  Source s;
  if (OpenSource(t, /*at_end=*/false, s) != OpenResult::kOpened) return;
  t.queued.push_back(std::move(s));
  UpdateDirWatches(t);
}

// Sends a line without its line feed (the end of the file came first) as it is; the rest
// of it will come as a line of its own.
bool LogWatcher::FlushPartial(Tail& t, Source& s, std::stop_token stop) {
  BatchFiller batch(TakeBatch());
  if (!s.lines.Flush([&](std::string_view line, bool) {
        batch.Next(t.path).Text.assign(line);
        return true;
      })) {
    return false;
  }
  return batch.empty() || Hand(batch.Take(), stop);
}

// Reads one source to its end (or until the turn's budget is spent), handing the lines
// over one read at a time. False only when stopping.
bool LogWatcher::Drain(Tail& t, Source& s, int& budget, std::stop_token stop) {
  while (budget > 0) {
    if (stop.stop_requested()) return false;
    if (s.truncated) {
      // Noted while a hand-off waited: what was read before stays delivered, and the file
      // is read again from its start.
      if (!FlushPartial(t, s, stop)) return false;
      s.Rewind();
    }
    // One read fills one batch: the read leaves room for the start of a line carried over
    // from the last one. Otherwise the line that ends the carry would push each batch over
    // its bound, and every read would hand over a full batch and a batch of one line, which
    // then come back for reuse each the wrong size for the other.
    const size_t carried = s.lines.pending();
    const size_t want = carried < buffer_.size() / 2 ? buffer_.size() - carried : buffer_.size();
    const ssize_t n = read(s.fd.get(), buffer_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file (or an error that ends this turn's reading).
    if (n <= 0) return FlushPartial(t, s, stop);
    --budget;
    s.offset += static_cast<uint64_t>(n);
    s.Remember(buffer_.data(), static_cast<size_t>(n));
    BatchFiller batch(TakeBatch());
    size_t batch_bytes = 0;
    const bool go_on =
        s.lines.Feed(std::string_view(buffer_.data(), static_cast<size_t>(n)),
                     [&](std::string_view line, bool cut) {
                       if (cut) NoteLongLine(t);
                       // Only a line carried over from the last read can push a batch over
                       // its bound.
                       const size_t line_bytes = line.size() + 1;
                       if (!batch.empty() && batch_bytes + line_bytes > kMaxBatchBytes) {
                         if (!Hand(batch.Take(), stop)) return false;
                         batch = BatchFiller(TakeBatch());
                         batch_bytes = 0;
                       }
                       batch_bytes += line_bytes;
                       batch.Next(t.path).Text.assign(line);
                       return true;
                     });
    if (!go_on) return false;
    if (!batch.empty() && !Hand(batch.Take(), stop)) return false;
  }
  return true;
}

// One message per follower when a line over the cap is cut.
void LogWatcher::NoteLongLine(Tail& t) {
  if (t.long_line_logged) return;
  t.long_line_logged = true;
  LogLongLine(t.path);
}

void LogLongLine(const std::string& path) {
  logger::Log(
      "Log watcher: a line in {} is longer than {} MiB; its first {} MiB are read as the line "
      "and the rest of it is skipped",
      Name(path), kMaxLineBytes >> 20, kMaxLineBytes >> 20);
}

// Re-checks one follower: reads what is new, notices truncation, and switches to a new
// file under the path once the old one is read to its end. False only when stopping.
bool LogWatcher::Check(Tail& t, std::stop_token stop) {
  if (t.ended) return true;
  // A file is taken as truncated only on the evidence of a change notification, and at
  // most once for each: its size alone is no proof (a pseudo-file reports less than it
  // reads), and trusting it on every turn could read one file again and again.
  const bool notified = std::exchange(t.notified, false);
  int budget = kReadsPerTurn;
  if (t.retired.open()) {
    if (!Drain(t, t.retired, budget, stop)) return false;
    if (budget == 0) {
      t.dirty = true;
      return true;
    }
    struct stat st;
    if (fstat(t.retired.fd.get(), &st) != 0 || st.st_nlink == 0) CloseRetired(t);
  }
  if (notified && t.cur.open() && t.cur.Rewritten()) t.cur.truncated = true;
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    if (!t.cur.open() && !NextSource(t)) {
      if (!t.ended) UpdateDirWatches(t);
      return true;
    }
    if (!Drain(t, t.cur, budget, stop)) return false;
    if (budget == 0) {
      t.dirty = true;
      return true;
    }
    if (!t.queued.empty()) {
      // Files appeared under the path while a hand-off waited: each in turn.
      Retire(t);
      continue;
    }
    struct stat now;
    if (stat(t.path.c_str(), &now) != 0) {
      // Gone for now: keep the old file (late writes still arrive) until another appears.
      UpdateDirWatches(t);
      return true;
    }
    if (t.cur.Is(now)) return true;
    // Another file is under the path. Lines may have reached the old file between the read
    // above and the look at the path (a removed file that its writer still appends to is
    // left behind for good below), so read it to its end once more before leaving it.
    if (!Drain(t, t.cur, budget, stop)) return false;
    if (budget == 0) {
      t.dirty = true;
      return true;
    }
    if (t.queued.empty() && t.retired.Is(now)) {
      // The earlier file came back (a link switched back, a rename undone): go on where
      // its reading stopped rather than reading it twice.
      std::swap(t.cur, t.retired);
    } else {
      Retire(t);
    }
    UpdateDirWatches(t);
  }
  t.dirty = true;
  return true;
}

bool LogWatcher::NeedsTicks() const {
  // Without inotify, or without the eventfd that wakes the thread for Stop.
  if (!inotify_.valid() || !wake_.valid()) return true;
  // A follower without any directory watch (its directory is gone) would never hear of a
  // new file: check it once a second instead.
  return std::any_of(tails.begin(), tails.end(),
                     [](const auto& t) { return !t->ended && t->dir_wds.empty(); });
}

void LogWatcher::ReadEvents() {
  alignas(struct inotify_event) char buf[kInotifyBufferBytes];
  std::unordered_set<int> touched;
  bool all = false;
  for (;;) {
    const ssize_t n = read(inotify_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        all = true;
        continue;
      }
      touched.insert(ev->wd);
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (file gone for good, file system unmounted).
        watch_refs_.erase(ev->wd);
        for (auto& t : tails) {
          bool used = std::erase(t->dir_wds, ev->wd) > 0;
          if (t->cur.wd == ev->wd) used = true, t->cur.wd = -1;
          if (t->retired.wd == ev->wd) used = true, t->retired.wd = -1;
          for (Source& q : t->queued) {
            if (q.wd == ev->wd) used = true, q.wd = -1;
          }
          if (used && !t->ended) t->dirty = t->notified = true;
        }
      }
    }
  }
  for (auto& t : tails) {
    if (t->ended) continue;
    const auto hit = [&](int wd) { return touched.contains(wd); };
    if (all || hit(t->cur.wd) || hit(t->retired.wd) ||
        std::any_of(t->dir_wds.begin(), t->dir_wds.end(), hit) ||
        std::any_of(t->queued.begin(), t->queued.end(),
                    [&](const Source& q) { return hit(q.wd); })) {
      t->dirty = t->notified = true;
    }
  }
}

void LogWatcher::Run(std::stop_token stop) {
  // Whatever happened since construction is read first.
  for (auto& t : tails) t->dirty = t->notified = true;
  bool journal_dirty = journal_ != nullptr;
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  while (!stop.stop_requested()) {
    for (auto& t : tails) {
      if (!t->dirty) continue;
      t->dirty = false;
      if (!Check(*t, stop)) return;
    }
    if (journal_dirty) {
      journal_dirty = false;
      if (!DrainJournal(stop, journal_dirty)) return;
    }
    // Notifications taken in while a hand-off waited may have marked any follower.
    const bool more = journal_dirty || std::any_of(tails.begin(), tails.end(),
                                                   [](const auto& t) { return t->dirty; });
    int timeout = -1;
    const bool ticks = NeedsTicks();
    if (more) {
      timeout = 0;
    } else if (ticks) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          next_tick - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (journal_) timeout = journal_->Timeout(timeout);
    // A negative descriptor (no inotify, no journal) is skipped by poll.
    struct pollfd fds[3] = {
        {wake_.get(), POLLIN, 0},
        {inotify_.get(), POLLIN, 0},
        {journal_ ? journal_->fd() : -1, journal_ ? journal_->events() : short{0}, 0}};
    const int r = poll(fds, 3, timeout);
    if (r < 0 && errno != EINTR) {
      // Should never happen; without a working poll, fall back to the once-a-second beat.
      inotify_.Reset();
    }
    if (stop.stop_requested()) return;
    if (r > 0 && (fds[1].revents & POLLIN)) ReadEvents();
    if (journal_ && (r == 0 || fds[2].revents != 0)) {
      journal_dirty = journal_->Process(fds[2].revents);
      if (!journal_dirty) journal_.reset();
    }
    if (ticks && std::chrono::steady_clock::now() >= next_tick) {
      for (auto& t : tails) {
        if (!inotify_.valid() || t->dir_wds.empty()) t->dirty = t->notified = true;
      }
      next_tick = std::chrono::steady_clock::now() + kTick;
    }
  }
}

}  // namespace tavrind::watcher
