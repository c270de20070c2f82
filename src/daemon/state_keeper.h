// The daemon's side of the state file (general.state_file): it opens the file at start,
// gives each jail back what an earlier run stored (its bans, its offence history, its
// strike records), and keeps the strike records and offence histories written every few
// seconds and at stop. The ban managers write their own bans as they happen (see
// jail::Manager::KeepBansIn). Made only when the key is set.
//
// Restore rules, per stored ban of an enabled jail:
//   - pending (its commands may not have run, the last run stopped during them): lifted now;
//   - ended while the daemon was down: lifted now (its unban commands run);
//   - in force: taken back with its unban timer for the time left and no command run,
//     unless the machine has rebooted since (another boot id: the firewall is empty) or the
//     jail's actions changed since (its commands did not make the ban): then its ban
//     commands run again.
// Bans of a jail that is not enabled now stay in the file untouched (one line per jail says
// how many): they are restored, or lifted, when a jail of that name is enabled again.
//
// Threads: Open, Restore, ReportLeftBehind, Start and Save at stop run on the main thread;
// the snapshot thread writes every period. `save_mu_` keeps two saves from interleaving,
// so an older snapshot never overwrites a newer one.
#pragma once

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "daemon/pipeline.h"
#include "state/state.h"

namespace tavrind::daemon {

class StateKeeper {
 public:
  // How often the strike records and histories are written while the daemon runs, at
  // least: a write that takes long (a million records) spaces them out further.
  static constexpr std::chrono::seconds kSnapshotPeriod{5};

  // Opens the state file and reads it; a failure to open it (unsafe path, held by another
  // daemon) is fatal. `boot_id_path` names the file of the machine's boot id.
  static std::unique_ptr<StateKeeper> Open(const std::string& path,
                                           const std::string& boot_id_path);

  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;
  ~StateKeeper();

  state::Store& Store() { return *store_; }

  // Gives the pipeline's jail back its stored bans, offence history and strike records,
  // and logs one line of what it restored. Called for each pipeline after it is built and
  // before its threads start.
  void Restore(Pipeline& pipeline);

  // Logs, per jail that is not enabled now, how many of its stored bans stay behind. After
  // every Restore.
  void ReportLeftBehind();

  // Starts the snapshot thread over the pipelines (which outlive the keeper).
  void Start(std::vector<Pipeline*> pipelines);

  // Writes every strike record and history that changed since the last write.
  void Save() EXCLUDES(save_mu_);

  // At a stop: waits until no ban or unban runs its commands in any jail and keeps them
  // from starting, so that every ban the file holds as done is done and none is left
  // half-way (the process ends right after). Bounded by the actions' own timeouts.
  void HoldBans() NO_THREAD_SAFETY_ANALYSIS;

 private:
  StateKeeper(std::unique_ptr<state::Store> store, state::Contents contents, std::string boot_id);
  void SnapshotLoop(const std::stop_token& stop);

  const std::unique_ptr<state::Store> store_;
  // What the file held at start, consumed by Restore; main thread only.
  state::Contents stored_;
  std::vector<bool> ban_restored_;  // per stored ban: its jail took it
  std::set<std::string> histories_restored_;
  const std::string boot_id_;

  std::vector<Pipeline*> pipelines_;  // set by Start, then only read
  base::Mutex save_mu_;
  // What each pipeline's strike records and each history looked like at the last write.
  std::vector<uint64_t> strikes_seen_ GUARDED_BY(save_mu_);
  std::vector<uint64_t> bans_seen_ GUARDED_BY(save_mu_);
  base::Mutex wake_mu_;
  base::CondVar wake_;
  std::jthread thread_;  // last: stopped and joined first
};

// The name a history is stored under: the jail's name, or "*" for the one jails share.
std::string HistoryName(const config::Jail& jail);

}  // namespace tavrind::daemon
