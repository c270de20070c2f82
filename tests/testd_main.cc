// The daemon as the tests run it: the same daemon::Run, with its three fixed paths (and the
// journal directory, TAVRIND_JOURNAL_DIR, empty for the system journal, and the boot id
// file, TAVRIND_BOOT_ID_PATH) taken from the environment so that tests run in temporary
// directories. Never installed.
#include <stdlib.h>

#include "daemon/run.h"

int main(int argc, char** argv) {
  auto env = [](const char* name, const char* fallback) {
    const char* v = getenv(name);
    return std::string(v != nullptr ? v : fallback);
  };
  tavrind::daemon::Paths paths{
      .log = env("TAVRIND_LOG_PATH", "/tmp/tavrind-test/tavrind.log"),
      .config = env("TAVRIND_CONFIG_PATH", "/tmp/tavrind-test/tavrind.yaml"),
      .cache_db = env("TAVRIND_CACHE_DB_PATH", ""),
      .journal = env("TAVRIND_JOURNAL_DIR", ""),
      .boot_id = env("TAVRIND_BOOT_ID_PATH", "/proc/sys/kernel/random/boot_id"),
  };
  return tavrind::daemon::Run(argc, argv, paths);
}
