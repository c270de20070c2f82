#include "check/load.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/duration.h"
#include "base/number.h"
#include "base/quote.h"
#include "config/rule.h"
#include "executor/template.h"
#include "watcher/watcher.h"

namespace tavrind::check {
namespace {

// The loader's log messages as the daemon's log shows them: a message that holds line
// breaks reads back as several lines; empty lines are left out.
std::vector<std::string> LogLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (std::string_view m : messages) {
    while (!m.empty()) {
      const size_t end = std::min(m.find('\n'), m.size());
      if (end > 0) out.emplace_back(m.substr(0, end));
      m.remove_prefix(std::min(end + 1, m.size()));
    }
  }
  return out;
}

// The program that reads the words of a command as shell text once more, when the
// simple command that ends `before` is one: "eval", "sh -c" (any of the usual shells),
// "su -c" or "ssh" (the remote side hands its words to a shell). Empty otherwise. The
// command is found by a plain scan back to the last separator, blind to quoting: enough to
// warn, as the check is meant to.
std::string ShellAgain(std::string_view before) {
  const size_t start = before.find_last_of(";&|\n(){}`");
  std::vector<std::string_view> words;
  std::string_view rest = start == std::string_view::npos ? before : before.substr(start + 1);
  while (!rest.empty()) {
    const size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const size_t e = std::min(rest.find_first_of(" \t"), rest.size());
    words.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  // Assignments and the wrappers that run the rest of the words as a command.
  size_t i = 0;
  static constexpr std::string_view kWrappers[] = {"command", "exec", "sudo", "env", "nohup"};
  while (i < words.size() &&
         (words[i].find('=') != std::string_view::npos ||
          std::find(std::begin(kWrappers), std::end(kWrappers), words[i]) != std::end(kWrappers))) {
    ++i;
  }
  if (i == words.size()) return {};
  std::string_view program = words[i];
  program.remove_prefix(std::min(program.rfind('/') + 1, program.size()));
  const auto has_c_option = [&] {
    for (size_t k = i + 1; k < words.size(); ++k) {
      const std::string_view w = words[k];
      if (w == "--command" ||
          (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string_view::npos)) {
        return true;
      }
    }
    return false;
  };
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "ash"};
  if (program == "eval") return "eval";
  if (program == "ssh") return "ssh";
  if (program == "su" && has_c_option()) return "su -c";
  if (std::find(std::begin(kShells), std::end(kShells), program) != std::end(kShells) &&
      has_c_option()) {
    return std::string(program) + " -c";
  }
  return {};
}

// The fields of journal_matches that any process can give its entries: every field
// without a leading underscore comes from the client (SYSLOG_IDENTIFIER, MESSAGE, ...),
// and journald takes _COMM and _CMDLINE from the process, which names itself. Returns
// those of a group of matches that holds only such fields ("+" separates the groups, any
// of which lets an entry in), or nothing when every group has a field journald vouches for.
std::vector<std::string> ForgeableJournalFields(const std::vector<std::string>& matches) {
  std::vector<std::string> group_fields;
  bool group_trusted = false;
  const auto group_ends = [&]() { return !group_trusted && !group_fields.empty(); };
  for (const std::string& m : matches) {
    if (m == "+") {
      if (group_ends()) return group_fields;
      group_fields.clear();
      group_trusted = false;
      continue;
    }
    const std::string field = m.substr(0, m.find('='));
    if (field.starts_with('_') && field != "_COMM" && field != "_CMDLINE") {
      group_trusted = true;
    } else if (std::find(group_fields.begin(), group_fields.end(), field) == group_fields.end()) {
      group_fields.push_back(field);
    }
  }
  if (group_ends()) return group_fields;
  return {};
}

// Warnings about one action's command templates: one that cannot be built, every
// placeholder inside the template's own quotes, text from the log handed to a program
// that reads it as shell text again, and the log line as a value.
void LintAction(const std::string& where, size_t number, const config::Action& action,
                std::vector<Warning>& out) {
  for (const auto& [key, text] :
       {std::pair<const char*, const std::string&>{"ban_command", action.BanCommand},
        {"unban_command", action.UnbanCommand}}) {
    if (text.empty()) continue;
    const std::string command = fmt::format("action #{} ({}) {}", number, action.Name, key);
    const executor::CommandTemplate t = executor::CommandTemplate::Parse("cmd", text);
    if (!t.ok()) {
      out.push_back(
          {where, fmt::format("{} cannot be built and never runs: {}", command, t.error())});
      continue;
    }
    bool log_line = false;
    for (const executor::CommandTemplate::Placeholder& p : t.placeholders()) {
      log_line = log_line || p.action == ".LogLine" || p.action == ".";
      const char* quotes = p.context == executor::QuoteContext::kSingleQuotes   ? "single"
                           : p.context == executor::QuoteContext::kDoubleQuotes ? "double"
                                                                                : nullptr;
      if (!quotes) continue;
      out.push_back(
          {where, fmt::format("{} has {{{{{}}}}} inside {} quotes: the value arrives there "
                              "without quotes of its own, so a command that reads it as shell "
                              "text again (sh -c, ssh, eval) would run it",
                              command, p.action, quotes)});
    }
    for (const executor::CommandTemplate::Placeholder& p : t.placeholders()) {
      // The address and the jail's name are not the log's text; the line and the path are.
      if (p.action == ".IP" || p.action == ".JailName") continue;
      const std::string again = ShellAgain(p.before);
      if (again.empty()) continue;
      out.push_back({where, fmt::format("{} hands {{{{{}}}}} to {}, which reads it as shell "
                                        "text again: text from the log would run as commands",
                                        command, p.action, again)});
    }
    if (log_line) {
      out.push_back({where, fmt::format("{} inserts the log line: a line over 128 KiB cannot "
                                        "be passed to sh and the command then fails; prefer "
                                        "{{{{.IP}}}}",
                                        command)});
    }
  }
}

}  // namespace

