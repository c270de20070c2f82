// The daemon as the tests run it: the same daemon::Run, with its three fixed paths (and the
// journal directory, TAVRIND_JOURNAL_DIR, empty for the system journal, and the boot id
// file, TAVRIND_BOOT_ID_PATH) taken from the environment so that tests run in temporary
// directories; TAVRIND_TEST_CLOCK_SHIFT_S (whole seconds, may be negative) makes the fleet
// read a wall clock that far off, as on a server whose clock is wrong. Never installed.
#include <stdlib.h>

#include <string>

#include "daemon/run.h"
#include "fleet/fleet.h"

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
  if (const char* shift = getenv("TAVRIND_TEST_CLOCK_SHIFT_S"); shift != nullptr) {
    tavrind::fleet::ShiftWallClockForTests(std::stoll(shift));
  }
  return tavrind::daemon::Run(argc, argv, paths);
}
