#include "check/status.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "base/duration.h"
#include "base/os_error.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "logger/logger.h"

namespace tavrind::check {
namespace {

// The messages this reader understands, as the daemon writes them (after the header).
constexpr std::string_view kStart = "... Tavrin Starting...";
constexpr std::string_view kConfigLoaded = " Config loaded. Enabled Jails: ";
constexpr std::string_view kFatalConfig = " Error loading config: ";
constexpr std::string_view kLoadedMainConfig = "[LOADER] Loaded main config: ";
constexpr std::string_view kStopping = "Stopping tavrind...";
constexpr std::string_view kBanPrefix = "🔒 [";
constexpr std::string_view kBanTriggered = "🔒 [BAN TRIGGERED] ";
constexpr std::string_view kBanning = "] Banning ";
constexpr std::string_view kFor = " for ";
// The ending of a ban that came from another server of the fleet.
constexpr std::string_view kFleetFrom = " (fleet ban from ";
// What a ban or unban made by hand through the control socket adds to its record.
constexpr std::string_view kManualBan = " (manual ban)";
constexpr std::string_view kManualUnban = " (manual unban)";
constexpr std::string_view kUnbanPrefix = "🔓 [";
constexpr std::string_view kUnbanning = "] Unbanning ";
constexpr std::string_view kAlreadyPrefix = " IP ";
constexpr std::string_view kAlreadySuffix = " is already banned. Ignoring.";
// A ban whose commands all failed: "⚠️ [<jail>] Ban of <address> failed: every ban command
// failed, so it is not banned; ..." (or " (fleet ban from <host>)" after "not banned").
constexpr std::string_view kWarningPrefix = "⚠️ [";
constexpr std::string_view kBanOf = "] Ban of ";
constexpr std::string_view kBanFailed = " failed: every ban command failed, so it is not banned";
// The executor's records of one command: " [EXEC] [<jail>] ban (<action>): <command>", then
// when it fails "    Execution failed: <cause>"; a template that cannot be filled in gives
// "Error parsing command: <cause>" instead of both.
constexpr std::string_view kExecPrefix = " [EXEC] [";
constexpr std::string_view kExecBan = "] ban (";
constexpr std::string_view kExecFailed = "    Execution failed: ";
constexpr std::string_view kParseError = "Error parsing command: ";

// Starts that did not load their configuration are skipped back over, at most this many.
constexpr int kMaxFailedStarts = 64;

constexpr size_t kBackBlock = 1 << 20;
constexpr size_t kForwardBlock = 4 << 20;
constexpr size_t kMaxLine = 20 << 20;
constexpr size_t kStampSize = 19;  // "YYYY/MM/DD HH:MM:SS"

// The record time of a line that starts with the header, as seconds since the epoch.
std::optional<int64_t> RecordTime(std::string_view line) {
  if (logger::StripHeader(line).size() == line.size()) return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (line[at + i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

// The message of a line that starts with the header; nullopt for a continuation line.
std::optional<std::string_view> Message(std::string_view line) {
  std::string_view m = logger::StripHeader(line);
  if (m.size() == line.size()) return std::nullopt;
  return m;
}

base::Status ReadAt(int fd, uint64_t offset, size_t n, std::string& out, const std::string& path) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::OsError("read", path, errno);
    if (r == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return base::Status::Ok();
}

// The offset of the last start record that begins before `end`, reading backwards block by
// block. A start record is a whole line: a header and kStart, at the start of the file or
// after a line feed, followed by a line feed.
base::Result<std::optional<uint64_t>> LastStartBefore(int fd, uint64_t end,
                                                      const std::string& path) {
  const std::string needle = std::string(kStart) + "\n";
  const size_t overlap = needle.size() + logger::kHeaderSize + 1;
  std::string block;
  uint64_t pos = end;
  while (pos > 0) {
    const uint64_t from = pos > kBackBlock ? pos - kBackBlock : 0;
    const uint64_t to = std::min<uint64_t>(end + needle.size(), pos + overlap);
    if (base::Status err = ReadAt(fd, from, static_cast<size_t>(to - from), block, path);
        !err.ok()) {
      return err.error();
    }
    std::string_view b = block;
    for (size_t at = b.rfind(needle); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : b.rfind(needle, at - 1)) {
      // Too close to the block's start to see the header: the next block, which overlaps
      // this one, sees it whole.
      if (at < logger::kHeaderSize) continue;
      const size_t line = at - logger::kHeaderSize;
      const uint64_t offset = from + line;
      if (offset >= end) continue;
      if (!Message(b.substr(line, logger::kHeaderSize + kStart.size()))) continue;
      if (line == 0) {
        if (from == 0) return std::optional<uint64_t>(offset);
        break;  // whether a line feed comes before it, the next block tells
      }
      if (b[line - 1] == '\n') return std::optional<uint64_t>(offset);
    }
    pos = from;
  }
  return std::optional<uint64_t>();
}

// Calls `f(offset, line)` for each complete line from `from` up to `end` (a last line
// without its line feed included). A line longer than kMaxLine is skipped whole: no record
// the daemon writes and this reader needs is that long (an address is at most a line of
// 16 MiB), and a part of one must never be read as a record.
template <typename F>
base::Status ForEachLine(int fd, uint64_t from, uint64_t end, const std::string& path, F&& f) {
  std::string block;
  std::string carry;  // the start of a line that began in an earlier block
  bool cut = false;   // that line is longer than kMaxLine and is skipped
  uint64_t carry_offset = from;
  for (uint64_t pos = from; pos < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kForwardBlock, end - pos));
    if (base::Status err = ReadAt(fd, pos, n, block, path); !err.ok()) return err;
    if (block.empty()) break;
    std::string_view b = block;
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(b.data() + start, '\n', b.size() - start);
      if (nl == nullptr) break;
      const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - b.data());
      if (cut || !carry.empty()) {
        if (!cut && carry.size() + (stop - start) <= kMaxLine) {
          carry.append(b.substr(start, stop - start));
          f(carry_offset, std::string_view(carry));
        }
        carry.clear();
        cut = false;
      } else if (stop - start <= kMaxLine) {
        f(pos + start, b.substr(start, stop - start));
      }
      start = stop + 1;
    }
    if (start < b.size()) {
      if (carry.empty() && !cut) carry_offset = pos + start;
      if (!cut && carry.size() + (b.size() - start) <= kMaxLine) {
        carry.append(b.substr(start));
      } else {
        carry.clear();
        cut = true;
      }
    }
    pos += b.size();
  }
  if (!carry.empty() && !cut) f(carry_offset, std::string_view(carry));
  return base::Status::Ok();
}

// The ban state of one address in one jail, driven by the manager's records in log order.
// A ban record is an attempt; the manager resolves attempts one by one in that order:
// the first one while nothing is banned becomes the ban, and one made while the address is
// banned ends in "already banned". The record of a ban comes before its commands run, so
// an attempt can be logged before the unban of the previous ban and still take effect
// after it.
struct AddressState {
  struct Attempt {
    int64_t time;
    std::string duration;
    std::string fleet_host;  // the server of the fleet it came from; empty: this server's
  };
  bool active = false;
  std::optional<int64_t> since;
  std::string duration;
  std::string fleet_host;
  // The end of the last ban (its unban) or of the last attempt whose commands all failed:
  // an attempt waiting behind it takes effect no earlier.
  int64_t last_end = INT64_MIN;
  std::deque<Attempt> pending;
  uint64_t order = 0;  // when the current ban was recorded, for the listing's order
  // The current ban's commands seen in the log, and how many of them failed.
  int commands = 0;
  int failed = 0;