Loaded Load(const std::string& path) {
  Loaded out;
  base::Result<std::unique_ptr<config::Config>> read = config::ReadConfigFiles(path, &out.report);
  if (!read.ok()) {
    out.error = read.error();
  } else {
    out.config = std::move(read.value());
    out.error = out.config->Validate(&out.notices);
  }
  out.loader_messages = LogLines(out.report.messages);
  return out;
}

Following Follows(const config::Jail& jail, const std::string& journal_dir) {
  bool files = false;
  for (const watcher::PatternMatch& m : watcher::ExpandLogPaths(jail.LogPaths)) {
    files = files || !m.files.empty();
  }
  if (files) {
    return {Following::Source::kFiles,
            jail.JournalMatches.empty()
                ? "files"
                : "files (the journal is the fallback, unused while a log_paths file exists)"};
  }
  if (jail.JournalMatches.empty()) {
    return {Following::Source::kNothing,
            "nothing: no log_paths pattern matches a file, and there are no journal_matches"};
  }
  const watcher::JournalProbe probe = watcher::ProbeJournal(journal_dir);
  std::string problems;
  for (const std::string& p : probe.problems) problems += (problems.empty() ? "" : "; ") + p;
  if (!probe.usable) {
    return {Following::Source::kNothing,
            "nothing: no log_paths pattern matches a file, and the systemd journal cannot be "
            "read here (" +
                problems + ")"};
  }
  std::string text = jail.LogPaths.empty()
                         ? "the systemd journal"
                         : "the systemd journal (fallback: no log_paths pattern matches a file)";
  if (!problems.empty()) text += " (" + problems + ")";
  return {Following::Source::kJournal, text};
}

std::vector<Warning> Lint(const config::Config& config, const config::LoadReport& report,
                          const std::string& journal_dir) {
  std::vector<Warning> out;
  for (const config::UnknownKey& key : report.unknown_keys) {
    out.push_back({fmt::format("{}:{}", key.file, key.line),
                   fmt::format("unknown key {} is ignored with everything under it", key.key)});
  }
  for (const auto& jail_ptr : config.Jails) {
    if (!jail_ptr) continue;
    const config::Jail& jail = *jail_ptr;
    const std::string where = fmt::format("jail '{}'", jail.Name);
    for (const auto& [key, text] :
         {std::pair<const char*, const std::string&>{"find_time", jail.FindTimeStr},
          {"ban_time", jail.BanTimeStr}}) {
      if (base::IsDecimal(text) && !base::ParseDuration(text).ok()) {
        out.push_back({where, fmt::format("{} '{}' has no unit and fails validation; write "
                                          "'{}s' for seconds or '{}m' for minutes",
                                          key, text, text, text)});
      }
    }
    for (size_t r = 0; r < jail.Rules.size(); ++r) {
      if (!jail.Rules[r].Regexp.empty() && !config::HasAnchor(jail.Rules[r].Regexp)) {
        out.push_back({where, fmt::format("rule #{} is not anchored (no ^, $, \\A or \\z): it "
                                          "matches anywhere in a line, text planted by a "
                                          "client included",
                                          r + 1)});
      }
    }
    for (size_t a = 0; a < jail.Actions.size(); ++a) {
      LintAction(where, a + 1, jail.Actions[a], out);
    }
    if (const std::vector<std::string> fields = ForgeableJournalFields(jail.JournalMatches);
        !fields.empty()) {
      std::string names;
      for (const std::string& f : fields) names += (names.empty() ? "" : ", ") + f;
      out.push_back({where, fmt::format("journal_matches select entries by {} alone, which any "
                                        "process sets for itself: any local user can write "
                                        "entries this jail reads (logger -t sshd ...); add a "
                                        "field journald sets, such as _UID=0",
                                        names)});
    }
    if (!jail.Enabled) continue;  // disabled jails open no file
    if (const Following f = Follows(jail, journal_dir); f.source == Following::Source::kNothing) {
      out.push_back({where, "follows " + f.text});
    }
    std::map<std::string, size_t> first_pattern;  // file -> 1-based pattern number
    const std::vector<watcher::PatternMatch> matches = watcher::ExpandLogPaths(jail.LogPaths);
    for (size_t p = 0; p < matches.size(); ++p) {
      const watcher::PatternMatch& m = matches[p];
      const std::string pattern = base::Quote(m.pattern);
      if (!m.error.ok()) {
        out.push_back({where, fmt::format("log_paths pattern {} is malformed ({}) and skipped",
                                          pattern, m.error.error())});
        continue;
      }
      if (m.files.empty()) {
        out.push_back({where, m.skipped.empty()
                                  ? fmt::format("log_paths pattern {} matches no file now", pattern)
                                  : fmt::format("log_paths pattern {} matches only files whose "
                                                "suffix is never followed (.error.log, .errr.log)",
                                                pattern)});
      }
      for (const std::string& file : m.files) {
        auto [it, fresh] = first_pattern.emplace(file, p + 1);
        if (!fresh) {
          out.push_back(
              {where, fmt::format("{} is matched by log_paths patterns #{} and #{}: it is "
                                  "followed twice and each of its lines counts twice",
                                  base::Quote(file), it->second, p + 1)});
        }
      }
    }
  }
  return out;
}

}  // namespace tavrind::check
