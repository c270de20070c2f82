// The installed daemon: its three fixed paths are compiled in.
#include "daemon/run.h"

int main(int argc, char** argv) {
  const tavrind::daemon::Paths paths{
      .log = TAVRIND_LOG_PATH,
      .config = TAVRIND_CONFIG_PATH,
      .cache_db = TAVRIND_CACHE_DB_PATH,
      .journal = "",  // the local system journal
  };
  return tavrind::daemon::Run(argc, argv, paths);
}
