// Action execution: turns a jail's actions into shell commands for one BanEvent and runs
// them one after another, logging each command and, when it fails, its output. Also the
// seam the ban manager runs its actions through (CommandRunner): the daemon's runner (the
// shell, and the nftables backend for nft_set actions), a recorder for tests and for
// tavrind-check's replay.
//
// Threads: called by the jail's ban consumer thread (kind ban) and by its unban timer
// thread (kind unban); the runners keep no per-jail state, so the threads of several jails
// may call one runner at once (the nftables backend serialises its socket itself).
// ExecuteBan keeps no state: every call compiles its templates afresh, so a faulty template
// is reported at every use. RecordingRunner locks its record, so tests may read it while a
// timer thread adds to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"

namespace tavrind::executor {

// Which command of each action runs: BanCommand or UnbanCommand.
enum class ActionKind : uint8_t { kBan, kUnban };

// "ban" or "unban", as the " [EXEC] ..." entries name the kind.
std::string_view ActionKindName(ActionKind kind);

// Whether the action does anything at a ban: a ban command, or an nft_set. The ban manager
// counts these to tell a ban whose every action failed.
inline bool HasBanStep(const config::Action& action) {
  return !action.BanCommand.empty() || action.NftSet.has_value();
}

// For each action in order: picks BanCommand for kBan, UnbanCommand for kUnban; skips an
// empty one silently; renders it; logs " [EXEC] ..." and runs it (within the action's
// Timeout when it has one). A failing action never stops the ones after it. All failures
// are logged; the number of actions that failed (a template that cannot be rendered, a
// command that did not succeed) is returned. When an inserted value brought a control
// character into the command, the " [EXEC]" record shows the command in its quoted form
// (base::Quote), so that no value can forge records on a terminal. nft_set actions are left
// to the runner that has the nftables backend (DaemonRunner): here they do nothing.
size_t ExecuteBan(const std::vector<config::Action>& actions, ActionKind kind,
                  const config::BanEvent& event);

// One action's command for an event, as ExecuteBan would run it, or why it cannot be built.
// For an nft_set action: the nft command that does by hand what the backend does.
struct RenderedCommand {
  const config::Action* action;  // points into the vector given to RenderCommands
  base::Result<std::string> command;
  bool inserted_control = false;  // a value brought a control character into the command
};

// The commands ExecuteBan runs for `kind` and `event`, in order, without running them;
// empty ones are left out. An nft_set action shows as "nft add element <family> <table>
// <set> { <address> timeout <duration> }" (the timeout part only when `duration` is
// positive) or "nft delete element ..."; left out when it has no set for the address's
// family.
std::vector<RenderedCommand> RenderCommands(const std::vector<config::Action>& actions,
                                            ActionKind kind, const config::BanEvent& event,
                                            base::Duration duration = base::Duration(0));

// How the ban manager carries out a jail's actions for one event.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Returns how many of the actions failed.
  virtual size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
                     const config::BanEvent& event) = 0;
  // The same for a ban that lasts `duration`, which nft_set actions give their elements as
  // timeout (an unban passes 0). Runners without such actions ignore it.
  virtual size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
                     const config::BanEvent& event, base::Duration duration) {
    return Run(actions, kind, event);
  }
  // Called for each event of a batch, in order, around the event's own records and shell
  // actions: before them (with the event's index) and after them (with its index and how
  // many of its actions failed). The caller writes its messages of each event there, so
  // that the log keeps one event's records together.
  struct BatchHooks {
    std::function<void(size_t)> before;
    std::function<void(size_t, size_t)> after;
  };
  // Several events of one jail at once (`durations` parallel to `events`): the failed
  // actions of each event. Here one Run per event, in order; DaemonRunner sends one
  // nftables transaction per nft_set action for all of them first.
  virtual std::vector<size_t> RunBatch(const std::vector<config::Action>& actions, ActionKind kind,
                                       std::span<const config::BanEvent> events,
                                       std::span<const base::Duration> durations,
                                       const BatchHooks& hooks = {});
};

// A runner of shell actions alone: ExecuteBan.
class ShellRunner final : public CommandRunner {
 public:
  using CommandRunner::Run;
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event) override {
    return ExecuteBan(actions, kind, event);
  }
  // The process-wide instance; it has no state.
  static ShellRunner& Instance();
};

class NftSetBackend;

// The daemon's runner: shell actions through ExecuteBan, nft_set actions through the
// nftables backend, each action in its place in the jail's order. A failed element counts
// as a failed action, as a failed command does. For an nft_set action it writes the same
// records as for a command: " [EXEC] [<jail>] ban (<action>): nft add element ..." and,
// when the element failed, "    Execution failed: <element and the kernel's reason>".
// Without nft_set actions in the configuration it opens no socket and is ExecuteBan.
class DaemonRunner final : public CommandRunner {
 public:
  // Opens the backend when an enabled jail has an nft_set action and looks up its sets
  // (logging those that are missing). Logs nothing otherwise.
  explicit DaemonRunner(const std::vector<const config::Jail*>& jails);
  ~DaemonRunner() override;
  using CommandRunner::Run;
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event) override;
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event, base::Duration duration) override;
  // One transaction per nft_set action for all the events, then, event by event in order,
  // the records of the nft_set actions and the shell actions.
  std::vector<size_t> RunBatch(const std::vector<config::Action>& actions, ActionKind kind,
                               std::span<const config::BanEvent> events,
                               std::span<const base::Duration> durations,
                               const BatchHooks& hooks = {}) override;

 private:
  std::unique_ptr<NftSetBackend> nft_;  // null: no nft_set action, or the socket failed
  std::string nft_error_;               // why there is no backend when one was needed
};

// Runs nothing: keeps each call with the commands ExecuteBan would have run, and logs
// nothing. Reports no failure.
class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    ActionKind kind;
    config::BanEvent event;
    std::vector<RenderedCommand> commands;  // point into the actions given to Run
    base::Duration duration{0};             // as given to Run; 0 when none was
  };
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event) override EXCLUDES(mu_) {
    return Run(actions, kind, event, base::Duration(0));
  }
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event, base::Duration duration) override EXCLUDES(mu_);
  // The calls so far, oldest first; the record is emptied.
  std::vector<Call> Take() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// Module-internal steps of ExecuteBan, exposed for tests.

// Compiles `tmpl` under the name "cmd" and fills it with the event's fields, every
// inserted value as one single-quoted shell word.
base::Result<std::string> parseCommand(std::string_view tmpl, const config::BanEvent& event);

// Runs the command through "sh -c" (see shell.h), within `timeout` when it is positive. On
// failure writes "<error> | Output: <captured output>" and returns the error; on success
// logs nothing.
base::Status runShell(const std::string& command, base::Duration timeout = base::Duration(0));

}  // namespace tavrind::executor
