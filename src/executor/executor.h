// Action execution: turns a jail's actions into shell commands for one BanEvent and runs
// them one after another, logging each command and, when it fails, its output.
//
// Threads: called by the jail's ban consumer thread (kind "ban") and by its unban timer
// thread (kind "unban"), always under that jail manager's mutex, so within one jail at
// most one command runs at a time. Keeps no state: every call compiles its templates
// afresh, so a faulty template is reported at every use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tavrind::executor {

// For each action in order: picks BanCommand when kind is exactly "ban", otherwise
// UnbanCommand; skips an empty one silently; renders it; logs " [EXEC] ..." and runs it.
// A failing action never stops the ones after it. Nothing is returned: all failures are
// logged.
void ExecuteBan(const std::vector<config::Action>& actions, std::string_view kind,
                const config::BanEvent& event);

// One action's command for an event, as ExecuteBan would run it, or why it cannot be built.
struct RenderedCommand {
  const config::Action* action;  // points into the vector given to RenderCommands
  base::Result<std::string> command;
};

// The commands ExecuteBan runs for `kind` and `event`, in order, without running them:
// BanCommand when kind is exactly "ban", otherwise UnbanCommand; empty ones are left out.
std::vector<RenderedCommand> RenderCommands(const std::vector<config::Action>& actions,
                                            std::string_view kind, const config::BanEvent& event);

// Module-internal steps of ExecuteBan, exposed for tests.

// Compiles `tmpl` under the name "cmd" and fills it with the event's fields, every
// inserted value as one single-quoted shell word.
base::Result<std::string> parseCommand(std::string_view tmpl, const config::BanEvent& event);

// Runs the command through "sh -c" (see shell.h). On failure writes
// "<error> | Output: <captured output>" and returns the error; on success logs nothing.
base::Status runShell(const std::string& command);

}  // namespace tavrind::executor
