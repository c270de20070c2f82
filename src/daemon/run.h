// The daemon's start-up and stop. Runs on the main thread only.
#pragma once

#include <string>

namespace tavrind::daemon {

// The three paths that the installed daemon has compiled in.
struct Paths {
  std::string log;       // the daemon's own log file
  std::string config;    // default of the option config
  std::string cache_db;  // the sibling application's cache database
  // Journal files for jails with journal_matches; empty (the installed daemon): the local
  // system journal.
  std::string journal;
  // The machine's boot id, which tells a restart from a reboot for the state file.
  std::string boot_id = "/proc/sys/kernel/random/boot_id";
};

// Runs the daemon: start-up, then wait for SIGINT or SIGTERM, then stop. Ends the process
// itself; returns only for callers that want a status (never in practice).
int Run(int argc, char** argv, const Paths& paths);

}  // namespace tavrind::daemon