  void Settle(uint64_t& clock) {
    if (active || pending.empty()) return;
    active = true;
    since = std::max(pending.front().time, last_end);
    duration = std::move(pending.front().duration);
    fleet_host = std::move(pending.front().fleet_host);
    pending.pop_front();
    order = ++clock;
    commands = 0;
    failed = 0;
  }
};

struct JailState {
  std::string name;
  std::map<std::string, AddressState, std::less<>> addresses;
  // The address of the jail's latest ban record: its " [EXEC] [<jail>] ban" records are
  // that ban's commands. A ban logs its records before it waits for the jail's lock and runs
  // its commands under it, and the ban records of one jail come one ban at a time (the fleet
  // thread's too, written under the lock), so only a fleet ban written while a local ban of
  // the same jail waits can take them from it.
  std::string banning;
};

class RunReader {
 public:
  explicit RunReader(std::optional<uint64_t> start) : start_(start) {}

  void Line(uint64_t offset, std::string_view line) {
    const std::optional<std::string_view> message = Message(line);
    if (!message) return;
    const std::string_view m = *message;
    if (!first_record_) first_record_ = TimeOf(line);
    if (m == kStart) {
      if (start_ && offset == *start_) {
        start_time_ = TimeOf(line);
      } else {
        failed_.push_back({TimeOf(line).value_or(0), ""});
      }
      return;
    }
    if (m.starts_with(kConfigLoaded)) {
      // Loaded by the start this reader began at, unless a later start came first.
      if (failed_.empty()) loaded_ = true;
      return;
    }
    if (m.starts_with(kLoadedMainConfig)) {
      if (failed_.empty()) config_ = m.substr(kLoadedMainConfig.size());
      return;
    }
    if (m.starts_with(kFatalConfig)) {
      if (!failed_.empty() && failed_.back().reason.empty()) failed_.back().reason = m.substr(1);
      return;
    }
    if (m == kStopping) {
      stop_ = TimeOf(line);
      return;
    }
    if (m.starts_with(kBanPrefix) && !m.starts_with(kBanTriggered)) {
      Ban(line, m.substr(kBanPrefix.size()));
    } else if (m.starts_with(kUnbanPrefix)) {
      Unban(line, m.substr(kUnbanPrefix.size()));
    } else if (m.starts_with(kAlreadyPrefix) && m.ends_with(kAlreadySuffix)) {
      Already(m.substr(kAlreadyPrefix.size(),
                       m.size() - kAlreadyPrefix.size() - kAlreadySuffix.size()));
    } else if (m.starts_with(kExecPrefix)) {
      Exec(m.substr(kExecPrefix.size()));
    } else if (m.starts_with(kExecFailed)) {
      if (exec_of_ != nullptr) ++exec_of_->failed;
    } else if (m.starts_with(kParseError)) {
      if (commands_of_ != nullptr) {
        ++commands_of_->commands;
        ++commands_of_->failed;
      }
    } else if (m.starts_with(kWarningPrefix)) {
      BanFailed(line, m.substr(kWarningPrefix.size()));
    }
  }

