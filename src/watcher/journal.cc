#include "watcher/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/os_error.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "logger/logger.h"
#include "watcher/batch_filler.h"
#include "watcher/watcher.h"

namespace tavrind::watcher {
namespace {

constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Batches of journal entries per turn before the files get theirs.
constexpr int kJournalBatchesPerTurn = 16;

// After entries arrived, the journal is looked at this often for kActiveMs (see Timeout).
constexpr int kActivePollMs = 10;
constexpr int64_t kActiveMs = 2000;

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "SYSLOG_IDENTIFIER=", the longest name of a field that is read.
constexpr size_t kLongestFieldName = 18;

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Appends text with its control characters written as '#' and three octal digits, and
// never lets `out` grow past `cap` bytes (an escape costs four, so a hostile message
// would otherwise grow to four times its size). Returns false when text was left out.
bool AppendEscaped(std::string_view text, std::string& out, size_t cap) {
  size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= cap) return false;
    const size_t room = cap - out.size();
    size_t run = i;
    while (run < text.size() && run - i < room && !IsControl(static_cast<unsigned char>(text[run])))
      ++run;
    out.append(text, i, run - i);
    i = run;
    if (i == text.size() || out.size() >= cap) continue;
    const auto c = static_cast<unsigned char>(text[i++]);
    const char code[4] = {'#', static_cast<char>('0' + (c >> 6)),
                          static_cast<char>('0' + ((c >> 3) & 7)),
                          static_cast<char>('0' + (c & 7))};
    const size_t n = std::min<size_t>(sizeof code, cap - out.size());
    out.append(code, n);
    if (n < sizeof code) return false;
  }
  return true;
}

// Whether `data` ("FIELD=value") is of `field` (given with its '='); the first value of
// the field is copied into `kept`, since sd-journal's pointers last only until its next
// call (a compressed field is decompressed into one shared buffer, a mapping may move).
bool Keep(std::string_view data, std::string_view field, Journal::Kept& kept) {
  if (!data.starts_with(field)) return false;
  if (!kept.seen) {
    // More than a line can hold is never copied: the line is cut at kMaxLineBytes anyway.
    const std::string_view value = data.substr(field.size());
    kept.value.assign(value.substr(0, kMaxLineBytes));
    kept.cut = value.size() > kMaxLineBytes;
    kept.seen = true;
  }
  return true;
}

std::string_view View(const Journal::Kept& kept) {
  return kept.seen ? std::string_view(kept.value) : std::string_view();
}

std::string JoinMatches(const std::vector<std::string>& matches) {
  std::string out;
  for (const std::string& m : matches) {
    if (!out.empty()) out += ' ';
    out += m;
  }
  return out;
}

constexpr char kJournalSignature[8] = {'L', 'P', 'K', 'S', 'H', 'H', 'R', 'H'};

bool IsJournalFileName(std::string_view name) {
  return name.ends_with(".journal") || name.ends_with(".journal~");
}

}  // namespace

