// One pipeline per enabled jail: its log watcher, analyzer, ban manager and the threads
// that connect them. Built once on the main thread at start-up and never torn down.
#pragma once

#include <vector>

#include "config/config.h"

namespace tavrind::daemon {

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Stops following the jail's files; the rest of the pipeline stays until the process ends.
  virtual void StopWatcher() = 0;
};

// Builds and starts the pipeline of every enabled jail, in configuration order. The
// returned pipelines live until the process ends.
std::vector<Pipeline*> BuildPipelines(const config::Config& cfg);

}  // namespace tavrind::daemon
