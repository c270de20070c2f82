/*
 * Publishes each jail's counters as a metrics file in the Prometheus text format, rewritten by a
 * background thread. RenderMetrics reads the analyzer and manager counters of every jail and
 * writes one HELP/TYPE header and one sample per jail for each family. ReplaceFile writes the text
 * to a temporary file beside the target and renames it over the target. MetricsWriter::Start
 * stores the jails and starts the thread; Loop writes at once, then every period, or sooner after
 * a Poke but never within min_gap of the last write. WriteOnce logs only when writing starts to
 * fail and when it succeeds again.
 */
#include "daemon/metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "logger/logger.h"

namespace tavrind::daemon {
namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A jail named a"b is written as a\"b inside the label.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Relaxed loads: each counter is read on its own, so the values in one rendering are not a single
// consistent snapshot.
uint64_t Read(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string RenderMetrics(std::span<const JailCounters> jails, double start_time_seconds) {
  std::string out;
  struct PerJail {
    std::string_view name, type, help;
    uint64_t (*value)(const JailCounters&);
  };
  // Captureless lambdas convert to function pointers, which lets the table be constexpr; each
  // family's samples stay together under their header, as the format requires.
  static constexpr PerJail kFamilies[] = {
      {"tavrind_lines_total", "counter", "Log lines the jail has read.",
       [](const JailCounters& j) { return Read(j.analyzer->Lines); }},
      {"tavrind_strikes_total", "counter", "Strikes the jail has counted against addresses.",
       [](const JailCounters& j) { return Read(j.analyzer->Strikes); }},
      {"tavrind_bans_total", "counter", "Bans the jail has carried out.",
       [](const JailCounters& j) { return Read(j.manager->Bans); }},
      {"tavrind_unbans_total", "counter", "Bans the jail has lifted.",
       [](const JailCounters& j) { return Read(j.manager->Unbans); }},
      {"tavrind_command_failures_total", "counter",
       "Ban and unban actions of the jail that failed.",
       [](const JailCounters& j) { return Read(j.manager->CommandFailures); }},
      {"tavrind_active_bans", "gauge", "Addresses the jail has banned now.",
       [](const JailCounters& j) { return Read(j.manager->ActiveBans); }},
      {"tavrind_tracked_addresses", "gauge",
       "Addresses (or networks) the jail keeps strikes for now.",
       [](const JailCounters& j) { return Read(j.analyzer->Tracked); }},
  };
  for (size_t f = 0; f < std::size(kFamilies); ++f) {
    const PerJail& family = kFamilies[f];
    Family(out, family.name, family.type, family.help);
    for (const JailCounters& jail : jails) {
      // For example tavrind_bans_total{jail="ssh"} 3.
      fmt::format_to(std::back_inserter(out), "{}{{jail=\"{}\"}} {}\n", family.name,
                     LabelValue(jail.name), family.value(jail));
    }
    if (f == 0) {
      // Right after the lines: the matches they are made of.
      Family(out, "tavrind_rule_matches_total", "counter",
             "Lines that the rule (numbered from 1 in the jail's rules) matched first.");
      for (const JailCounters& jail : jails) {
        // Rules are labelled from 1: a jail with RuleCount 2 gives rule="1" and rule="2".
        for (size_t r = 0; r < jail.analyzer->RuleCount; ++r) {
          fmt::format_to(std::back_inserter(out),
                         "tavrind_rule_matches_total{{jail=\"{}\",rule=\"{}\"}} {}\n",
                         LabelValue(jail.name), r + 1, Read(jail.analyzer->RuleMatches[r]));
        }
      }
    }
  }
  Family(out, "tavrind_start_time_seconds", "gauge",
         "Start time of the daemon since the Unix epoch in seconds.");
  // Three decimals keep millisecond precision.
  fmt::format_to(std::back_inserter(out), "tavrind_start_time_seconds {:.3f}\n",
                 start_time_seconds);
  return out;
}

base::Status ReplaceFile(const std::string& path, std::string_view text) {
  // "/var/lib/x/m.prom" splits into "/var/lib/x" and "m.prom"; a bare name uses ".". Keeping the
  // temporary file in the same directory keeps the rename on one filesystem, so readers see either
  // the old file or the new one.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string temp = fmt::format("{}/.{}.tmp.{}", dir, name, ::getpid());
  // A name left by an earlier process with our pid, or planted, is removed, never followed.
  ::unlink(temp.c_str());
  // O_EXCL with O_NOFOLLOW fails instead of opening a file or following a symlink that appears
  // between the unlink and the open.
  base::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::OsError("open", temp, errno);
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(temp.c_str());
    return base::OsError(op, temp, err);
  };
  // EIO stands in when the write reported no error number.
  if (!WriteAll(fd.get(), text)) return fail("write", errno != 0 ? errno : EIO);
  // Closing explicitly, rather than in the destructor, lets a close error fail the replacement.
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::OsError("rename", path, err);
  }
  return base::Status::Ok();
}

MetricsWriter::MetricsWriter(std::string path, double start_time_seconds,
                             std::chrono::milliseconds period, std::chrono::milliseconds min_gap)
    : path_(std::move(path)),
      start_time_seconds_(start_time_seconds),
      period_(period),
      min_gap_(min_gap) {}

MetricsWriter::~MetricsWriter() {
  // request_stop runs Loop's stop_callback, which wakes a pending wait.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void MetricsWriter::Start(std::vector<JailCounters> jails) {
  jails_ = std::move(jails);
  // jails_ is set before the thread starts, and after that only the thread reads it.
  thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
}

void MetricsWriter::Poke() {
  {
    // Setting the flag under mu_ keeps Loop from missing it between its check and its wait.
    base::MutexLock lock(mu_);
    poked_ = true;
  }
  cv_.Signal();
}

void MetricsWriter::Loop(const std::stop_token& stop) {
  // The lock orders the wake-up with the wait loop's check of the stop request.
  std::stop_callback wake(stop, [this] {
    { base::MutexLock lock(mu_); }
    cv_.SignalAll();
  });
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();  // the first write is at once
  // Starts with the gap already passed, so nothing delays an early Poke.
  Clock::time_point last = next - min_gap_;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      for (;;) {
        if (stop.stop_requested()) return;
        const Clock::time_point now = Clock::now();
        // With a 15 s period and a 1 s gap, a Poke 200 ms after a write waits until 1 s after it;
        // a Poke 5 s after a write writes at once.
        if (now >= next || (poked_ && now >= last + min_gap_)) break;
        cv_.WaitUntil(mu_, poked_ ? std::min(next, last + min_gap_) : next);
      }
      // Cleared before writing, so a Poke during WriteOnce brings another write once the gap has
      // passed.
      poked_ = false;
    }
    WriteOnce();
    // Both times are measured after the write, so a slow write pushes the whole schedule back.
    last = Clock::now();
    next = last + period_;
  }
}

void MetricsWriter::WriteOnce() {
  const base::Status err = ReplaceFile(path_, RenderMetrics(jails_, start_time_seconds_));
  if (!err.ok()) {
    // One message when writing starts to fail, not one every period.
    if (!failing_) {
      logger::Log(
          "⚠️ Metrics file {} cannot be written: {}; tavrind carries on and tries again", path_,
          err.error());
    }
    failing_ = true;
    return;
  }
  if (failing_) logger::Log("📈 Metrics file {} is written again", path_);
  failing_ = false;
}

}  // namespace tavrind::daemon
