/*
 * Parses the command line through a flag set with a single config flag: ParseOptions maps the flag
 * set's outcome onto run, help or error, and UsageText builds the same flag set only to render its
 * usage text.
 */
#include "daemon/options.h"

#include "base/flags.h"

namespace tavrind::daemon {
namespace {

constexpr char kConfigUsage[] = "Path to configuration file";

}  // namespace

std::string UsageText(const std::string& program, const std::string& default_config) {
  // A local copy the flag can be bound to; nothing reads it after the usage is rendered.
  std::string config = default_config;
  base::FlagSet flags(program);
  flags.String("config", &config, kConfigUsage);
  return flags.Usage();
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& default_config) {
  ParseOutcome out;
  // Set before parsing, so the default stands when no config flag is given.
  out.options.config = default_config;
  // With no arguments at all, "tavrind" names the program in messages.
  base::FlagSet flags(args.empty() ? std::string("tavrind") : args[0]);
  flags.String("config", &out.options.config, kConfigUsage);
  base::FlagSet::Outcome parsed = flags.Parse(args);
  switch (parsed.kind) {
    case base::FlagSet::Outcome::Kind::kOk:
      out.kind = ParseOutcome::Kind::kRun;
      break;
    case base::FlagSet::Outcome::Kind::kHelp:
      out.kind = ParseOutcome::Kind::kHelp;
      break;
    case base::FlagSet::Outcome::Kind::kError:
      out.kind = ParseOutcome::Kind::kError;
      break;
  }
  out.stderr_text = std::move(parsed.stderr_text);
  out.exit_status = parsed.exit_status;
  return out;
}

}  // namespace tavrind::daemon
