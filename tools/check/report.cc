/*
 * Turns the check tool's results into text for people and JSON for programs: a loaded
 * configuration, a replay's counts and bans, and one line's explanations. Text output is built
 * from Table rows rendered with an indent, and every string taken from the configuration, the log
 * or the file system passes through Printable first. JSON uses nlohmann's ordered_json, so keys
 * appear in the order they are set. ConfigText needs a configuration that loaded, and
 * LoadFailureText is the path taken when loading failed. ReplayText and ReplayJson read a Replayer
 * after it has been fed. ExplainText and ExplainJson take Explain's output, whose decisions hold
 * views into the explained line, so that line must still be alive.
 */
#include "check/report.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/duration.h"
#include "base/quote.h"
#include "check/table.h"
#include "state/state.h"
#include "watcher/watcher.h"

namespace tavrind::check {
namespace {

using json = nlohmann::ordered_json;

// Example: n = 1 gives "1 line"; n = 0 or 2 give "0 lines" and "2 lines".
std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The rule's own limit as config::Threshold computes it. ReplayJson parses this text back into a
// number.
std::string Threshold(const config::Jail& jail, size_t rule) {
  return std::to_string(config::Threshold(jail, jail.Rules[rule]));
}

// Example: "3 from the configuration, 0 from the cache database", with the database note in
// parentheses when there is one.
std::string WhitelistLine(const WhitelistInfo& w) {
  std::string s = fmt::format("{} from the configuration, {} from the cache database",
                              w.from_config, w.from_db);
  if (!w.db_note.empty()) s += " (" + w.db_note + ")";
  return s;
}

// The address column of a line's explanation: the captured text and, where it is not the
// canonical text of its one reading, what it reads as.
std::string AddressColumn(const analyzer::Decision& d) {
  // A dash when no group captured anything.
  if (d.ip.empty()) return "-";
  std::string out = Printable(d.ip);
  // With no reading, or when the capture already is the canonical text, only the capture is shown.
  // Otherwise every reading follows, as "text (read as A or B)".
  if (d.reading.count == 0 || d.reading.canonical) return out;
  out += " (read as ";
  for (const analyzer::IPAddress& a : d.reading) {
    // Compares addresses, so the separator is skipped only before the first reading.
    if (&a != d.reading.begin()) out += " or ";
    out += analyzer::AddressText(a);
  }
  return out + ")";
}

std::string WarningsText(const std::vector<Warning>& warnings) {
  // Empty, heading included, when there is nothing to show.
  if (warnings.empty()) return {};
  Table t;
  for (const Warning& w : warnings) t.Add({Printable(w.where), Printable(w.text)});
  return "\nWarnings\n" + t.Render("  ");
}

std::string MessagesText(const std::string& title, const std::vector<std::string>& messages) {
  if (messages.empty()) return {};
  std::string out = "\n" + title + "\n";
  for (const std::string& m : messages) {
    std::string_view v = m;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    out += "  " + Printable(v) + "\n";
  }
  return out;
}

// One object per command: {"action": name, "command": text} when it was built, or {"action": name,
// "error": message} when it was not.
json Commands(const std::vector<executor::RenderedCommand>& commands) {
  json out = json::array();
  for (const executor::RenderedCommand& c : commands) {
    json item = {{"action", c.action->Name}};
    if (c.command.ok()) {
      item["command"] = *c.command;
    } else {
      item["error"] = c.command.error().message();
    }
    out.push_back(std::move(item));
  }
  return out;
}

void CommandRows(Table& t, std::string_view kind,
                 const std::vector<executor::RenderedCommand>& cs) {
  // Keeps a visible row when the jail has no action of this kind.
  if (cs.empty()) t.Add({std::string(kind) + ":", "(no command)"});
  for (const executor::RenderedCommand& c : cs) {
    const std::string label = fmt::format("{} ({}):", kind, Printable(c.action->Name));
    t.Add({label, c.command.ok() ? Printable(*c.command)
                                 : "cannot be built: " + Printable(c.command.error().message())});
  }
}

// "IPv4 /24, IPv6 /64" for a jail that counts by prefix; empty when it counts per address.
std::string PrefixText(const config::Jail& jail) {
  std::string s;
  // A prefix of 0 means the jail counts per address. Example: IPv4Prefix 24 and IPv6Prefix 0 give
  // "IPv4 /24"; 24 and 64 give "IPv4 /24, IPv6 /64".
  if (jail.IPv4Prefix > 0) s = fmt::format("IPv4 /{}", jail.IPv4Prefix);
  if (jail.IPv6Prefix > 0) s += fmt::format("{}IPv6 /{}", s.empty() ? "" : ", ", jail.IPv6Prefix);
  return s;
}

}  // namespace

// The metrics file and whether the daemon could write it where it is now.
std::string MetricsFileLine(const std::string& path) {
  // The part before the last '/', at least one character long. Example: "/var/lib/t.prom" gives
  // "/var/lib", and "/t.prom" gives "/" because rfind returns 0 and the max raises it to 1.
  const std::string dir = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  struct stat st;
  std::string state = "its directory can be written";
  // stat follows symbolic links, so a link to a directory counts as a directory.
  if (::stat(dir.c_str(), &st) != 0) {
    state =
        "its directory " + dir + " does not exist: the daemon would log that it cannot write it";
  } else if (!S_ISDIR(st.st_mode)) {
    state = dir + " is not a directory: the daemon would log that it cannot write it";
  } else if (::access(dir.c_str(), W_OK) != 0) {
    // access() checks the real user running the check, who may differ from the user the daemon
    // runs as.
    state = "its directory " + dir + " cannot be written by this user";
  }
  return Printable(path) + " (" + Printable(state) + ")";
}

namespace {

// The state file and what the daemon would find there.
std::string StateFileLine(const std::string& path) {
  struct stat st;
  std::string what;
  // lstat rather than stat, so a symbolic link is reported as one instead of being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    what = "does not exist yet: the daemon creates it";
  } else if (S_ISLNK(st.st_mode)) {
    what = "a symbolic link: the daemon would refuse it";
  } else if (base::Result<state::Contents> c = state::Store::Read(path); !c.ok()) {
    what = "cannot be read: " + c.error().message();
  } else {
    what = fmt::format("holds {} bans, {} offence records, {} strike records", c->bans.size(),
                       c->offences.size(), c->strikes.size());
  }
  return Printable(path) + " (" + Printable(what) + ")";
}

}  // namespace