  bool loaded() const { return loaded_; }
  std::optional<int64_t> start_time() const { return start_time_; }

  void Fill(LogStatus& status) {
    status.config = config_;
    status.first_record = first_record_;
    status.start = start_time_;
    status.stop = stop_;
    status.failed_starts = std::move(failed_);
    for (JailState& jail : jails_) {
      std::vector<std::pair<uint64_t, ActiveBan>> bans;
      for (auto& [address, state] : jail.addresses) {
        if (!state.active) continue;
        ActiveBan ban{address, state.since, state.duration, std::nullopt, state.fleet_host};
        if (state.failed > 0) {
          ban.failed_commands = state.failed;
          ban.ban_commands = std::max(state.commands, state.failed);
        }
        if (state.since && state.since != INT64_MIN) {
          if (base::Result<base::Duration> d = base::ParseDuration(state.duration); d.ok()) {
            // Whole seconds, rounded up (a duration text may hold any int64 of ns).
            const int64_t ns = d->count();
            ban.ends = *state.since + ns / 1'000'000'000 + (ns % 1'000'000'000 > 0 ? 1 : 0);
          }
        } else {
          ban.since.reset();
        }
        bans.emplace_back(state.order, std::move(ban));
      }
      std::sort(bans.begin(), bans.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      JailBans out{jail.name, {}};
      for (auto& b : bans) out.bans.push_back(std::move(b.second));
      status.jails.push_back(std::move(out));
    }
  }

