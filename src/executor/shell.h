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

#include "base/clock.h"
#include "base/error.h"

namespace tavrind::executor {

// Runs `sh -c command` and appends what the shell and its children write to standard
// output and standard error to `*output`. Returns once the shell has exited, with what was
// in the pipe by then: a background child that keeps the pipe open does not hold the call,
// and the shell is always reaped. Output over 128 KiB is kept as its first 64 KiB, a line
// "[... N bytes left out ...]" and its last 64 KiB.
//
// No time limit when `timeout` is zero or less. Otherwise the shell runs in a process
// group of its own; when the time passes the whole group gets SIGTERM, and SIGKILL a
// second later. Errors:
//   exit status N                                         non-zero exit
//   signal: <name>[ (core dumped)]                        killed by a signal ("signal: killed")
//   timed out after <duration>[: <one of the above>]      the time limit passed
//   exec: "sh": executable file not found in $PATH        no sh on PATH
//   exec: "sh": command contains a NUL byte               the command cannot be an argument
//   fork/exec sh: <reason>                                any other start failure
base::Status RunCommand(const std::string& command, std::string* output,
                        base::Duration timeout = base::Duration(0));

// The name of a signal in the daemon's error texts ("killed", "terminated",
// "segmentation fault"); "signal N" for one without a name.
std::string SignalName(int signo);

}  // namespace tavrind::executor