std::string ConfigText(const std::string& path, const Loaded& loaded,
                       const std::vector<Warning>& warnings, const WhitelistInfo& whitelist,
                       const std::vector<const config::Jail*>& jails,
                       const std::string& journal_dir) {
  // Dereferenced without a check: callers must pass a Loaded whose config is set.
  const config::Config& cfg = *loaded.config;
  size_t enabled = 0;
  // A bool adds 0 or 1.
  for (const auto& j : cfg.Jails) enabled += j->Enabled;
  std::string out = fmt::format("Configuration {} loads: {} ({} enabled), {}\n", Printable(path),
                                Plural(cfg.Jails.size(), "jail", "jails"), enabled,
                                Plural(warnings.size(), "warning", "warnings"));
  Table summary;
  std::string files;
  for (const std::string& f : loaded.report.files) files += (files.empty() ? "" : ", ") + f;
  // Files the loader read, joined with ", ".
  summary.Add({"files", Printable(files)});
  summary.Add({"whitelist", WhitelistLine(whitelist)});
  summary.Add({"debug", cfg.General.Debug ? "on" : "off"});
  if (!cfg.General.MetricsFile.empty()) {
    summary.Add({"metrics file", MetricsFileLine(cfg.General.MetricsFile)});
  }
  if (!cfg.General.StateFile.empty()) {
    summary.Add({"state file", StateFileLine(cfg.General.StateFile)});
  }
  // Shown only when a fleet section is set.
  if (const auto& fleet = cfg.General.Fleet) {
    // Validation has read both secret files and refused them unless only their owner, the
    // user running this check, may read them. Their contents are never shown.
    summary.Add({"fleet", fmt::format("redis {}, host name {}, prefix {}", Printable(fleet->Redis),
                                      Printable(fleet->HostName), Printable(fleet->Prefix))});
    // Only the key's length is shown, never its bytes.
    summary.Add({"", fmt::format("key file {} (owner only, {} bytes)", Printable(fleet->KeyFile),
                                 fleet->Key.size())});
    summary.Add({"", fleet->PasswordFile.empty() ? std::string("no password")
                                                 : fmt::format("password file {} (owner only)",
                                                               Printable(fleet->PasswordFile))});
  }
  out += summary.Render("  ");
  out += WarningsText(warnings);
  out += MessagesText("Notices", loaded.notices);
  out += MessagesText("Loader messages", loaded.loader_messages);

  // The jails chosen for this run, which need not be all of cfg.Jails; disabled ones are shown
  // too.
  for (const config::Jail* jail : jails) {
    out += fmt::format("\nJail {} ({})\n", Printable(jail->Name),
                       jail->Enabled ? "enabled" : "disabled");
    Table t;
    t.Add({"max retries", std::to_string(jail->MaxRetries)});
    t.Add({"find time", base::FormatDuration(jail->FindTime)});
    t.Add({"ban time", base::FormatDuration(jail->BanTime)});
    if (const std::string prefix = PrefixText(*jail); !prefix.empty()) {
      t.Add({"counts per", "network: " + prefix});
    }
    if (jail->Fleet) t.Add({"fleet", "publishes its bans and applies the fleet's"});
    // Trusted networks, general's then the jail's; a long list is cut after a few.
    std::vector<std::string> trusted = cfg.General.TrustedNetworks;
    trusted.insert(trusted.end(), jail->TrustedNetworks.begin(), jail->TrustedNetworks.end());
    // Example: 7 networks give 5 rows and then "... 7 in all".
    constexpr size_t kShownTrusted = 5;
    for (size_t i = 0; i < trusted.size() && i < kShownTrusted; ++i) {
      t.Add({i == 0 ? "trusted networks" : "", Printable(trusted[i])});
    }
    if (trusted.size() > kShownTrusted) {
      t.Add({"", fmt::format("... {} in all", trusted.size())});
    }
    for (size_t i = 0; i < jail->IgnoreStrings.size(); ++i) {
      t.Add({i == 0 ? "ignore strings" : "", base::Quote(jail->IgnoreStrings[i])});
    }
    for (size_t i = 0; i < jail->Rules.size(); ++i) {
      t.Add({i == 0 ? "rules" : "", fmt::format("#{}  max {}  {}", i + 1, Threshold(*jail, i),
                                                Printable(jail->Rules[i].Regexp))});
    }
    for (size_t i = 0; i < jail->Actions.size(); ++i) {
      const config::Action& action = jail->Actions[i];
      std::string shown = Printable(action.Name);
      if (action.Timeout > base::Duration(0)) {
        shown += "  timeout " + base::FormatDuration(action.Timeout);
      }
      t.Add({i == 0 ? "actions" : "", shown});
    }
    bool first = true;
    // Expanded against the file system now, so the files listed are the ones that exist at this
    // moment.
    for (const watcher::PatternMatch& m : watcher::ExpandLogPaths(jail->LogPaths)) {
      std::string files_now;
      if (!m.error.ok()) {
        files_now = "(malformed: " + m.error.error().message() + ")";
      } else if (m.files.empty()) {
        files_now = "(no file now)";
      } else {
        for (const std::string& f : m.files) {
          // "-> a, b": the arrow opens the list and commas separate the rest.
          files_now += (files_now.empty() ? "-> " : ", ") + Printable(f);
        }
      }
      t.Add({first ? "log paths" : "", Printable(m.pattern) + "  " + files_now});
      first = false;
    }
    for (size_t i = 0; i < jail->JournalMatches.size(); ++i) {
      t.Add({i == 0 ? "journal matches" : "", Printable(jail->JournalMatches[i])});
    }
    // Follows probes the journal when no pattern matches a file, so this row can report that the
    // journal is unreadable here.
    t.Add({"follows", Printable(Follows(*jail, journal_dir).text)});
    out += t.Render("  ");
  }
  return out;
}