 private:
  // RecordTime of the line, remembered for the header's second: records come many to a
  // second under load, and mktime costs more than the rest of a record's reading.
  std::optional<int64_t> TimeOf(std::string_view line) {
    const std::string_view second = line.substr(0, std::min(line.size(), kStampSize));
    if (second != last_second_) {
      last_second_.assign(second);
      last_time_ = RecordTime(line);
    }
    return last_time_;
  }

  JailState& Jail(std::string_view name) {
    for (JailState& j : jails_) {
      if (j.name == name) return j;
    }
    jails_.push_back({std::string(name), {}, {}});
    return jails_.back();
  }

  AddressState& Address(std::string_view jail, std::string_view address) {
    auto& addresses = Jail(jail).addresses;
    auto it = addresses.find(address);
    if (it == addresses.end()) it = addresses.emplace(std::string(address), AddressState{}).first;
    return it->second;
  }

  // "<jail>] Banning <address> for <duration>", or with " (fleet ban from <host>)" after it
  void Ban(std::string_view line, std::string_view rest) {
    if (rest.ends_with(kManualBan)) rest.remove_suffix(kManualBan.size());
    std::string_view fleet_host;
    if (const size_t from = rest.rfind(kFleetFrom);
        from != std::string_view::npos && rest.ends_with(')')) {
      fleet_host =
          rest.substr(from + kFleetFrom.size(), rest.size() - 1 - from - kFleetFrom.size());
      rest = rest.substr(0, from);
    }
    const size_t banning = rest.find(kBanning);
    const size_t for_at = rest.rfind(kFor);
    if (banning == std::string_view::npos || for_at == std::string_view::npos ||
        for_at < banning + kBanning.size()) {
      return;
    }
    const std::string_view jail = rest.substr(0, banning);
    const std::string_view address =
        rest.substr(banning + kBanning.size(), for_at - banning - kBanning.size());
    const std::string_view duration = rest.substr(for_at + kFor.size());
    if (!base::ParseDuration(duration).ok()) return;
    const std::optional<int64_t> time = TimeOf(line);
    if (!time) return;
    AddressState& state = Address(jail, address);
    state.pending.push_back({*time, std::string(duration), std::string(fleet_host)});
    state.Settle(clock_);
    Jail(jail).banning = address;
    // Taken at once (nothing of the address was banned): a template error may follow
    // before any " [EXEC]" record. Otherwise it waits, and its commands come later.
    commands_of_ = state.active && state.pending.empty() ? &state : nullptr;
  }

  // "<jail>] ban (<action>): <command>" or "<jail>] unban (...": one command of the jail's
  // current ban or unban. The jail name is matched against the jails seen, so no text in it
  // can shift the split.
  void Exec(std::string_view rest) {
    exec_of_ = commands_of_ = nullptr;
    for (JailState& jail : jails_) {
      if (!rest.starts_with(jail.name) || !rest.substr(jail.name.size()).starts_with(kExecBan)) {
        continue;
      }
      auto it = jail.addresses.find(jail.banning);
      if (it == jail.addresses.end() || !it->second.active) return;
      exec_of_ = commands_of_ = &it->second;
      ++exec_of_->commands;
      return;
    }
  }

  // "<jail>] Ban of <address> failed: every ban command failed, so it is not banned...":
  // the attempt that ran them took effect in this listing and is undone.
  void BanFailed(std::string_view line, std::string_view rest) {
    exec_of_ = commands_of_ = nullptr;
    const size_t of = rest.find(kBanOf);
    const size_t failed = rest.rfind(kBanFailed);
    if (of == std::string_view::npos || failed == std::string_view::npos ||
        failed < of + kBanOf.size()) {
      return;
    }
    const std::string_view jail = rest.substr(0, of);
    const std::string_view address = rest.substr(of + kBanOf.size(), failed - of - kBanOf.size());
    const auto j = std::find_if(jails_.begin(), jails_.end(),
                                [&](const JailState& s) { return s.name == jail; });
    if (j == jails_.end()) return;  // tried before the first record read
    auto it = j->addresses.find(address);
    if (it == j->addresses.end() || !it->second.active) return;
    AddressState& state = it->second;
    state.active = false;
    state.last_end = TimeOf(line).value_or(INT64_MIN);
    state.Settle(clock_);
    Forget(j->addresses, it);
  }