void StampCache::Append(uint64_t realtime_usec, std::string& out) {
  const auto second = static_cast<int64_t>(realtime_usec / 1000000);
  if (second != second_) {
    const auto t = static_cast<time_t>(second);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
    const int month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
    auto two = [](char* at, int v) {
      v = v < 0 ? 0 : v % 100;
      at[0] = static_cast<char>('0' + v / 10);
      at[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(text_, kMonths[month], 3);
    text_[3] = ' ';
    two(text_ + 4, tm.tm_mday);
    text_[6] = ' ';
    two(text_ + 7, tm.tm_hour);
    text_[9] = ':';
    two(text_ + 10, tm.tm_min);
    text_[12] = ':';
    two(text_ + 13, tm.tm_sec);
    second_ = second;
  }
  out.append(text_, 15);
}

bool RenderJournalEntry(const JournalFields& f, StampCache& stamps, std::string& out, size_t cap) {
  const size_t limit = out.size() + cap;
  stamps.Append(f.realtime_usec, out);
  bool whole = true;
  const auto put = [&](std::string_view text) { whole = AppendEscaped(text, out, limit) && whole; };
  if (f.hostname.data() != nullptr) {
    put(" ");
    put(f.hostname);
  }
  put(" ");
  if (f.identifier.data() != nullptr) {
    put(f.identifier);
  } else if (f.comm.data() != nullptr) {
    put(f.comm);
  } else {
    put("unknown");
  }
  const std::string_view pid = f.pid.data() != nullptr ? f.pid : f.syslog_pid;
  if (pid.data() != nullptr) {
    put("[");
    put(pid);
    put("]");
  }
  put(": ");
  put(f.message);
  return whole;
}

std::string JournalPath(const std::vector<std::string>& matches) {
  return "journal:" + JoinMatches(matches);
}

JournalProbe ProbeJournal(const std::string& directory) {
  JournalProbe probe;
  const std::vector<std::string> dirs =
      directory.empty() ? std::vector<std::string>{"/run/log/journal", "/var/log/journal"}
                        : std::vector<std::string>{directory};
  size_t dirs_found = 0;
  size_t dirs_denied = 0;
  size_t files = 0;
  size_t files_denied = 0;
  // Journal files lie in the directory itself or one level down (a machine's directory).
  auto denied = [&](const std::string& dir) {
    ++dirs_denied;
    probe.problems.push_back(
        fmt::format("{}: permission denied (run as root or in the group systemd-journal)", dir));
  };
  auto scan = [&](const std::string& dir, int depth, auto& self) -> void {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      if (depth == 0 && (errno == EACCES || errno == EPERM)) denied(dir);
      return;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth == 0) self(path, depth + 1, self);
        continue;
      }
      if (!S_ISREG(st.st_mode) || !IsJournalFileName(name)) continue;
      ++files;
      base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!fd.valid()) {
        if (errno == EACCES || errno == EPERM) ++files_denied;
        continue;
      }
      char head[sizeof kJournalSignature];
      if (pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
          std::memcmp(head, kJournalSignature, sizeof head) != 0) {
        probe.problems.push_back(
            fmt::format("{} is not a valid journal file and is skipped", path));
      }
    }
  };
  for (const std::string& dir : dirs) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
      if (errno == EACCES || errno == EPERM) ++dirs_found, denied(dir);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    ++dirs_found;
    scan(dir, 0, scan);
  }
  if (dirs_found == 0) {
    probe.usable = false;
    probe.problems.push_back(fmt::format("no journal directory ({})", JoinMatches(dirs)));
  } else if (dirs_denied == dirs_found) {
    probe.usable = false;
  } else if (files > 0 && files_denied == files) {
    probe.usable = false;
    probe.problems.push_back(
        "permission denied on every journal file (run as root or in the group systemd-journal)");
  }
  return probe;
}

std::unique_ptr<Journal> OpenJournal(const JournalSettings& settings) {
  if (settings.matches.empty()) return nullptr;
  auto fail = [&](std::string_view cause) -> std::unique_ptr<Journal> {
    logger::Log("Jail '{}': the systemd journal cannot be read: {}", settings.jail, cause);
    return nullptr;
  };
  const JournalProbe probe = ProbeJournal(settings.directory);
  if (!probe.usable) return fail(JoinMatches(probe.problems));

  std::unique_ptr<Journal> journal(new Journal());
  journal->jail_ = settings.jail;
  journal->path_ = JournalPath(settings.matches);
  int r = settings.directory.empty()
              ? sd_journal_open(&journal->j_, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM)
              : sd_journal_open_directory(&journal->j_, settings.directory.c_str(), 0);
  if (r < 0) {
    journal->j_ = nullptr;
    return fail(fmt::format("opening it failed: {}", base::ErrnoText(-r)));
  }
  // By default sd-journal cuts a compressed field at 64 KiB and hands over an uncompressed
  // one whole, however large. One bound for both: a field is read up to a line's cap (and
  // its name), so a longer entry is cut as a line of a file is, and said so.
  r = sd_journal_set_data_threshold(journal->j_, kMaxLineBytes + kLongestFieldName);
  if (r < 0) return fail(fmt::format("opening it failed: {}", base::ErrnoText(-r)));
  for (const std::string& m : settings.matches) {
    r = m == "+" ? sd_journal_add_disjunction(journal->j_)
                 : sd_journal_add_match(journal->j_, m.data(), m.size());
    if (r < 0) {
      return fail(fmt::format("match {} is not accepted: {}", base::Quote(m), base::ErrnoText(-r)));
    }
  }
  // The descriptor first: from here on, files that appear or go are noticed.
  journal->fd_ = sd_journal_get_fd(journal->j_);
  if (journal->fd_ < 0) {
    return fail(fmt::format("watching it failed: {}", base::ErrnoText(-journal->fd_)));
  }
  // After the last entry that exists now. seek_tail then next would return that last entry
  // again, so step back onto it. An empty journal (no entry matches yet) starts at its head
  // instead: every entry that comes later is new, and a tail position over no entries
  // could skip the first ones to arrive.
  r = sd_journal_seek_tail(journal->j_);
  if (r >= 0) r = sd_journal_previous(journal->j_);
  if (r == 0) r = sd_journal_seek_head(journal->j_);
  if (r < 0) return fail(fmt::format("finding its end failed: {}", base::ErrnoText(-r)));

  logger::Log("  Reading journal: {}", JoinMatches(settings.matches));
  for (const std::string& problem : probe.problems) {
    logger::Log("Jail '{}': systemd journal: {}", settings.jail, problem);
  }
  return journal;
}