std::string LoadFailureText(const std::string& path, const Loaded& loaded,
                            const std::vector<Warning>& warnings) {
  // Only warnings and the loader's lines; the result is empty when both are empty.
  std::string out = WarningsText(warnings);
  out += MessagesText("Loader messages", loaded.loader_messages);
  return out;
}

std::string ReplayText(const std::string& log_path, const Replayer& replay, double seconds,
                       const WhitelistInfo& whitelist) {
  size_t bans = 0;
  // Total bans over all jails, for the headline.
  for (const JailReplay& r : replay.results()) bans += r.bans.size();
  std::string out = fmt::format(
      "Replay of {}: {} through {}: {} would be raised (no command was run; {:.2f} s)\n",
      Printable(log_path), Plural(replay.lines(), "line", "lines"),
      Plural(replay.results().size(), "jail", "jails"), Plural(bans, "ban", "bans"), seconds);
  out += "  whitelist: " + WhitelistLine(whitelist) + "\n\n";

  // The trusted column only where some jail has trusted networks, the columns of captures
  // that are no address or an ambiguous one only where some line was one.
  const auto any = [&](auto has) {
    // True when any jail's result passes the test; used to decide which optional columns appear.
    return std::any_of(replay.results().begin(), replay.results().end(), has);
  };
  const bool trusts = any([](const JailReplay& r) { return r.trusts; });
  const bool names = any([](const JailReplay& r) { return r.not_an_address > 0; });
  const bool ambiguous = any([](const JailReplay& r) { return r.ambiguous > 0; });
  Table counts({false, true, true, true, true, true, true, true, true, true, true, true, true});
  // The head and each row are built in the same order under the same conditions, so columns line
  // up; an optional column must be added to both.
  std::vector<std::string> head = {"jail", "ignored", "no match", "no address"};
  if (names) head.push_back("not an address");
  head.insert(head.end(), {"banned", "local", "whitelisted"});
  if (trusts) head.push_back("trusted");
  if (ambiguous) head.push_back("ambiguous");
  head.insert(head.end(), {"strikes", "bans"});
  counts.Add(head);
  for (const JailReplay& r : replay.results()) {
    std::vector<std::string> row = {Printable(r.jail->Name), std::to_string(r.ignored),
                                    std::to_string(r.no_match), std::to_string(r.no_address)};
    if (names) row.push_back(std::to_string(r.not_an_address));
    row.insert(row.end(),
               {std::to_string(r.banned), std::to_string(r.local), std::to_string(r.whitelisted)});
    if (trusts) row.push_back(std::to_string(r.trusted));
    if (ambiguous) row.push_back(std::to_string(r.ambiguous));
    row.insert(row.end(), {std::to_string(r.strikes), std::to_string(r.bans.size())});
    counts.Add(row);
  }
  out += counts.Render("  ");
  // Notes on two column names whose meaning differs from a plain reading.
  out += "  (banned: dropped as already banned by this replay; local: loopback or private)\n";
  if (names || ambiguous) {
    out +=
        "  (not an address: a capture no parser reads as an address, such as a name;\n"
        "   ambiguous: one that parsers read as different addresses; both are dropped)\n";
  }

  for (const JailReplay& r : replay.results()) {
    const config::Jail& jail = *r.jail;
    out += fmt::format("\nJail {}: find time {}, ban time {}\n", Printable(jail.Name),
                       base::FormatDuration(jail.FindTime), base::FormatDuration(jail.BanTime));
    if (const std::string prefix = PrefixText(jail); !prefix.empty()) {
      out += "  strikes count per network: " + prefix + "\n";
    }
    // Columns: what matched, its limit (rules only), the line count, and the text of the entry,
    // ignore string or regexp.
    Table t({false, false, true, false});
    // Entries in the order the replay first met them.
    for (const auto& [entry, lines] : r.per_trusted) {
      t.Add({"trusted", "", Plural(lines, "line", "lines"), Printable(entry)});
    }
    for (size_t i = 0; i < jail.IgnoreStrings.size(); ++i) {
      t.Add({fmt::format("ignore #{}", i + 1), "", Plural(r.per_ignore[i], "line", "lines"),
             base::Quote(jail.IgnoreStrings[i])});
    }
    for (size_t i = 0; i < jail.Rules.size(); ++i) {
      t.Add({fmt::format("rule #{}", i + 1), "max " + Threshold(jail, i),
             Plural(r.per_rule[i], "line", "lines"), Printable(jail.Rules[i].Regexp)});
    }
    out += t.Render("  ");
    if (r.bans.empty()) {
      out += "  no bans\n";
      // A jail without bans ends at its table.
      continue;
    }
    out += fmt::format("  {}:\n", Plural(r.bans.size(), "ban", "bans"));
    for (const BanRecord& b : r.bans) {
      out += fmt::format("    {}  at line {}, rule #{}, {}", Printable(b.event.IP), b.line_number,
                         b.rule, Plural(b.strikes, "strike", "strikes"));
      if (!b.address.empty()) out += ", the last from " + Printable(b.address);
      // A growing ban says how long this one lasts; otherwise it is the jail's ban_time.
      if (r.jail->RepeatBans) out += ", for " + base::FormatDuration(b.ban_time);
      out += "\n";
      Table c;
      CommandRows(c, "ban", b.ban);
      CommandRows(c, "unban", b.unban);
      out += c.Render("      ");
    }
  }
  return out;
}