  // "<jail>] Unbanning <address>"
  void Unban(std::string_view line, std::string_view rest) {
    const size_t at = rest.find(kUnbanning);
    if (at == std::string_view::npos) return;
    const std::string_view jail = rest.substr(0, at);
    std::string_view address = rest.substr(at + kUnbanning.size());
    if (address.ends_with(kManualUnban)) address.remove_suffix(kManualUnban.size());
    auto& addresses = Jail(jail).addresses;
    auto it = addresses.find(address);
    if (it == addresses.end()) return;  // banned before the first record read
    AddressState& state = it->second;
    state.active = false;
    state.last_end = TimeOf(line).value_or(INT64_MIN);
    state.Settle(clock_);
    commands_of_ = nullptr;  // the unban's commands follow
    Forget(addresses, it);
  }

  // Forgets an address with no ban in force and none waiting: a later ban of it is recorded
  // after this record, so the end kept in its state can no longer matter. The reader then
  // holds only what is in force, however many bans the log has seen.
  void Forget(std::map<std::string, AddressState, std::less<>>& addresses,
              std::map<std::string, AddressState, std::less<>>::iterator it) {
    if (it->second.active || !it->second.pending.empty()) return;
    if (exec_of_ == &it->second) exec_of_ = nullptr;
    if (commands_of_ == &it->second) commands_of_ = nullptr;
    addresses.erase(it);
  }

  // The record names no jail: it belongs to the jail whose ban of the address is in force
  // with a later attempt still waiting. Without one, the ban in force began before the
  // first record read and the attempt taken for it was the one ignored.
  void Already(std::string_view address) {
    for (JailState& jail : jails_) {
      auto it = jail.addresses.find(address);
      if (it != jail.addresses.end() && it->second.active && !it->second.pending.empty()) {
        it->second.pending.pop_front();
        return;
      }
    }
    AddressState* latest = nullptr;
    for (JailState& jail : jails_) {
      auto it = jail.addresses.find(address);
      if (it != jail.addresses.end() && it->second.active &&
          (latest == nullptr || it->second.order > latest->order)) {
        latest = &it->second;
      }
    }
    if (latest != nullptr) latest->since = INT64_MIN;  // unknown
  }

  std::string last_second_;  // "YYYY/MM/DD HH:MM:SS" of the last TimeOf, and its time
  std::optional<int64_t> last_time_;
  const std::optional<uint64_t> start_;
  std::optional<int64_t> start_time_;
  std::optional<int64_t> first_record_;
  std::optional<int64_t> stop_;
  bool loaded_ = false;
  std::string config_;  // the configuration file the start loaded
  std::vector<FailedStart> failed_;
  // A deque: the pointers below point into it, and new jails must not move the old ones.
  std::deque<JailState> jails_;
  uint64_t clock_ = 0;
  // The ban of the last " [EXEC]" record; null when that was an unban's. "    Execution
  // failed" names no jail: it is that command's, unless two jails ran commands at the same
  // moment. A ban record written while an unban's command runs does not change it.
  AddressState* exec_of_ = nullptr;
  // The ban whose commands come now, for a template error (which has no " [EXEC]" record):
  // set by a ban record taken at once and by each " [EXEC]" record of a ban, cleared by the
  // records of an unban and of a failed ban.
  AddressState* commands_of_ = nullptr;
};

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether /proc's fdinfo of a descriptor shows it open for writing only, in append mode.
bool OpenedForAppendOnly(const std::string& fdinfo) {
  std::istringstream in(ReadSmallFile(fdinfo));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      const unsigned long flags = std::strtoul(octal.c_str(), nullptr, 8);
      return (flags & O_ACCMODE) == O_WRONLY && (flags & O_APPEND) != 0;
    }
    in.ignore(1 << 20, '\n');
  }
  return false;
}

