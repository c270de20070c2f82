// Replaying log lines through the daemon's analyzers and ban managers: every line goes
// through each chosen jail's Analyzer::ProcessLine, ban events go at once to the jail's
// jail::Manager, whose commands are recorded (rendered by the executor's template code)
// but never run.
//
// Time: the daemon judges a line by the moment it arrives. A replay treats each line as
// arriving right after the previous one: a fake clock starts at a fixed instant and moves
// one nanosecond per line, and the managers' unban timers that are due fire before the
// next line. So every strike in the file falls within any positive find_time (a zero or
// negative find_time restarts the count at every strike, as in the daemon), and a ban
// stays in force for the rest of the replay unless its ban_time is shorter than the
// replay's nanoseconds, which in practice means zero or negative ban times, whose unban
// timers fire before the next line.
//
// Threads: one thread drives a Replayer; it starts no other (the managers' timers are
// driven by Feed), and nothing in it is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analyzer.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "executor/executor.h"
#include "jail/offence_history.h"

namespace tavrind::check {

struct BanRecord {
  config::BanEvent event;
  int rule = 0;              // 1-based number of the rule that completed the threshold
  int64_t strikes = 0;       // the count that reached it
  std::string address;       // the address of the last strike, when the ban is a network's
  uint64_t line_number = 0;  // 1-based, in the replayed input
  std::vector<executor::RenderedCommand> ban;    // as the daemon would run them at the ban
  std::vector<executor::RenderedCommand> unban;  // ... and when its ban_time has passed
  base::Duration ban_time{0};                    // how long it lasts (grows with repeat_bans)
};

struct JailReplay {
  const config::Jail* jail = nullptr;
  uint64_t ignored = 0;
  uint64_t no_match = 0;
  uint64_t no_address = 0;      // a rule matched but its ip group captured nothing
  uint64_t not_an_address = 0;  // dropped: the capture reads as no address (a name, say)
  uint64_t banned = 0;          // dropped: already banned (by this replay)
  uint64_t local = 0;           // dropped: local or private address
  uint64_t whitelisted = 0;     // dropped: whitelisted
  bool trusts = false;          // the jail has trusted networks (general's or its own)
  uint64_t trusted = 0;         // dropped: inside a trusted network
  uint64_t ambiguous = 0;       // dropped: the capture reads as two addresses
  // Lines dropped per trusted network entry (general's, then the jail's), by entry text.
  std::vector<std::pair<std::string, uint64_t>> per_trusted;
  uint64_t strikes = 0;              // lines that counted, those that completed a ban included
  std::vector<uint64_t> per_ignore;  // lines dropped by each ignore string
  std::vector<uint64_t> per_rule;    // lines matched by each rule (whatever happened next)
  std::vector<BanRecord> bans;
};

class Replayer {
 public:
  // `jails` (validated) and `whitelist` must outlive the replayer; `trusted_networks` is
  // general's list.
  Replayer(const std::vector<const config::Jail*>& jails, const std::vector<std::string>& whitelist,
           const std::vector<std::string>& trusted_networks = {});
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // One line from `path` (the path the bans' LogPath shows).
  void Feed(std::string_view line, std::string_view path);

  // Every line of the file, read in large blocks; lines split at '\n' as the daemon's
  // follower splits them (a carriage return stays, a last line without '\n' counts).
  // Errors: "open <path>: <reason>", "read <path>: <reason>".
  base::Status FeedFile(const std::string& path);

  uint64_t lines() const { return lines_; }
  const std::vector<JailReplay>& results() const { return results_; }

 private:
  struct Run;
  base::FakeClock clock_;
  executor::RecordingRunner recorder_;                 // shared by the managers of every jail
  std::unique_ptr<jail::OffenceHistories> histories_;  // repeat_bans counting, as in the daemon
  uint64_t lines_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<JailReplay> results_;
};

}  // namespace tavrind::check
