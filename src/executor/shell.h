// Running one command line through "sh -c" and capturing what it writes. Safe from any
// thread; each call owns its child process and pipe for its whole duration.
//
// The child gets: the daemon's environment and working directory, standard input from
// /dev/null, standard output and standard error on one pipe (so their order is kept), no
// other descriptor of the daemon, an empty signal mask and default dispositions for the
// signals a daemon typically blocks or ignores (the daemon's threads block SIGINT and
// SIGTERM, and a blocked or ignored signal would otherwise survive the exec).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrind::executor {

// Runs `sh -c command`, appends everything the shell and its children write to
// standard output and standard error to `*output`, and returns once the shell has exited
// and the pipe has reached its end. No time limit. Errors:
//   exit status N                                         non-zero exit
//   signal: <name>[ (core dumped)]                        killed by a signal ("signal: killed")
//   exec: "sh": executable file not found in $PATH        no sh on PATH
//   exec: "sh": command contains a NUL byte               the command cannot be an argument
//   fork/exec sh: <reason>                                any other start failure
base::Status RunCommand(const std::string& command, std::string* output);

// The name of a signal in the daemon's error texts ("killed", "terminated",
// "segmentation fault"); "signal N" for one without a name.
std::string SignalName(int signo);

}  // namespace tavrind::executor
