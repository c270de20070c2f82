// The metrics file (general.metrics_file): the counters of every jail in the Prometheus
// text format, for the node exporter's textfile collector. The file is replaced whole
// (written under a temporary name in the same directory, then renamed), every 15 seconds
// and, at most once a second, after a ban or an unban. Nothing of this exists, no thread
// and no message, unless the key is set.
//
// Threads: MetricsWriter has one thread of its own that renders and writes the file; it
// reads the pipelines' counters (relaxed atomics) and takes no lock of theirs. Poke is
// called by ban consumers and unban timers (with their manager's `mu` held) and takes only
// the writer's `mu_` for a moment. The writer's own messages go to the log.
#pragma once

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "jail/jail.h"

namespace tavrind::daemon {

// The counters of one jail, as the metrics file names them.
struct JailCounters {
  std::string name;
  const analyzer::AnalyzerCounters* analyzer;  // lives until the process ends
  const jail::ManagerCounters* manager;        // lives until the process ends
};

// The metrics file's text: each family with its # HELP and # TYPE lines, one sample per
// jail (per jail and rule for the rule matches), then the start time (seconds since the
// Unix epoch).
std::string RenderMetrics(std::span<const JailCounters> jails, double start_time_seconds);

// Replaces the file at `path` with `text`: writes "<dir>/.<name>.tmp.<pid>" (created
// afresh, never through a symbolic link, close-on-exec, mode 0644) and renames it over
// `path`, so a reader sees the old file or the new one, never a part. The temporary file is
// removed when any step fails.
base::Status ReplaceFile(const std::string& path, std::string_view text);

class MetricsWriter {
 public:
  // Nothing runs before Start. `start_time_seconds` is the daemon's start (Unix epoch).
  MetricsWriter(std::string path, double start_time_seconds,
                std::chrono::milliseconds period = std::chrono::seconds(15),
                std::chrono::milliseconds min_gap = std::chrono::seconds(1));
  // Stops the thread and waits for it (tests; the daemon never destroys the writer).
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Starts the thread: it writes the file at once, then every period, and within min_gap
  // of a Poke (never twice within min_gap for Pokes).
  void Start(std::vector<JailCounters> jails) EXCLUDES(mu_);

  // A ban or unban happened: the file is rewritten soon. Never waits for the writing.
  void Poke() EXCLUDES(mu_);

 private:
  void Loop(const std::stop_token& stop) EXCLUDES(mu_);
  void WriteOnce();  // writer thread only

  const std::string path_;
  const double start_time_seconds_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds min_gap_;
  std::vector<JailCounters> jails_;  // set by Start before the thread exists
  bool failing_ = false;             // writer thread only: the last write failed
  base::Mutex mu_;
  base::CondVar cv_;  // signalled by Poke and by a stop request
  bool poked_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: stopped and joined before the fields above go
};

}  // namespace tavrind::daemon
