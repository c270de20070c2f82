#include "check/state_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/duration.h"
#include "check/load.h"
#include "state/state.h"

namespace tavrind::check {

std::string ConfiguredStateFile(const std::string& config_path) {
  const Loaded loaded = Load(config_path);
  if (loaded.config == nullptr || !loaded.error.ok()) return "";
  const std::string& path = loaded.config->General.StateFile;
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  return path;
}

base::Status ReadBansFromState(const std::string& path, LogStatus& status) {
  base::Result<state::Contents> contents = state::Store::Read(path);
  if (!contents.ok()) return contents.error();
  status.state_file = path;
  status.jails.clear();
  for (const state::StoredBan& ban : contents->bans) {
    if (ban.pending) continue;
    if (status.jails.empty() || status.jails.back().name != ban.jail) {
      auto same = std::find_if(status.jails.begin(), status.jails.end(),
                               [&](const JailBans& j) { return j.name == ban.jail; });
      if (same == status.jails.end()) {
        status.jails.push_back({ban.jail, {}});
      } else {
        std::rotate(same, same + 1, status.jails.end());
      }
    }
    ActiveBan b;
    b.address = ban.key;
    b.since = ban.start_ns / 1'000'000'000;
    b.ends = ban.end_ns / 1'000'000'000;
    // The stored end counts from the end of the ban's commands, a moment after its start:
    // the duration is shown as the ban time it was given, to the second (to the millisecond
    // under a second).
    const base::Duration lasts(ban.end_ns - ban.start_ns);
    b.duration = base::FormatDuration(
        lasts >= std::chrono::seconds(1)
            ? base::Duration(std::chrono::round<std::chrono::seconds>(lasts))
            : base::Duration(std::chrono::round<std::chrono::milliseconds>(lasts)));
    b.fleet_host = ban.source == "manual" ? "" : ban.source;
    // The file keeps only whether every ban command worked.
    b.some_commands_failed = !ban.commands_ok;
    status.jails.back().bans.push_back(std::move(b));
  }
  return base::Status::Ok();
}

}  // namespace tavrind::check
