#include "watcher/watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/os_error.h"
#include "base/pattern.h"
#include "logger/logger.h"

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
  int wd = -1;          // the file's own watch
  std::string partial;  // the start of a line not yet ended, kept only between turns

  bool open() const { return fd.valid(); }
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
  std::vector<int> dir_wds;  // the directories where a new file under `path` would appear
  bool ended = false;        // a directory, not a regular file, or unreadable: no lines ever
  bool dirty = false;        // to be re-checked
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

  for (std::string& path : kept) {
    logger::Log("  Watching file: {}\n", path);
    auto tail = std::make_unique<Tail>(std::move(path));
    // A file present now is followed from its end; one that appears later from its start.
    if (!w->Open(*tail, /*at_end=*/true) && !tail->ended) w->UpdateDirWatches(*tail);
    w->tails.push_back(std::move(tail));
  }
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
    t->dir_wds.clear();
  }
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

// Opens the file now under the path as the current source. False when there is none (the
// tail then waits for one) or the tail has ended.
bool LogWatcher::Open(Tail& t, bool at_end) {
  base::UniqueFd fd(open(t.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    // Permission denied ends the follower; anything else (missing file, dangling link, a
    // passing error) waits for the next change.
    if (errno == EACCES || errno == EPERM || errno == EISDIR) EndTail(t);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory, pipe or device yields no lines: reading one could block or never end.
    EndTail(t);
    return false;
  }
  Source s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  if (at_end) {
    const off_t end = lseek(fd.get(), 0, SEEK_END);
    s.offset = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  // Through /proc the watch lands on the very inode opened, even if the path has moved on.
  s.wd = AddWatch("/proc/self/fd/" + std::to_string(fd.get()), kFileMask);
  if (s.wd < 0) s.wd = AddWatch(t.path, kFileMask);
  s.fd = std::move(fd);
  t.cur = std::move(s);
  UpdateDirWatches(t);
  return true;
}

namespace {

// Text buffers larger than this are not kept for reuse, so one huge line does not pin its
// memory in a recycled batch.
constexpr size_t kMaxReusedLineCapacity = 4096;

// Fills a batch line by line, reusing the events (and their text buffers) that a recycled
// batch already holds.
class BatchFiller {
 public:
  explicit BatchFiller(LineBatch batch) : batch_(std::move(batch)) {}

  // The next event to fill, its text empty.
  LogEvent& Next(std::string_view filename) {
    if (used_ == batch_.size()) batch_.emplace_back();
    LogEvent& event = batch_[used_++];
    if (event.Text.capacity() > kMaxReusedLineCapacity) {
      std::string().swap(event.Text);
    } else {
      event.Text.clear();
    }
    event.Filename = filename;
    return event;
  }

  bool empty() const { return used_ == 0; }
  size_t size() const { return used_; }

  // The filled batch, without the unused events of its previous round.
  LineBatch Take() {
    batch_.resize(used_);
    used_ = 0;
    return std::move(batch_);
  }

 private:
  LineBatch batch_;
  size_t used_ = 0;
};

}  // namespace

void LogWatcher::Recycle(LineBatch batch) { recycled_.TrySend(std::move(batch)); }

LineBatch LogWatcher::TakeBatch() {
  if (auto batch = recycled_.TryReceive()) return std::move(*batch);
  return LineBatch();
}

// Reads one source to its end (or until the turn's budget is spent), handing the lines
// over one read at a time. False only when stopping.
bool LogWatcher::Drain(Tail& t, bool retired, int& budget, std::stop_token stop) {
  Source& s = retired ? t.retired : t.cur;
  while (budget > 0) {
    if (stop.stop_requested()) return false;
    const ssize_t n = read(s.fd.get(), buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the file (or an error that ends this turn's reading): a line without
      // its line feed goes out as it is; the rest of it will come as a line of its own.
      if (!s.partial.empty()) {
        BatchFiller batch(TakeBatch());
        batch.Next(t.path).Text.swap(s.partial);
        s.partial.clear();
        if (!Lines.Send(batch.Take(), stop)) return false;
      }
      return true;
    }
    --budget;
    s.offset += static_cast<uint64_t>(n);
    const char* p = buffer_.data();
    const char* end = p + n;
    BatchFiller batch(TakeBatch());
    size_t batch_bytes = 0;
    while (p < end) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (lf == nullptr) {
        s.partial.append(p, end);
        break;
      }
      const size_t line_bytes = s.partial.size() + static_cast<size_t>(lf - p) + 1;
      // Only a line carried over from the last read can push a batch over its bound.
      if (!batch.empty() && batch_bytes + line_bytes > kMaxBatchBytes) {
        if (!Lines.Send(batch.Take(), stop)) return false;
        batch = BatchFiller(TakeBatch());
        batch_bytes = 0;
      }
      batch_bytes += line_bytes;
      std::string& text = batch.Next(t.path).Text;
      if (s.partial.empty()) {
        text.assign(p, lf);
      } else {
        text.swap(s.partial);
        text.append(p, lf);
        s.partial.clear();
      }
      p = lf + 1;
    }
    if (!batch.empty() && !Lines.Send(batch.Take(), stop)) return false;
  }
  return true;
}

// Re-checks one follower: reads what is new, notices truncation, and switches to a new
// file under the path once the old one is read to its end. False only when stopping.
bool LogWatcher::Check(Tail& t, std::stop_token stop) {
  if (t.ended) return true;
  int budget = kReadsPerTurn;
  if (t.retired.open()) {
    if (!Drain(t, /*retired=*/true, budget, stop)) return false;
    if (budget == 0) {
      t.dirty = true;
      return true;
    }
    struct stat st;
    if (fstat(t.retired.fd.get(), &st) != 0 || st.st_nlink == 0) CloseRetired(t);
  }
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    if (!t.cur.open() && !Open(t, /*at_end=*/false)) {
      if (!t.ended) UpdateDirWatches(t);
      return true;
    }
    if (!Drain(t, /*retired=*/false, budget, stop)) return false;
    if (budget == 0) {
      t.dirty = true;
      return true;
    }
    struct stat st;
    if (fstat(t.cur.fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) < t.cur.offset) {
      // Truncated in place: read it again from its start.
      lseek(t.cur.fd.get(), 0, SEEK_SET);
      t.cur.offset = 0;
      continue;
    }
    struct stat now;
    if (stat(t.path.c_str(), &now) != 0) {
      // Gone for now: keep the old file (late writes still arrive) until another appears.
      UpdateDirWatches(t);
      return true;
    }
    if (now.st_dev == t.cur.dev && now.st_ino == t.cur.ino) return true;
    // Another file is under the path. Lines may have reached the old file between the read
    // above and the look at the path (a removed file that its writer still appends to is
    // left behind for good below), so read it to its end once more before leaving it.
    if (!Drain(t, /*retired=*/false, budget, stop)) return false;
    if (budget == 0) {
      t.dirty = true;
      return true;
    }
    if (t.retired.open() && now.st_dev == t.retired.dev && now.st_ino == t.retired.ino) {
      // The earlier file came back (a link switched back, a rename undone): go on where
      // its reading stopped rather than reading it twice.
      std::swap(t.cur, t.retired);
    } else {
      CloseRetired(t);
      if (fstat(t.cur.fd.get(), &st) == 0 && st.st_nlink > 0) {
        t.retired = std::move(t.cur);
        t.cur = Source();
      } else {
        CloseCurrent(t);
      }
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
          if (used && !t->ended) t->dirty = true;
        }
      }
    }
  }
  for (auto& t : tails) {
    if (t->ended) continue;
    if (all || touched.contains(t->cur.wd) || touched.contains(t->retired.wd) ||
        std::any_of(t->dir_wds.begin(), t->dir_wds.end(),
                    [&](int wd) { return touched.contains(wd); })) {
      t->dirty = true;
    }
  }
}

void LogWatcher::Run(std::stop_token stop) {
  // Whatever happened since construction is read first.
  for (auto& t : tails) t->dirty = true;
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  while (!stop.stop_requested()) {
    bool more = false;
    for (auto& t : tails) {
      if (!t->dirty) continue;
      t->dirty = false;
      if (!Check(*t, stop)) return;
      more = more || t->dirty;
    }
    int timeout = -1;
    const bool ticks = NeedsTicks();
    if (more) {
      timeout = 0;
    } else if (ticks) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          next_tick - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    struct pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    const int r = poll(fds, inotify_.valid() ? 2 : 1, timeout);
    if (r < 0 && errno != EINTR) {
      // Should never happen; without a working poll, fall back to the once-a-second beat.
      inotify_.Reset();
    }
    if (stop.stop_requested()) return;
    if (r > 0 && (fds[1].revents & POLLIN)) ReadEvents();
    if (ticks && std::chrono::steady_clock::now() >= next_tick) {
      for (auto& t : tails) {
        if (!inotify_.valid() || t->dir_wds.empty()) t->dirty = true;
      }
      next_tick = std::chrono::steady_clock::now() + kTick;
    }
  }
}

}  // namespace tavrind::watcher
