/*
 * Parses tavrind-check's flags and runs one mode, tried in a fixed order: a ban or unban by hand
 * sent to the daemon's control socket, -status, then -line, -replay or the configuration summary.
 * Conflicting flags end with the usage text and exit status 2 before that mode reads a file or
 * opens a socket. -status asks the daemon live when a control socket is configured, and falls back
 * to its log and state file only when the daemon does not answer. The last three modes load the
 * configuration, pick jails, build the daemon's whitelist and print text or JSON.
 */
#include "check/tool.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/duration.h"
#include "base/flags.h"
#include "check/control_client.h"
#include "check/explain.h"
#include "check/load.h"
#include "check/replay.h"
#include "check/report.h"
#include "check/state_status.h"
#include "check/status.h"
#include "config/whitelist_db.h"
#include "logger/logger.h"

namespace tavrind::check {
namespace {

// Printed to standard error ahead of the flag list when help is asked for; its exit-status line
// matches what Main returns.
constexpr char kAbout[] =
    "tavrind-check tries a configuration before it goes live, with the daemon's own code,\n"
    "and runs no command:\n"
    "  tavrind-check -config FILE                        summary of every jail and warnings\n"
    "  tavrind-check -config FILE -replay LOG [-json]    what the lines of LOG would do\n"
    "  tavrind-check -config FILE -line 'TEXT' [-json]   how each jail judges one line\n"
    "  tavrind-check -status [-config FILE] [-log FILE] [-jail NAME] [-json]\n"
    "                                what is banned now: asked of the daemon when the\n"
    "                                configuration names a control_socket, else from its\n"
    "                                state file or log\n"
    "  tavrind-check [-config FILE] -ban ADDR -jail NAME [-for DURATION]\n"
    "  tavrind-check [-config FILE] -unban ADDR [-jail NAME] [-forget]\n"
    "                                ban or unban by hand, through the daemon (root only)\n"
    "Exit status: 0 done, 1 the configuration, jail or log file is not usable, 2 usage.\n\n";

// Flag values; config, cache_db and log start from the caller's Defaults, the rest empty or false.
struct Options {
  std::string config;
  std::string cache_db;
  std::string journal_dir;
  std::string replay;
  std::string line;
  std::string jail;
  std::string log;
  bool status = false;
  bool json = false;
  // Set from whether -line was given, not from its text, so an empty line can still be explained.
  bool has_line = false;
  std::string ban;
  std::string unban;
  std::string ban_for;
  bool forget = false;
};

// Results go to standard output; diagnostics and usage go to standard error.
void Out(const std::string& text) { logger::WriteRaw(STDOUT_FILENO, text); }
void Err(const std::string& text) { logger::WriteRaw(STDERR_FILENO, text); }

std::string Dump(const nlohmann::ordered_json& j) {
  // Log lines may hold bytes that are not UTF-8: replace them rather than fail.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The whitelist as the daemon builds it. A missing database file is left alone: opening
// it would create it.
std::vector<std::string> BuildWhitelist(const config::Config& cfg, const std::string& db,
                                        WhitelistInfo& info) {
  struct stat st;
  // Any stat failure, not only a missing file, leaves the database unread, and so does an empty
  // path.
  const bool read_db = !db.empty() && ::stat(db.c_str(), &st) == 0;
  config::MergedWhitelist merged = config::MergeWhitelist(cfg.General.Whitelist, read_db ? db : "");
  info.from_config = merged.from_config;
  info.from_db = merged.from_db;
  // db_note stays empty when the database was read without error.
  if (db.empty()) {
    info.db_note = "none given";
  } else if (!read_db) {
    info.db_note = db + " does not exist";
  } else if (merged.db_error) {
    info.db_note = "the daemon would log: DB Whitelist load failed: " + merged.db_error->message();
  }
  return std::move(merged.addresses);
}

}  // namespace

int Main(const std::vector<std::string>& args, const Defaults& defaults) {
  Options o;
  // Defaults go in before parsing so that flags given on the command line override them.
  o.config = defaults.config;
  o.cache_db = defaults.cache_db;
  o.log = defaults.log;
  // An empty argument list falls back to the tool's own name for the flag set.
  base::FlagSet flags(args.empty() ? std::string("tavrind-check") : args[0]);
  flags.String("config", &o.config, "Path to configuration file");
  flags.String("replay", &o.replay, "Log file whose lines to run through the jails");
  flags.String("line", &o.line, "One log line to explain");
  flags.String("jail", &o.jail, "Only this jail (disabled jails may be named too)");
  flags.Bool("json", &o.json, "Print the result of -replay or -line as JSON");
  flags.Bool("status", &o.status, "List the bans in force, from the daemon's state file or log");
  flags.String("log", &o.log, "The daemon's log file that -status reads");
  flags.String("ban", &o.ban, "Ban this address by hand in the jail -jail names (daemon)");
  flags.String("for", &o.ban_for, "How long -ban lasts (default: the jail's ban time)");
  flags.String("unban", &o.unban, "Unban this address by hand, in -jail or every jail (daemon)");
  flags.Bool("forget", &o.forget, "With -unban: also forget the address's offence history");
  flags.String("cache-db", &o.cache_db,
               "Cache database whose public_ips are whitelisted, as the daemon reads it");
  flags.String("journal-dir", &o.journal_dir,
               "Journal files that jails with journal_matches read (default: the system journal)");
  base::FlagSet::Outcome parsed = flags.Parse(args);
  // Help exits 0 with the about text; a flag error exits 2 with the parser's message only.
  if (parsed.kind == base::FlagSet::Outcome::Kind::kHelp) {
    Err(kAbout + parsed.stderr_text);
    return 0;
  }
  if (parsed.kind == base::FlagSet::Outcome::Kind::kError) {
    Err(parsed.stderr_text);
    return 2;
  }
  o.has_line = parsed.Given("line");
  // Every command-line conflict ends here: message plus usage on standard error, exit status 2.
  auto usage_error = [&](const std::string& message) {
    Err(message + "\n" + flags.Usage());
    return 2;
  };
  if (!parsed.rest.empty()) return usage_error("unexpected argument: " + parsed.rest[0]);
  // Decided by whether the flags were given, not by their values.
  const bool by_hand = parsed.Given("ban") || parsed.Given("unban");
  if (by_hand) {
    if (parsed.Given("ban") && parsed.Given("unban")) {
      return usage_error("-ban and -unban exclude each other");
    }
    // Flags of the other modes are refused here; only -config, -jail, -for and -forget pass.
    if (o.status || !o.replay.empty() || o.has_line || o.json || parsed.Given("log") ||
        parsed.Given("cache-db") || parsed.Given("journal-dir")) {
      return usage_error("-ban and -unban take only -config, -jail, -for and -forget");
    }
    control::Request request;
    request.jail = o.jail;
    if (parsed.Given("ban")) {
      // An unban without -jail covers every jail, but a ban must name one.
      if (o.jail.empty()) return usage_error("-ban needs -jail");
      if (o.forget) return usage_error("-forget needs -unban");
      request.command = control::Command::kBan;
      request.address = o.ban;
      if (parsed.Given("for")) {
        base::Result<base::Duration> d = base::ParseDuration(o.ban_for);
        // A parse failure and a zero or negative length are both refused, so "-for 0s" fails;
        // without -for the duration stays unset and the jail's ban time applies.
        if (!d.ok() || d->count() <= 0) {
          return usage_error("-for " + o.ban_for + ": not a duration above zero (30m, 1h, 7d)");
        }
        request.duration = *d;
      }
    } else {
      if (parsed.Given("for")) return usage_error("-for needs -ban");
      request.command = control::Command::kUnban;
      request.address = o.unban;
      request.forget = o.forget;
    }
    // An empty result covers both a configuration without a control socket and one that cannot be
    // loaded, so either gives exit 1.
    const std::string socket = ConfiguredControlSocket(o.config);
    if (socket.empty()) {
      Err("the configuration " + o.config +
          " names no general.control_socket (or cannot be loaded): the daemon takes bans and "
          "unbans by hand only through it\n");
      return 1;
    }
    base::Result<nlohmann::ordered_json> answer = AskDaemon(socket, request);
    if (!answer.ok()) {
      // The root hint is added only when the effective user is not root.
      Err("cannot reach the daemon: " + answer.error().message() +
          (::geteuid() != 0 ? " (only root may use the control socket)" : "") + "\n");
      return 1;
    }
    // The answer carries ok plus a message or an error; exit 0 only when ok is true.
    const bool ok = answer->value("ok", false);
    Out(answer->value(ok ? "message" : "error", std::string("no answer")) + "\n");
    return ok ? 0 : 1;
  }
  // Outside the by-hand mode, -for and -forget have no use.
  if (parsed.Given("for") || o.forget) return usage_error("-for needs -ban, -forget needs -unban");
  if (o.status) {
    // Here -replay, -line and -cache-db are refused; -json only picks the output form.
    if (!o.replay.empty() || o.has_line || parsed.Given("cache-db")) {
      return usage_error("-status takes only -config, -log, -jail and -json");
    }
    // With a control socket, the daemon itself answers: exact and live. Otherwise, or when
    // it does not answer, the state file or the log as below.
    if (const std::string socket = ConfiguredControlSocket(o.config); !socket.empty()) {
      control::Request request;
      request.jail = o.jail;
      base::Result<nlohmann::ordered_json> answer = AskDaemon(socket, request);
      // An ok answer is printed and ends the run, a refusal exits 1, and only an unreachable
      // daemon falls through to the files below.
      if (answer.ok() && answer->value("ok", false)) {
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        Out(o.json ? Dump(*answer) : LiveStatusText(socket, *answer, now));
        return 0;
      }
      if (answer.ok()) {
        Err(answer->value("error", std::string("the daemon refused")) + "\n");
        return 1;
      }
      Err("the daemon does not answer on its control socket (" + answer.error().message() +
          "): reading its state file or log instead\n");
    }
    base::Result<LogStatus> status = ReadLogStatus(o.log);
    if (!status.ok()) {
      std::string hint;
      // The hint is added only when the log file does not exist, not for other read failures.
      if (struct stat st; ::stat(o.log.c_str(), &st) != 0 && errno == ENOENT) {
        hint = MissingLogHint(o.log);
      }
      Err("cannot read the log: " + status.error().message() + (hint.empty() ? "" : "; ") + hint +
          "\n");
      return 1;
    }
    // The state file, when the configuration keeps one, knows the bans of earlier runs too.
    // Without -config, the configuration the daemon loaded (its log names it).
    const std::string config =
        parsed.Given("config") || status->config.empty() ? o.config : status->config;
    if (const std::string state = ConfiguredStateFile(config); !state.empty()) {
      // Bans from the state file are read into the same status; an unreadable state file fails the
      // whole command.
      if (base::Status err = ReadBansFromState(state, *status); !err.ok()) {
        Err("cannot read the state file: " + err.error().message() + "\n");
        return 1;
      }
    }
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    Out(o.json ? Dump(StatusJson(*status, o.jail, now)) : StatusText(*status, o.jail, now));
    return 0;
  }
  // Only -line, -replay or the summary remain: -log belongs to -status alone, and -json needs
  // -line or -replay.
  if (parsed.Given("log")) return usage_error("-log needs -status");
  if (!o.replay.empty() && o.has_line) return usage_error("-replay and -line exclude each other");
  if (o.json && o.replay.empty() && !o.has_line) {
    return usage_error("-json needs -replay or -line");
  }

  // Lint runs whenever a configuration object came back, even if loading then failed, so the
  // failure text can show its warnings.
  Loaded loaded = Load(o.config);
  const std::vector<Warning> warnings =
      loaded.config ? Lint(*loaded.config, loaded.report, o.journal_dir) : std::vector<Warning>{};
  if (!loaded.error.ok()) {
    // The daemon's own message, as its fatal exit would print it, then the details.
    Out(" Error loading config: " + loaded.error.error().message() + "\n");
    Out(LoadFailureText(o.config, loaded, warnings));
    return 1;
  }
  const config::Config& cfg = *loaded.config;

  std::vector<const config::Jail*> jails;
  for (const auto& jail : cfg.Jails) {
    // Without -jail, -line and -replay use enabled jails only while the summary lists all of them;
    // with -jail, only the named one, enabled or not. Example: a disabled jail sshd is skipped by
    // -replay unless -jail sshd names it.
    if (o.jail.empty() ? (jail->Enabled || (o.replay.empty() && !o.has_line))
                       : jail->Name == o.jail) {
      jails.push_back(jail.get());
    }
  }
  // A name that matches no jail is an error listing every configured name; an empty list without
  // -jail is not an error.
  if (!o.jail.empty() && jails.empty()) {
    std::string names;
    for (const auto& jail : cfg.Jails) names += (names.empty() ? "" : ", ") + jail->Name;
    Err("no jail named '" + o.jail + "' (jails: " + names + ")\n");
    return 1;
  }

  WhitelistInfo info;
  // Built as the daemon would build it; info records where the entries came from and why the
  // database was or was not read.
  const std::vector<std::string> whitelist = BuildWhitelist(cfg, o.cache_db, info);

  if (o.has_line) {
    // Each selected jail's verdict on the one line, against the same whitelist and trusted
    // networks.
    const std::vector<Explanation> result =
        Explain(jails, whitelist, cfg.General.TrustedNetworks, o.line);
    Out(o.json ? Dump(ExplainJson(o.line, result)) : ExplainText(o.line, result));
    return 0;
  }
  if (!o.replay.empty()) {
    Replayer replayer(jails, whitelist, cfg.General.TrustedNetworks);
    // Only the feeding is timed, and the elapsed seconds appear only in the text report.
    const auto start = std::chrono::steady_clock::now();
    if (base::Status err = replayer.FeedFile(o.replay); !err.ok()) {
      Err("cannot replay: " + err.error().message() + "\n");
      return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    Out(o.json ? Dump(ReplayJson(o.replay, replayer))
               : ReplayText(o.replay, replayer, took.count(), info));
    return 0;
  }
  // With neither -line nor -replay, the summary of the selected jails, the warnings and the
  // whitelist sources.
  Out(ConfigText(o.config, loaded, warnings, info, jails, o.journal_dir));
  return 0;
}

}  // namespace tavrind::check
