// Action execution: turns a jail's actions into shell commands for one BanEvent and runs
// them one after another, logging each command and, when it fails, its output. Also the
// seam the ban manager runs its actions through (CommandRunner): the shell for the daemon,
// a recorder for tests and for tavrind-check's replay.
//
// Threads: called by the jail's ban consumer thread (kind ban) and by its unban timer
// thread (kind unban), always under that jail manager's mutex, so within one jail at
// most one command runs at a time. ExecuteBan keeps no state: every call compiles its
// templates afresh, so a faulty template is reported at every use. RecordingRunner locks
// its record, so tests may read it while a timer thread adds to it.
#pragma once

#include <cstdint>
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

// For each action in order: picks BanCommand for kBan, UnbanCommand for kUnban; skips an
// empty one silently; renders it; logs " [EXEC] ..." and runs it (within the action's
// Timeout when it has one). A failing action never stops the ones after it. All failures
// are logged; the number of actions that failed (a template that cannot be rendered, a
// command that did not succeed) is returned. When an inserted value brought a control
// character into the command, the " [EXEC]" record shows the command in its quoted form
// (base::Quote), so that no value can forge records on a terminal.
size_t ExecuteBan(const std::vector<config::Action>& actions, ActionKind kind,
                  const config::BanEvent& event);

// One action's command for an event, as ExecuteBan would run it, or why it cannot be built.
struct RenderedCommand {
  const config::Action* action;  // points into the vector given to RenderCommands
  base::Result<std::string> command;
  bool inserted_control = false;  // a value brought a control character into the command
};

// The commands ExecuteBan runs for `kind` and `event`, in order, without running them;
// empty ones are left out.
std::vector<RenderedCommand> RenderCommands(const std::vector<config::Action>& actions,
                                            ActionKind kind, const config::BanEvent& event);

// How the ban manager carries out a jail's actions for one event.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Returns how many of the actions failed.
  virtual size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
                     const config::BanEvent& event) = 0;
};

// The daemon's runner: ExecuteBan.
class ShellRunner final : public CommandRunner {
 public:
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event) override {
    return ExecuteBan(actions, kind, event);
  }
  // The process-wide instance; it has no state.
  static ShellRunner& Instance();
};

// Runs nothing: keeps each call with the commands ExecuteBan would have run, and logs
// nothing. Reports no failure.
class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    ActionKind kind;
    config::BanEvent event;
    std::vector<RenderedCommand> commands;  // point into the actions given to Run
  };
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event) override EXCLUDES(mu_);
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
