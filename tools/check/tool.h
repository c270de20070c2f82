// tavrind-check's command line and its four modes. Main thread only; the process runs
// no other thread.
#pragma once

#include <string>
#include <vector>

namespace tavrind::check {

struct Defaults {
  std::string config;    // the daemon's default configuration file
  std::string cache_db;  // the daemon's cache database
  std::string log;       // the daemon's own log file
};

// Runs the tool on `args` (program name first), writing to standard output and error.
// Returns the exit status: 0 done, 1 the configuration, the jail or the log file is not
// usable, 2 a command-line error.
int Main(const std::vector<std::string>& args, const Defaults& defaults);

}  // namespace tavrind::check
