/*
 * Renders each of a jail's actions into a command for one ban event and runs it, either through
 * the shell or, for nft_set actions, through the nftables backend. RenderOne picks one action's
 * command, RenderCommands collects them in order, and RunRendered logs and runs one shell command;
 * ExecuteBan is the shell-only path. DaemonRunner opens the backend only when some jail has an
 * nft_set action. Its Run falls back to ExecuteBan when the actions have none, and otherwise goes
 * through RunBatch with one event. RecordingRunner stores the rendered commands under its mutex
 * instead of running them.
 */
#include "executor/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "executor/nft_set.h"
#include "executor/shell.h"
#include "executor/template.h"
#include "logger/logger.h"

namespace tavrind::executor {

// The template is compiled again on every call. A parse error comes back as an Error, and no
// rendering is tried.
base::Result<std::string> parseCommand(std::string_view tmpl, const config::BanEvent& event) {
  CommandTemplate t = CommandTemplate::Parse("cmd", tmpl);
  if (!t.ok()) return base::Error(t.error());
  return t.Execute(event);
}

// The output is captured in every case, but it is logged only when the command failed.
base::Status runShell(const std::string& command, base::Duration timeout) {
  std::string output;
  base::Status err = RunCommand(command, &output, timeout);
  if (!err.ok()) logger::Log("{} | Output: {}", err.error(), output);
  return err;
}

std::string_view ActionKindName(ActionKind kind) {
  return kind == ActionKind::kBan ? "ban" : "unban";
}

namespace {

// An nft_set action's command for one event: "" when it has no set for the address's family.
base::Result<std::string> NftText(const config::Action& action, ActionKind kind,
                                  const config::BanEvent& event, base::Duration duration) {
  // An unban passes a zero duration, so its delete command has no timeout part. An empty text
  // means the target has no set for the address's family.
  return NftCommandText(*action.NftSet, kind == ActionKind::kBan, event.IP,
                        kind == ActionKind::kBan ? duration : base::Duration(0));
}

// Logs and runs one rendered shell command; 1 when it failed.
size_t RunRendered(const RenderedCommand& rendered, ActionKind kind,
                   const config::BanEvent& event) {
  // A command that could not be rendered counts as one failed action, and nothing runs for it.
  if (!rendered.command.ok()) {
    logger::Log("Error parsing command: {}\n", rendered.command.error());
    return 1;
  }
  const std::string& command = *rendered.command;
  // The quoted form is used only when an inserted value brought in a control character, so an
  // ordinary command is logged exactly as it runs.
  logger::Log(" [EXEC] [{}] {} ({}): {}\n", event.JailName, ActionKindName(kind),
              rendered.action->Name, rendered.inserted_control ? base::Quote(command) : command);
  if (base::Status err = runShell(command, rendered.action->Timeout); !err.ok()) {
    logger::Log("    Execution failed: {}\n", err.error());
    return 1;
  }
  return 0;
}

// One action's command for the event; nothing when the action has none for it.
std::optional<RenderedCommand> RenderOne(const config::Action& action, ActionKind kind,
                                         const config::BanEvent& event, base::Duration duration) {
  // For an nft_set action, an empty text that is ok leaves the action out, just as a missing
  // command does. An error text is kept, so the failure still shows.
  if (action.NftSet) {
    base::Result<std::string> text = NftText(action, kind, event, duration);
    if (text.ok() && text->empty()) return std::nullopt;
    return RenderedCommand{&action, std::move(text)};
  }
  const std::string& tmpl = kind == ActionKind::kBan ? action.BanCommand : action.UnbanCommand;
  // An empty ban or unban command skips the action silently; it is neither run nor counted as a
  // failure.
  if (tmpl.empty()) return std::nullopt;
  CommandTemplate t = CommandTemplate::Parse("cmd", tmpl);
  if (!t.ok()) return RenderedCommand{&action, base::Error(t.error())};
  bool control = false;
  // Execute sets `control` when an inserted value carried a control character; RunRendered relies
  // on it to choose the quoted record.
  base::Result<std::string> command = t.Execute(event, &control);
  return RenderedCommand{&action, std::move(command), control};
}

}  // namespace

// The output follows the order of `actions`. Each entry points into that vector, so the vector
// must outlive the result.
std::vector<RenderedCommand> RenderCommands(const std::vector<config::Action>& actions,
                                            ActionKind kind, const config::BanEvent& event,
                                            base::Duration duration) {
  std::vector<RenderedCommand> out;
  for (const config::Action& action : actions) {
    if (std::optional<RenderedCommand> r = RenderOne(action, kind, event, duration)) {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

size_t ExecuteBan(const std::vector<config::Action>& actions, ActionKind kind,
                  const config::BanEvent& event) {
  size_t failed = 0;
  // Rendering has no side effects, so rendering every command first logs and runs exactly
  // what rendering each right before it runs would.
  for (const RenderedCommand& rendered : RenderCommands(actions, kind, event)) {
    // nft_set entries are rendered here but never run or counted; only DaemonRunner carries them
    // out.
    if (rendered.action->NftSet) continue;
    failed += RunRendered(rendered, kind, event);
  }
  return failed;
}

// Runs one Run per event, in order, between the hooks. An event whose index is past the end of
// `durations` gets a zero duration.
std::vector<size_t> CommandRunner::RunBatch(const std::vector<config::Action>& actions,
                                            ActionKind kind,
                                            std::span<const config::BanEvent> events,
                                            std::span<const base::Duration> durations,
                                            const BatchHooks& hooks) {
  std::vector<size_t> failed(events.size(), 0);
  for (size_t i = 0; i < events.size(); ++i) {
    if (hooks.before) hooks.before(i);
    failed[i] =
        Run(actions, kind, events[i], i < durations.size() ? durations[i] : base::Duration(0));
    if (hooks.after) hooks.after(i, failed[i]);
  }
  return failed;
}

// Collects the nft_set targets of every given jail. With none, no socket is opened and nft_ stays
// null.
DaemonRunner::DaemonRunner(const std::vector<const config::Jail*>& jails) {
  std::vector<const config::NftSetTarget*> targets;
  for (const config::Jail* jail : jails) {
    for (const config::Action& action : jail->Actions) {
      if (action.NftSet) targets.push_back(&*action.NftSet);
    }
  }
  if (targets.empty()) return;
  base::Result<std::unique_ptr<NftSetBackend>> backend = NftSetBackend::Open();
  if (!backend.ok()) {
    // The reason is kept, so that every later nft_set element fails with it instead of a generic
    // message.
    nft_error_ = fmt::format("nft_set: {}", backend.error().message());
    logger::Log("⚠️ {}: every nft_set action fails\n", nft_error_);
    return;
  }
  nft_ = std::move(*backend);
  // Looks up each target's sets once at start, so missing ones are logged before the first ban.
  // The result is not checked here.
  for (const config::NftSetTarget* target : targets) nft_->Prepare(*target);
}

DaemonRunner::~DaemonRunner() = default;

size_t DaemonRunner::Run(const std::vector<config::Action>& actions, ActionKind kind,
                         const config::BanEvent& event) {
  return Run(actions, kind, event, base::Duration(0));
}

size_t DaemonRunner::Run(const std::vector<config::Action>& actions, ActionKind kind,
                         const config::BanEvent& event, base::Duration duration) {
  // Actions without any nft_set keep the plain ExecuteBan path, which takes no batch detour.
  const bool native = std::any_of(actions.begin(), actions.end(),
                                  [](const config::Action& a) { return a.NftSet.has_value(); });
  if (!native) return ExecuteBan(actions, kind, event);
  // The single event and its duration become one-element spans; front() is that event's count of
  // failed actions.
  return RunBatch(actions, kind, std::span(&event, 1), std::span(&duration, 1)).front();
}

std::vector<size_t> DaemonRunner::RunBatch(const std::vector<config::Action>& actions,
                                           ActionKind kind,
                                           std::span<const config::BanEvent> events,
                                           std::span<const base::Duration> durations,
                                           const BatchHooks& hooks) {
  std::vector<size_t> failed(events.size(), 0);
  // An unban always gets zero. A ban whose index is past the end of `durations` also gets zero, so
  // its elements carry no timeout of their own.
  auto duration_of = [&](size_t i) {
    return kind == ActionKind::kBan && i < durations.size() ? durations[i] : base::Duration(0);
  };
  // One transaction per nft_set action, for every event.
  std::vector<std::vector<NftOutcome>> outcomes(actions.size());
  // First phase: one backend call per nft_set action covers every event. For example, with actions
  // [shell, nft] and 3 events, outcomes[1] holds 3 outcomes from a single Add, and outcomes[0]
  // stays empty.
  for (size_t a = 0; a < actions.size(); ++a) {
    if (!actions[a].NftSet) continue;
    std::vector<NftElement> elements(events.size());
    for (size_t i = 0; i < events.size(); ++i) elements[i] = {events[i].IP, duration_of(i)};
    if (nft_) {
      outcomes[a] = kind == ActionKind::kBan ? nft_->Add(*actions[a].NftSet, elements)
                                             : nft_->Delete(*actions[a].NftSet, elements);
    } else {
      // Without a backend, every element of this action fails with the stored reason, or with a
      // generic one when there is none.
      NftOutcome none{NftOutcome::State::kFailed,
                      nft_error_.empty() ? "nft_set: no nftables backend" : nft_error_};
      outcomes[a].assign(events.size(), none);
    }
  }
  // Second phase: event by event, each action in the jail's order, so the log keeps one event's
  // records together between its hooks.
  for (size_t i = 0; i < events.size(); ++i) {
    const config::BanEvent& event = events[i];
    if (hooks.before) hooks.before(i);
    for (size_t a = 0; a < actions.size(); ++a) {
      const config::Action& action = actions[a];
      if (!action.NftSet) {
        // Shell commands ignore the duration, so zero is passed.
        if (std::optional<RenderedCommand> r = RenderOne(action, kind, event, base::Duration(0))) {
          failed[i] += RunRendered(*r, kind, event);
        }
        continue;
      }
      const NftOutcome& outcome = outcomes[a][i];
      // No set for the address's family: no record is written and no failure is counted, just as
      // RenderCommands leaves such an action out.
      if (outcome.state == NftOutcome::State::kNoSet) continue;
      // The record shows the nft command that would do the same by hand. If that text cannot be
      // built, the address is shown in printable form instead.
      const base::Result<std::string> text = NftText(action, kind, event, duration_of(i));
      logger::Log(" [EXEC] [{}] {} ({}): {}\n", event.JailName, ActionKindName(kind), action.Name,
                  text.ok() ? *text : base::Printable(event.IP));
      if (outcome.state == NftOutcome::State::kFailed) {
        logger::Log("    Execution failed: {}\n", outcome.error);
        ++failed[i];
      }
    }
    if (hooks.after) hooks.after(i, failed[i]);
  }
  return failed;
}

ShellRunner& ShellRunner::Instance() {
  // A function-local static, built on the first call.
  static ShellRunner runner;
  return runner;
}

size_t RecordingRunner::Run(const std::vector<config::Action>& actions, ActionKind kind,
                            const config::BanEvent& event, base::Duration duration) {
  // Rendering happens outside the lock; only the append to calls_ is done under mu_.
  Call call{kind, event, RenderCommands(actions, kind, event, duration), duration};
  base::MutexLock lock(mu_);
  calls_.push_back(std::move(call));
  return 0;
}

std::vector<RecordingRunner::Call> RecordingRunner::Take() {
  base::MutexLock lock(mu_);
  // The record is handed over and emptied in one locked step, so no call made in between is lost.
  return std::exchange(calls_, {});
}

}  // namespace tavrind::executor
