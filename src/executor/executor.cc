#include "executor/executor.h"

#include "executor/shell.h"
#include "executor/template.h"
#include "logger/logger.h"

namespace tavrind::executor {

base::Result<std::string> parseCommand(std::string_view tmpl, const config::BanEvent& event) {
  CommandTemplate t = CommandTemplate::Parse("cmd", tmpl);
  if (!t.ok()) return base::Error(t.error());
  return t.Execute(event);
}

base::Status runShell(const std::string& command) {
  std::string output;
  base::Status err = RunCommand(command, &output);
  if (err) logger::Log("{} | Output: {}", *err, output);
  return err;
}

void ExecuteBan(const std::vector<config::Action>& actions, std::string_view kind,
                const config::BanEvent& event) {
  for (const config::Action& action : actions) {
    const std::string& tmpl = kind == "ban" ? action.BanCommand : action.UnbanCommand;
    if (tmpl.empty()) continue;
    base::Result<std::string> command = parseCommand(tmpl, event);
    if (!command.ok()) {
      logger::Log("Error parsing command: {}\n", command.error());
      continue;
    }
    logger::Log(" [EXEC] [{}] {} ({}): {}\n", event.JailName, kind, action.Name, *command);
    if (base::Status err = runShell(*command)) logger::Log("    Execution failed: {}\n", *err);
  }
}

}  // namespace tavrind::executor