double BootTime() {
  std::istringstream in(ReadSmallFile("/proc/stat"));
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

std::string FormatLogTime(int64_t time) {
  const time_t t = static_cast<time_t>(time);
  struct tm tm;
  ::localtime_r(&t, &tm);
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

bool StartFits(double process_start, int64_t record) {
  // The daemon opens its log first thing: the record carries the second in which that
  // happened, from a clock read after the process began (allow a second of rounding), and
  // not much later even on a loaded machine.
  return static_cast<double>(record) >= process_start - 1.0 &&
         static_cast<double>(record) <= process_start + 30.0;
}

std::vector<DaemonProcess> ListDaemons(dev_t log_dev, ino_t log_ino) {
  std::vector<DaemonProcess> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  const double boot = BootTime();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* e = ::readdir(proc.get())) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    std::string comm = ReadSmallFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != "tavrind" && comm != "tavrind-testd") continue;
    const std::string stat = ReadSmallFile(dir + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // Fields after the command name: state is field 3, starttime field 22.
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    double start_ticks = -1;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
      if (i == 22) start_ticks = std::strtod(field.c_str(), nullptr);
    }
    if (start_ticks < 0 || ticks <= 0) continue;
    DaemonProcess p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.start = boot + start_ticks / ticks;
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((dir + "/fd").c_str()), ::closedir);
    if (fds) {
      p.holds_log = false;
      while (const dirent* f = ::readdir(fds.get())) {
        struct stat st;
        if (f->d_name[0] == '.') continue;
        const std::string fd = dir + "/fd/" + f->d_name;
        if (::stat(fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_dev == log_dev && st.st_ino == log_ino) p.holds_log = true;
        if (p.log_path.empty() && OpenedForAppendOnly(dir + "/fdinfo/" + f->d_name)) {
          std::error_code error;
          p.log_path = std::filesystem::read_symlink(fd, error).string();
        }
      }
    }
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(),
            [](const DaemonProcess& a, const DaemonProcess& b) { return a.pid < b.pid; });
  return out;
}

base::Result<LogStatus> ReadLogStatus(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::OsError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(path + ": not a regular file");
  // A live log grows while it is read: what was there when it was opened is read.
  base::Result<LogStatus> read = ReadLog(fd.get(), static_cast<uint64_t>(st.st_size), path);
  if (!read.ok()) return read;
  LogStatus& status = *read;
  const std::vector<DaemonProcess> all = ListDaemons(st.st_dev, st.st_ino);
  for (const DaemonProcess& p : all) {
    if (p.holds_log == false) continue;
    if (status.start ? StartFits(p.start, *status.start) : p.holds_log == true) {
      status.daemons.push_back(p);
    }
  }
  // Nobody holds this file: it may be a copy of the log of a daemon that runs, one that
  // writes its log elsewhere and whose start fits the start in this file (unless the file
  // says that daemon stopped).
  if (status.daemons.empty() && status.start && !status.stop) {
    for (const DaemonProcess& p : all) {
      if (p.holds_log == false && !p.log_path.empty() && StartFits(p.start, *status.start)) {
        status.elsewhere.push_back(p);
      }
    }
  }
  return read;
}

std::string MissingLogHint(const std::string& path) {
  // A rotation renames the log within its directory: the daemons that write there are the
  // candidates, not every daemon of the machine.
  const std::filesystem::path dir = std::filesystem::absolute(path).parent_path();
  std::string hint;
  for (const DaemonProcess& p : ListDaemons(0, 0)) {
    if (p.log_path.empty() || p.log_path == path ||
        std::filesystem::path(p.log_path).parent_path() != dir) {
      continue;
    }
    hint += fmt::format(
        "{}the running tavrind (pid {}) writes its log to {}: tavrind-check "
        "-status -log {}",
        hint.empty() ? "" : "; ", p.pid, base::Printable(p.log_path), base::Printable(p.log_path));
  }
  return hint;
}

base::Result<LogStatus> ReadLog(int fd, uint64_t size, const std::string& path) {
  LogStatus status;
  status.log = path;
  uint64_t end = size;
  for (int tries = 0;; ++tries) {
    base::Result<std::optional<uint64_t>> start = LastStartBefore(fd, end, path);
    if (!start.ok()) return start.error();
    // Without a start record (the log was rotated or truncated since) the whole file is read.
    RunReader reader(*start);
    if (base::Status err =
            ForEachLine(fd, start->value_or(0), size, path,
                        [&](uint64_t offset, std::string_view line) { reader.Line(offset, line); });
        !err.ok()) {
      return err.error();
    }
    if (!start->has_value() || reader.loaded() || tries == kMaxFailedStarts) {
      reader.Fill(status);
      if (!start->has_value() && tries > 0) {
        // Only failed starts in the file: the first of them is among the failed ones already.
        status.start.reset();
      }
      break;
    }
    end = **start;
  }
  status.empty = !status.first_record.has_value();
  return status;
}

