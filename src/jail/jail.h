// The ban manager of one jail: the set of addresses the jail has banned, the running of
// its ban and unban actions, and the unban timers.
//
// Threads: BanIP runs on the jail's ban consumer thread, UnbanIP on the manager's own timer
// thread (one per jail, however many bans are pending), IsBanned on the jail's line
// consumer thread. All three take `mu`, which guards ActiveBans and stays held while ban or
// unban commands run, so within one jail bans, unbans and queries are strictly serialised.
// No other lock is taken while `mu` is held except, briefly, the timer queue's own lock.
// Managers of different jails share nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer_queue.h"
#include "config/config.h"

namespace tavrind::jail {

// Lets IsBanned look a string_view up without building a string.
struct AddressHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Manager {
 public:
  // `jail` and `clock` must outlive the manager (in the daemon both live until the end).
  explicit Manager(const config::Jail& jail,
                   const base::Clock& clock = base::SteadyClock::Instance());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Whether the address text (compared byte for byte) is banned right now.
  bool IsBanned(std::string_view ip) EXCLUDES(mu);

  // Logs the ban, runs the ban actions unless the address is already banned, records the
  // address and arms its unban timer, which counts from the end of the ban commands.
  void BanIP(const config::BanEvent& event) EXCLUDES(mu);

  // Runs the unban actions and forgets the address; does nothing for an address that is
  // not banned. Called by the unban timer with the event of the ban.
  void UnbanIP(const config::BanEvent& event) EXCLUDES(mu);

  const config::Jail& Config;  // read only
  base::Mutex mu;
  // address -> handle of its pending unban timer; in effect the set of banned addresses.
  std::unordered_map<std::string, base::TimerId, AddressHash, std::equal_to<>> ActiveBans
      GUARDED_BY(mu);

 private:
  // Last member: its thread is stopped first when the manager goes, before the fields a
  // running UnbanIP uses.
  base::TimerQueue timers_;
};

// A manager for one enabled jail, with no active bans. Logs nothing.
std::unique_ptr<Manager> NewManager(const config::Jail& jail);

}  // namespace tavrind::jail
