#include "executor/executor.h"

#include <utility>

#include "base/quote.h"
#include "executor/shell.h"
#include "executor/template.h"
#include "logger/logger.h"

namespace tavrind::executor {

base::Result<std::string> parseCommand(std::string_view tmpl, const config::BanEvent& event) {
  CommandTemplate t = CommandTemplate::Parse("cmd", tmpl);
  if (!t.ok()) return base::Error(t.error());
  return t.Execute(event);
}

base::Status runShell(const std::string& command, base::Duration timeout) {
  std::string output;
  base::Status err = RunCommand(command, &output, timeout);
  if (!err.ok()) logger::Log("{} | Output: {}", err.error(), output);
  return err;
}

std::string_view ActionKindName(ActionKind kind) {
  return kind == ActionKind::kBan ? "ban" : "unban";
}

std::vector<RenderedCommand> RenderCommands(const std::vector<config::Action>& actions,
                                            ActionKind kind, const config::BanEvent& event) {
  std::vector<RenderedCommand> out;
  for (const config::Action& action : actions) {
    const std::string& tmpl = kind == ActionKind::kBan ? action.BanCommand : action.UnbanCommand;
    if (tmpl.empty()) continue;
    CommandTemplate t = CommandTemplate::Parse("cmd", tmpl);
    if (!t.ok()) {
      out.push_back(RenderedCommand{&action, base::Error(t.error())});
      continue;
    }
    bool control = false;
    base::Result<std::string> command = t.Execute(event, &control);
    out.push_back(RenderedCommand{&action, std::move(command), control});
  }
  return out;
}

size_t ExecuteBan(const std::vector<config::Action>& actions, ActionKind kind,
                  const config::BanEvent& event) {
  size_t failed = 0;
  // Rendering has no side effects, so rendering every command first logs and runs exactly
  // what rendering each right before it runs would.
  for (const RenderedCommand& rendered : RenderCommands(actions, kind, event)) {
    if (!rendered.command.ok()) {
      logger::Log("Error parsing command: {}\n", rendered.command.error());
      ++failed;
      continue;
    }
    const std::string& command = *rendered.command;
    logger::Log(" [EXEC] [{}] {} ({}): {}\n", event.JailName, ActionKindName(kind),
                rendered.action->Name, rendered.inserted_control ? base::Quote(command) : command);
    if (base::Status err = runShell(command, rendered.action->Timeout); !err.ok()) {
      logger::Log("    Execution failed: {}\n", err.error());
      ++failed;
    }
  }
  return failed;
}

ShellRunner& ShellRunner::Instance() {
  static ShellRunner runner;
  return runner;
}

size_t RecordingRunner::Run(const std::vector<config::Action>& actions, ActionKind kind,
                            const config::BanEvent& event) {
  Call call{kind, event, RenderCommands(actions, kind, event)};
  base::MutexLock lock(mu_);
  calls_.push_back(std::move(call));
  return 0;
}

std::vector<RecordingRunner::Call> RecordingRunner::Take() {
  base::MutexLock lock(mu_);
  return std::exchange(calls_, {});
}

}  // namespace tavrind::executor