namespace {

// A positive count of seconds as a duration text; the log's dates (years up to 9999) can
// give more than a duration holds, which is then capped.
std::string Left(int64_t seconds) {
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000;
  return base::FormatDuration(std::chrono::seconds(std::min(seconds, kMax)));
}

bool Running(const LogStatus& s) { return !s.daemons.empty(); }

std::vector<const JailBans*> Chosen(const LogStatus& s, const std::string& jail, JailBans& empty) {
  std::vector<const JailBans*> out;
  for (const JailBans& j : s.jails) {
    if (jail.empty() || j.name == jail) out.push_back(&j);
  }
  if (out.empty() && !jail.empty()) {
    empty.name = jail;
    out.push_back(&empty);
  }
  return out;
}

}  // namespace

std::string StatusText(const LogStatus& s, const std::string& jail, int64_t now) {
  std::string out = "log: " + base::Printable(s.log) + "\n";
  if (s.empty) {
    out +=
        "the log holds no record: it was rotated or truncated since the daemon last wrote "
        "to it, or the daemon never ran with it; nothing is known about bans\n";
  } else if (!s.start) {
    out += "no start of the daemon in this log: it begins at " + FormatLogTime(*s.first_record) +
           " (rotated or truncated since the daemon started); bans from before then are not "
           "known, bans since then are listed\n";
  } else {
    out += "daemon started " + FormatLogTime(*s.start) + "\n";
  }
  if (!s.state_file.empty()) {
    out += "bans: from the state file " + base::Printable(s.state_file) + "\n";
  }
  for (const FailedStart& f : s.failed_starts) {
    out += "a later start at " + FormatLogTime(f.time) + " did not load its configuration" +
           (f.reason.empty() ? std::string(" (-h, a command-line error, or still starting)")
                             : ": " + base::Printable(f.reason)) +
           "\n";
  }
  if (Running(s)) {
    for (const DaemonProcess& p : s.daemons) {
      out += fmt::format("running: pid {}, process started {}\n", p.pid,
                         FormatLogTime(static_cast<int64_t>(p.start)));
    }
  } else if (!s.elsewhere.empty()) {
    for (const DaemonProcess& p : s.elsewhere) {
      out += fmt::format(
          "running: pid {}, process started {}, writing its log to {}: this file is a copy of "
          "that log (or took its place); bans after the copy are not listed\n",
          p.pid, FormatLogTime(static_cast<int64_t>(p.start)),
          p.log_path.empty() ? std::string("another file") : base::Printable(p.log_path));
    }
  } else if (!s.empty) {
    out += s.start ? "running: no tavrind process fits this start\n"
                   : "running: no tavrind process holds this log open\n";
  }

  JailBans empty;
  const std::vector<const JailBans*> jails = Chosen(s, jail, empty);
  size_t listed = 0;
  for (const JailBans* j : jails) {
    if (j->bans.empty() && jail.empty()) continue;
    ++listed;
    out += fmt::format("jail {}: {} banned\n", base::Printable(j->name),
                       j->bans.size() == 1 ? std::string("1 address")
                                           : fmt::format("{} addresses", j->bans.size()));
    for (const ActiveBan& b : j->bans) {
      std::string line = "  " + base::Printable(b.address) + "  since ";
      line += b.since ? FormatLogTime(*b.since) : std::string("before the log begins");
      line += "  for " + base::Printable(b.duration);
      if (!b.fleet_host.empty()) line += "  fleet ban from " + base::Printable(b.fleet_host);
      if (b.failed_commands > 0) {
        line += fmt::format("  {} of {} ban command{} failed", b.failed_commands, b.ban_commands,
                            b.ban_commands == 1 ? "" : "s");
      } else if (b.some_commands_failed) {
        line += "  some ban commands failed";
      }
      if (b.ends) {
        const int64_t left = *b.ends - now;
        line += left > 0 ? "  left about " + Left(left)
                         : "  time is up" +
                               std::string(Running(s) && !s.stop ? " (the unban is due)" : "");
      }
      out += line + "\n";
    }
  }
  if (listed == 0 && !s.empty) out += "no address is banned\n";

  // The stop line ends every listing.
  if (s.stop && !s.state_file.empty()) {
    out += "stopped " + FormatLogTime(*s.stop) +
           ": bans in force stay in force in the firewall; the daemon lifts them when it starts "
           "again (at once, those whose time is up by then)\n";
  } else if (s.stop) {
    out += "stopped " + FormatLogTime(*s.stop) +
           ": bans in force stay in force in the firewall, but the daemon will not lift them\n";
  } else if (!Running(s) && !s.elsewhere.empty()) {
    out += "stop: none logged; the daemon runs and lifts each ban when its time is up\n";
  } else if (!Running(s) && !s.empty) {
    out +=
        "stop: none logged, yet no daemon runs (it ended without a stop): bans in force "
        "stay in force in the firewall, but the daemon will not lift them\n";
  } else if (!s.empty) {
    out += "stop: none logged; the daemon lifts each ban when its time is up\n";
  } else {
    out += "stop: unknown\n";
  }
  return out;
}