Journal::~Journal() {
  if (j_ != nullptr) sd_journal_close(j_);
}

short Journal::events() const {
  const int e = sd_journal_get_events(j_);
  return e > 0 ? static_cast<short>(e) : POLLIN;
}

int Journal::Timeout(int timeout_ms) const {
  if (MonotonicMs() < active_until_ms_) {
    timeout_ms = timeout_ms < 0 ? kActivePollMs : std::min(timeout_ms, kActivePollMs);
  }
  uint64_t until = 0;
  if (sd_journal_get_timeout(j_, &until) < 0 || until == UINT64_MAX) return timeout_ms;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_us =
      static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  const uint64_t left_ms = until > now_us ? (until - now_us + 999) / 1000 : 0;
  const int mine = static_cast<int>(std::min<uint64_t>(left_ms, 60000));
  return timeout_ms < 0 ? mine : std::min(timeout_ms, mine);
}

bool Journal::Process(short revents) {
  if (revents & (POLLERR | POLLNVAL)) {
    logger::Log("Jail '{}': the systemd journal cannot be watched any more; it is no longer read",
                jail_);
    return false;
  }
  const int r = sd_journal_process(j_);
  if (r < 0) Fault(r);
  return true;
}

void Journal::Fault(int error) {
  if (error == last_error_) return;
  last_error_ = error;
  logger::Log("Jail '{}': reading the systemd journal failed: {}", jail_, base::ErrnoText(-error));
}

bool Journal::Fill(LineBatch& batch) {
  BatchFiller filler(std::move(batch));
  size_t bytes = 0;
  bool full = false;
  while (!full) {
    int r = sd_journal_next(j_);
    if (r <= 0) {
      // An error leaves the rest for the next change of the journal: never a busy loop.
      if (r < 0) Fault(r);
      break;
    }
    JournalFields f;
    r = sd_journal_get_realtime_usec(j_, &f.realtime_usec);
    if (r < 0) {
      Fault(r);
      continue;
    }
    Kept& message = kept_[0];
    Kept& hostname = kept_[1];
    Kept& identifier = kept_[2];
    Kept& comm = kept_[3];
    Kept& pid = kept_[4];
    Kept& syslog_pid = kept_[5];
    for (Kept& k : kept_) k.seen = false;
    // One pass over the entry's fields (a lookup per field would pass over them six
    // times); fields that cannot be read (an unknown compression) are passed over.
    const void* data;
    size_t size;
    sd_journal_restart_data(j_);
    while (sd_journal_enumerate_available_data(j_, &data, &size) > 0) {
      const std::string_view d(static_cast<const char*>(data), size);
      if (d.empty()) continue;
      switch (d[0]) {
        case 'M':
          Keep(d, "MESSAGE=", message);
          break;
        case 'S':
          Keep(d, "SYSLOG_IDENTIFIER=", identifier) || Keep(d, "SYSLOG_PID=", syslog_pid);
          break;
        case '_':
          Keep(d, "_HOSTNAME=", hostname) || Keep(d, "_COMM=", comm) || Keep(d, "_PID=", pid);
          break;
        default:
          break;
      }
    }
    // journalctl -o short prints nothing for an entry without a message.
    if (!message.seen) continue;
    f.message = View(message);
    f.hostname = View(hostname);
    f.identifier = View(identifier);
    f.comm = View(comm);
    f.pid = View(pid);
    f.syslog_pid = View(syslog_pid);
    LogEvent& event = filler.Next(path_);
    const bool cut = !RenderJournalEntry(f, stamps_, event.Text, kMaxLineBytes) ||
                     std::any_of(std::begin(kept_), std::end(kept_),
                                 [](const Kept& k) { return k.seen && k.cut; });
    if (cut && !long_line_logged_) {
      long_line_logged_ = true;
      LogLongLine(path_);
    }
    bytes += event.Text.size() + 1;
    full = bytes >= kMaxBatchBytes;
  }
  const bool any = !filler.empty();
  batch = filler.Take();
  if (any) {
    last_error_ = 0;
    active_until_ms_ = MonotonicMs() + kActiveMs;
  }
  return full;
}

// The reading thread's turn for the journal: hands over batches until no entry is left,
// the turn's budget is spent (`more` is then set) or the watcher stops (false).
bool LogWatcher::DrainJournal(std::stop_token stop, bool& more) {
  for (int turn = 0; turn < kJournalBatchesPerTurn; ++turn) {
    if (stop.stop_requested()) return false;
    LineBatch batch = TakeBatch();
    const bool full = journal_->Fill(batch);
    if (batch.empty()) {
      Recycle(std::move(batch));
    } else {
      Prepare(batch);
      if (!Lines.Send(std::move(batch), stop)) return false;
    }
    if (!full) return true;
  }
  more = true;
  return true;
}

}  // namespace tavrind::watcher