// Counts that every jail has are always present. not_an_address and ambiguous appear only when
// nonzero, and the trusted fields only when the jail trusts networks.
json ReplayJson(const std::string& log_path, const Replayer& replay) {
  json jails = json::array();
  for (const JailReplay& r : replay.results()) {
    const config::Jail& jail = *r.jail;
    json ignores = json::array();
    for (size_t i = 0; i < jail.IgnoreStrings.size(); ++i) {
      ignores.push_back({{"text", jail.IgnoreStrings[i]}, {"lines", r.per_ignore[i]}});
    }
    json rules = json::array();
    for (size_t i = 0; i < jail.Rules.size(); ++i) {
      rules.push_back({{"regexp", jail.Rules[i].Regexp},
                       {"max_retries", std::stoll(Threshold(jail, i))},
                       {"matched", r.per_rule[i]}});
    }
    json bans = json::array();
    for (const BanRecord& b : r.bans) {
      json ban = {{"ip", b.event.IP},
                  {"line", b.line_number},
                  {"rule", b.rule},
                  {"strikes", b.strikes},
                  {"log_line", b.event.LogLine},
                  {"log_path", b.event.LogPath},
                  {"ban_commands", Commands(b.ban)},
                  {"unban_commands", Commands(b.unban)}};
      // Set only for a network ban, where ip is the network.
      if (!b.address.empty()) ban["last_address"] = b.address;
      if (jail.RepeatBans) ban["ban_time"] = base::FormatDuration(b.ban_time);
      bans.push_back(std::move(ban));
    }
    json item = {{"jail", jail.Name},
                 {"enabled", jail.Enabled},
                 {"find_time", base::FormatDuration(jail.FindTime)},
                 {"ban_time", base::FormatDuration(jail.BanTime)},
                 {"ignored", r.ignored},
                 {"no_match", r.no_match},
                 {"no_address", r.no_address},
                 {"already_banned", r.banned},
                 {"local", r.local},
                 {"whitelisted", r.whitelisted}};
    // Left out when zero, unlike the counts above.
    if (r.not_an_address > 0) item["not_an_address"] = r.not_an_address;
    if (r.ambiguous > 0) item["ambiguous"] = r.ambiguous;
    if (r.trusts) {
      json per = json::array();
      for (const auto& [entry, lines] : r.per_trusted) {
        per.push_back({{"network", entry}, {"lines", lines}});
      }
      item["trusted"] = r.trusted;
      item["trusted_networks"] = std::move(per);
    }
    if (jail.IPv4Prefix > 0) item["ipv4_prefix"] = jail.IPv4Prefix;
    if (jail.IPv6Prefix > 0) item["ipv6_prefix"] = jail.IPv6Prefix;
    item["strikes"] = r.strikes;
    item["ignore_strings"] = std::move(ignores);
    item["rules"] = std::move(rules);
    item["bans"] = std::move(bans);
    jails.push_back(std::move(item));
  }
  return {{"file", log_path}, {"lines", replay.lines()}, {"jails", std::move(jails)}};
}

