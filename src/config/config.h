// The configuration records and the BanEvent. Written only during start-up (loading,
// validation, the whitelist append), read without locks by every thread afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavrind::config {

using base::Duration;

// nft_set: an action carried out in the daemon itself, over netlink, by adding each
// banned address or network to an nftables set (with the ban's duration as the element's
// timeout) and deleting it at the unban. No process runs for it.
struct NftSetTarget {
  std::string Family;   // family: ip, ip6 or inet; validation fills in inet when empty
  std::string Table;    // table
  std::string IPv4;     // ipv4: the set for IPv4 addresses and networks (empty: none)
  std::string IPv6;     // ipv6: the set for IPv6 addresses and networks (empty: none)
  bool Create = false;  // create: (re-)create a missing table and sets as tavrind.nft does
  bool operator==(const NftSetTarget&) const = default;
};

struct Action {
  std::string Name;          // name
  std::string BanCommand;    // ban_command
  std::string UnbanCommand;  // unban_command
  std::string TimeoutStr{};  // timeout (empty: no time limit)
  Duration Timeout{0};       // filled in by validation; 0 means no time limit

  // nft_set (absent: a shell action)
  std::optional<NftSetTarget> NftSet{};
};

struct Rule {
  std::string Regexp;      // regexp
  int64_t MaxRetries = 0;  // max_retries; 0 means the jail's value
  // forgets: a line of this rule (a success) removes the address's strikes; never a strike
  bool Forgets = false;
};

// repeat_bans: each further ban of an address lasts longer (see jail/offence_history.h).
struct RepeatBanPolicy {
  double Factor = 0;           // factor: greater than 1
  std::string MaxBanTimeStr;   // max_ban_time
  std::string ForgetAfterStr;  // forget_after
  bool AcrossJails = false;    // across_jails
  Duration MaxBanTime{0};      // filled in by validation
  Duration ForgetAfter{0};     // filled in by validation
};

// fleet: servers that share their bans through a Redis server they all reach (see
// fleet/fleet.h). Password and Key are secrets: never logged, never shown.
struct FleetSettings {
  std::string Redis;         // redis: "host:port" or "unix:/path"
  std::string PasswordFile;  // password_file: its content is the password for AUTH
  std::string KeyFile;       // key_file: the shared secret that signs every message
  std::string Prefix;        // prefix: of the channel and the stored bans; default "tavrind"
  std::string HostName;      // host_name: this server's name; default the machine's host name
  std::string Password;      // filled in by validation: password_file's content
  std::string Key;           // filled in by validation: key_file's content
};

struct Jail {
  std::string Name;                        // name
  bool Enabled = false;                    // enabled
  std::vector<std::string> LogPaths;       // log_paths
  std::vector<std::string> IgnoreStrings;  // ignore_strings
  std::vector<Rule> Rules;                 // rules
  int64_t MaxRetries = 0;                  // max_retries
  std::string FindTimeStr;                 // find_time
  std::string BanTimeStr;                  // ban_time
  Duration FindTime{0};                    // filled in by validation
  Duration BanTime{0};                     // filled in by validation
  std::string UseAction;                   // use_action (read, never used)
  std::vector<Action> Actions;             // actions
  // trusted_networks: addresses inside them are never counted (beside general's list)
  std::vector<std::string> TrustedNetworks;
  int64_t IPv4Prefix = 0;  // ipv4_prefix: count and ban IPv4 by /n; 0 means per address
  int64_t IPv6Prefix = 0;  // ipv6_prefix: count and ban IPv6 by /n; 0 means per address
  std::optional<RepeatBanPolicy> RepeatBans;  // repeat_bans (absent: every ban lasts ban_time)
  // journal_matches: FIELD=VALUE or "+" as journalctl takes them. The jail reads the
  // systemd journal when none of its log_paths patterns matches a file at start-up.
  std::vector<std::string> JournalMatches;
  bool Fleet = false;  // fleet: publish this jail's bans and apply the fleet's bans for it
  // fleet_strikes: count this jail's strikes in the fleet too (needs fleet: true)
  bool FleetStrikes = false;
};

// The strikes that lead to a ban when a rule matches: the rule's own max_retries, or the
// jail's where the rule has none (0). The one statement of this rule for the analyzer,
// the validator and the tools.
inline int64_t Threshold(int64_t rule_max_retries, int64_t jail_max_retries) {
  return rule_max_retries != 0 ? rule_max_retries : jail_max_retries;
}
inline int64_t Threshold(const Jail& jail, const Rule& rule) {
  return Threshold(rule.MaxRetries, jail.MaxRetries);
}

struct GeneralSettings {
  bool Debug = false;                  // debug
  std::vector<std::string> Whitelist;  // whitelist
  Duration CheckInterval{0};           // check_interval (validated, never used)
  std::string IncludeDir;              // include_dir
  // trusted_networks: networks (CIDR) or addresses never counted, in every jail
  std::vector<std::string> TrustedNetworks;
  // metrics_file: where the daemon keeps a Prometheus text-format file of its counters;
  // empty: none is written
  std::string MetricsFile;
  std::optional<FleetSettings> Fleet;  // fleet (absent: bans stay on this server)
  // state_file: the database where the daemon keeps its bans, offence history and strike
  // records across restarts; empty: everything lives in memory only
  std::string StateFile;
  // control_socket: the Unix stream socket through which root bans, unbans and asks for the
  // bans in force; empty: no socket is opened
  std::string ControlSocket;
};

struct Config {
  GeneralSettings General;                    // general
  std::map<std::string, Action> Definitions;  // definitions (validated, never used)
  // jails: each jail record has a stable address for the life of the process, because
  // its analyzer and ban manager keep a reference to it.
  std::vector<std::unique_ptr<Jail>> Jails;

  // Checks the merged configuration and fills in defaults; see validator.cc. Start-up
  // notices (a defaulted max_retries) go to standard output, or into `notices` instead
  // when it is not null.
  base::Status Validate(std::vector<std::string>* notices = nullptr);
};

// Whether a journal_matches entry is "+" (a new group of matches) or FIELD=VALUE as
// journalctl takes it: FIELD is upper-case letters, digits and '_', at most 64 bytes, not
// starting with a digit or "__" (sd-journal refuses the others).
bool IsJournalMatch(std::string_view match);

// What travels from the analyzer to the ban manager and into command templates.
struct BanEvent {
  std::string IP;        // the address exactly as the rule's ip group captured it
  std::string JailName;  // the jail's name
  std::string LogLine;   // the line that completed the threshold
  std::string LogPath;   // the file it came from
  bool operator==(const BanEvent&) const = default;
};

}  // namespace tavrind::config
