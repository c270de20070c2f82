#include "daemon/pipeline.h"

namespace tavrind::daemon {

// Pipelines are wired once the watcher, analyzer and ban manager exist.
std::vector<Pipeline*> BuildPipelines(const config::Config& cfg) { return {}; }

}  // namespace tavrind::daemon