std::string ExplainText(std::string_view line, const std::vector<Explanation>& explanations) {
  size_t counting = 0;
  for (const Explanation& e : explanations) {
    // Only kCounts is taken as a strike here: Explain runs Classify, so a counting line does not
    // become kStrike or kBan.
    counting += e.decision.verdict == analyzer::Verdict::kCounts;
  }
  std::string out = fmt::format("Line counts as a strike in {} of {}\n", counting,
                                Plural(explanations.size(), "jail", "jails"));
  out += "  " + Printable(line) + "\n\n";
  Table t;
  t.Add({"jail", "result", "address", "why"});
  for (const Explanation& e : explanations) {
    const config::Jail& jail = *e.jail;
    const analyzer::Decision& d = e.decision;
    std::string why;
    // Empty when no rule matched; only the verdicts reached after a match use it.
    const std::string rule = d.rule >= 0 ? fmt::format("rule #{}", d.rule + 1) : "";
    switch (d.verdict) {
      case analyzer::Verdict::kIgnored:
        // Shown 1-based, with the ignore string quoted.
        why = fmt::format("ignore string #{} {}", d.ignore + 1,
                          base::Quote(jail.IgnoreStrings[static_cast<size_t>(d.ignore)]));
        break;
      case analyzer::Verdict::kNoMatch:
        why = fmt::format("none of its {} matches", Plural(jail.Rules.size(), "rule", "rules"));
        break;
      case analyzer::Verdict::kNoAddress:
        why = rule + " matches, but its ip group captured nothing";
        break;
      case analyzer::Verdict::kNotAnAddress:
        why = rule + ", then dropped: not an IP address (a name is never banned)";
        break;
      case analyzer::Verdict::kAmbiguous:
        why = rule + ", then dropped: an ambiguous address, parsers read it differently";
        break;
      case analyzer::Verdict::kBanned:
        why = rule + ", then dropped: already banned";
        break;
      case analyzer::Verdict::kLocal:
        why = rule + ", then dropped by the local screen: loopback or private address";
        break;
      case analyzer::Verdict::kWhitelisted:
        why = rule + ", then dropped: whitelisted";
        break;
      case analyzer::Verdict::kTrusted:
        why = rule + ", then dropped: inside the trusted network " + Printable(e.trusted_by);
        break;
      case analyzer::Verdict::kForgets:
        why = rule + " forgets: a success line, the strikes of " + Printable(d.key()) +
              " are removed";
        break;
      // Reached by kCounts and by any verdict not listed above. It picks one of three texts: a
      // network's strike, an address held back from its network, or a plain strike.
      default:
        if (!d.network().empty()) {
          why = fmt::format("{}: a strike for the network {}; a ban of the network after {}", rule,
                            d.network(), Plural(d.threshold, "strike", "strikes"));
        } else if (d.network_held_back) {
          why = fmt::format(
              "{}: a strike for the address alone, as its network holds a whitelisted, "
              "trusted, local or private address; a ban after {}",
              rule, Plural(d.threshold, "strike", "strikes"));
        } else {
          why = fmt::format("{}: a strike; a ban after {}", rule,
                            Plural(d.threshold, "strike", "strikes"));
        }
        break;
    }
    std::string name = Printable(jail.Name);
    // A disabled jail is still explained, but its name is marked.
    if (!jail.Enabled) name += " (disabled)";
    t.Add({name, std::string(VerdictText(d.verdict)), AddressColumn(d), why});
  }
  out += t.Render("  ");
  return out;
}

