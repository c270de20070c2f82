// tavrind-check -status: what is banned now, read back from the daemon's own log. The log
// is read from its end back to the last start of the daemon that got as far as loading
// its configuration, then forward from there; records of earlier runs are never read.
// Whether that daemon still runs is looked up in /proc (no signal is sent).
//
// The record grammar is the logger's: a record starts at the beginning of a line with the
// header (logger::StripHeader); a line without it continues a record that holds line
// breaks (command output) and is skipped. The ban manager writes a log line only quoted
// (%q) and the daemon's debug records hold a line without its line feed, so text read from
// a followed file can never start a line of the log: a forged record inside it stays part
// of the record that quotes it.
//
// A ban's commands are read from the executor's records that follow its ban record: each
// " [EXEC] [<jail>] ban" record and template error is one command, and an "Execution
// failed" record marks the last command as failed. The records name no address, so they
// are the jail's latest ban's; records of two jails' commands at the same moment can be
// mixed up, which can only misplace such a mark.
//
// Threads: main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrind::check {

// One address that the log shows banned and not yet unbanned.
struct ActiveBan {
  std::string address;
  // When the ban began (the record of its ban, or the unban it waited for), seconds since
  // the epoch; unset when it began before the first record that was read.
  std::optional<int64_t> since;
  std::string duration;         // as the ban record gives it, e.g. "1h0m0s"
  std::optional<int64_t> ends;  // since + duration, when both are known
  // The server of the fleet the ban came from ("... (fleet ban from web1)"); empty for a
  // ban of this server's own.
  std::string fleet_host;
  // When some of the ban's commands failed (the ban is only partly enforced): how many of
  // its commands the log shows and how many of them failed. Both 0 when none failed. A ban
  // whose commands all failed is no ban and is not listed (its failure record says so).
  int ban_commands = 0;
  int failed_commands = 0;
  // Read from the state file, which keeps only whether every ban command worked: some of
  // them failed (the counts above stay 0).
  bool some_commands_failed = false;
};

struct JailBans {
  std::string name;
  std::vector<ActiveBan> bans;  // in the order of their ban records
};

// A start of the daemon that did not get as far as loading its configuration (-h, a
// command-line or configuration error, or one still starting).
struct FailedStart {
  int64_t time = 0;
  std::string reason;  // the fatal message, when the log holds one
};

// A process that may be the daemon.
struct DaemonProcess {
  pid_t pid = 0;
  double start = 0;  // seconds since the epoch
  // Whether it holds the log file open; unset when its descriptors cannot be read.
  std::optional<bool> holds_log;
  // The file it writes its log to: its descriptor open for appending only (the daemon opens
  // no other file that way). Empty when there is none or it cannot be read.
  std::string log_path;
};

struct LogStatus {
  std::string log;
  bool empty = false;                      // the log holds no record at all
  std::optional<int64_t> first_record;     // the time of the first record that was read
  std::optional<int64_t> start;            // the last start that loaded its configuration
  std::string config;                      // the configuration file that start loaded
  std::vector<FailedStart> failed_starts;  // later starts that did not, oldest first
  std::optional<int64_t> stop;             // "Stopping tavrind..." after the start
  std::vector<JailBans> jails;             // jails with records of bans, in order of appearance
  // The process that wrote the start (its start time fits), if it runs; with no start in
  // the log, the tavrind processes that hold the log open.
  std::vector<DaemonProcess> daemons;
  // Processes whose start fits the start in this file but that do not hold it open: the
  // file is a copy of their log (or their log was renamed and this is another file with
  // the same records). They still lift their bans.
  std::vector<DaemonProcess> elsewhere;
  // The state file the bans were read from instead of the log; empty when from the log.
  std::string state_file;
};

// Reads the log at `path` (see the module comment). Fails only when the file cannot be
// opened or read.
base::Result<LogStatus> ReadLogStatus(const std::string& path);

// The part of ReadLogStatus that reads the log: its first `size` bytes from the open
// descriptor `fd` (`path` names it in errors). Leaves `daemons` empty.
base::Result<LogStatus> ReadLog(int fd, uint64_t size, const std::string& path);

// The processes named tavrind (or tavrind-testd, the test build) with their start times
// and whether they hold the file `log_dev`/`log_ino` open.
std::vector<DaemonProcess> ListDaemons(dev_t log_dev, ino_t log_ino);

// For a log that cannot be opened because it is not there: where the running daemons that
// write their logs into the same directory write them now ("the running tavrind (pid 7) writes its
// log to ...: tavrind-check -status -log ..."), or empty when none runs. The daemon never reopens
// its log, so after a rename it goes on writing into the renamed file.
std::string MissingLogHint(const std::string& path);

// Whether a process that started at `process_start` can have written a start record stamped
// `record` (local time truncated to the second).
bool StartFits(double process_start, int64_t record);

// The plain listing and its JSON form, for the jail `jail` alone when it is not empty, at
// the time `now` (seconds since the epoch).
std::string StatusText(const LogStatus& status, const std::string& jail, int64_t now);
nlohmann::ordered_json StatusJson(const LogStatus& status, const std::string& jail, int64_t now);

// The local time as the log's header writes it, without the trailing blank.
std::string FormatLogTime(int64_t time);

}  // namespace tavrind::check
