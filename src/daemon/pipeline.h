// One pipeline per enabled jail: its log watcher, analyzer, ban manager and the two
// threads that connect them (the line consumer: Lines -> ProcessLine; the ban consumer:
// BanEvents -> BanIP). The ban manager runs its commands through the shell and reads the
// real monotonic clock. Built once on the main thread at start-up and never torn down:
// its threads run until the process ends, so nothing here is ever destroyed. (The
// consumers would end at a stop request, between two items or while they wait for one.)
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "config/config.h"
#include "fleet/fleet.h"
#include "jail/jail.h"
#include "watcher/watcher.h"

namespace tavrind::daemon {

class StateKeeper;

struct Pipeline {
  std::unique_ptr<watcher::LogWatcher> Watcher;
  std::unique_ptr<analyzer::Analyzer> Analyzer;
  // The reading thread's own copy of the rules, for the lines it matches ahead.
  std::unique_ptr<analyzer::LineMatcher> ReaderMatcher;
  std::unique_ptr<jail::Manager> Manager;
  // The offence history the manager counts growing bans in (shared by the jails that
  // count across jails); null for a jail without repeat_bans.
  jail::OffenceHistory* History = nullptr;
  std::jthread BanConsumer;
  std::jthread LineConsumer;
};

// Builds and starts the pipeline of every enabled jail, in configuration order, with the
// merged whitelist of `cfg`. `cfg` must outlive the pipelines. The pipelines are never
// destroyed: the returned pointers stay valid until the process ends. Jails that read the
// systemd journal read the files in `journal_directory`, or the local system journal when
// it is empty. `ban_changed`, when not empty, becomes each manager's Changed hook (the
// metrics writer's wake-up). With a fleet (not yet started), every jail with fleet: true
// joins it before its threads start. With a state keeper, every manager keeps its bans in
// the state file and each jail gets back what the file holds for it before its threads
// start.
std::vector<Pipeline*> BuildPipelines(const config::Config& cfg,
                                      const std::string& journal_directory = "",
                                      const std::function<void()>& ban_changed = {},
                                      fleet::Fleet* fleet = nullptr, StateKeeper* state = nullptr);

// Stops following the jail's files; the rest of the pipeline keeps running.
void StopWatcher(Pipeline& pipeline);

}  // namespace tavrind::daemon