nlohmann::ordered_json StatusJson(const LogStatus& s, const std::string& jail, int64_t now) {
  using J = nlohmann::ordered_json;
  auto time = [](std::optional<int64_t> t) { return t ? J(FormatLogTime(*t)) : J(nullptr); };
  J out;
  out["log"] = s.log;
  if (!s.state_file.empty()) out["state_file"] = s.state_file;
  out["log_begins"] = time(s.first_record);
  out["start"] = time(s.start);
  J failed = J::array();
  for (const FailedStart& f : s.failed_starts) {
    failed.push_back(
        {{"time", FormatLogTime(f.time)}, {"reason", f.reason.empty() ? J(nullptr) : J(f.reason)}});
  }
  out["failed_starts"] = std::move(failed);
  J daemons = J::array();
  for (const DaemonProcess& p : s.daemons) {
    daemons.push_back({{"pid", p.pid}, {"started", FormatLogTime(static_cast<int64_t>(p.start))}});
  }
  // A daemon that writes its log elsewhere (this file is a copy) runs all the same.
  for (const DaemonProcess& p : s.elsewhere) {
    daemons.push_back({{"pid", p.pid},
                       {"started", FormatLogTime(static_cast<int64_t>(p.start))},
                       {"log", p.log_path.empty() ? J(nullptr) : J(p.log_path)}});
  }
  const bool running = Running(s) || !s.elsewhere.empty();
  out["running"] = running;
  out["processes"] = std::move(daemons);
  out["stop"] = time(s.stop);
  out["lifted_by_daemon"] = running && !s.stop;
  J jails = J::array();
  JailBans empty;
  for (const JailBans* j : Chosen(s, jail, empty)) {
    J bans = J::array();
    for (const ActiveBan& b : j->bans) {
      bans.push_back({{"address", b.address},
                      {"since", time(b.since)},
                      {"duration", b.duration},
                      {"ends", time(b.ends)},
                      {"seconds_left", b.ends ? J(std::max<int64_t>(0, *b.ends - now)) : J()}});
      if (!b.fleet_host.empty()) bans.back()["fleet_host"] = b.fleet_host;
      if (b.failed_commands > 0) {
        bans.back()["ban_commands"] = b.ban_commands;
        bans.back()["failed_ban_commands"] = b.failed_commands;
      } else if (b.some_commands_failed) {
        bans.back()["some_ban_commands_failed"] = true;
      }
    }
    if (bans.empty() && jail.empty()) continue;
    jails.push_back({{"name", j->name}, {"bans", std::move(bans)}});
  }
  out["jails"] = std::move(jails);
  return out;
}

}  // namespace tavrind::check