json ExplainJson(std::string_view line, const std::vector<Explanation>& explanations) {
  json jails = json::array();
  for (const Explanation& e : explanations) {
    const config::Jail& jail = *e.jail;
    const analyzer::Decision& d = e.decision;
    json item = {{"jail", jail.Name},
                 {"enabled", jail.Enabled},
                 {"result", VerdictKey(d.verdict)},
                 {"ip", d.ip.empty() ? json(nullptr) : json(std::string(d.ip))}};
    // A capture in another spelling: the address it reads as, or every reading.
    if (d.reading.address() && !d.reading.canonical) {
      item["address"] = std::string(d.address());
    } else if (d.reading.ambiguous()) {
      json readings = json::array();
      for (const analyzer::IPAddress& a : d.reading) readings.push_back(analyzer::AddressText(a));
      item["readings"] = std::move(readings);
    }
    if (d.ignore >= 0) {
      item["ignore_string"] = jail.IgnoreStrings[static_cast<size_t>(d.ignore)];
    }
    if (d.rule >= 0) {
      item["rule"] = d.rule + 1;
      item["regexp"] = jail.Rules[static_cast<size_t>(d.rule)].Regexp;
    }
    if (d.verdict == analyzer::Verdict::kTrusted) item["trusted_network"] = e.trusted_by;
    // The threshold and network details only make sense for a line that counts, so other verdicts
    // leave them out.
    if (d.verdict == analyzer::Verdict::kCounts) {
      item["max_retries"] = d.threshold;
      if (!d.network().empty()) item["network"] = std::string(d.network());
      if (d.network_held_back) item["network_held_back"] = true;
    }
    jails.push_back(std::move(item));
  }
  // The line goes in as given; the JSON library escapes it.
  return {{"line", std::string(line)}, {"jails", std::move(jails)}};
}

}  // namespace tavrind::check
