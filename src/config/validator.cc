// Validation of the merged configuration: the first problem found is the error, and the
// defaults the rest of the daemon relies on are filled in on the way.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <unordered_set>

#include "analyzer/address.h"
#include "base/duration.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/fleet.h"
#include "config/rule.h"
#include "logger/logger.h"

namespace tavrind::config {
namespace {

constexpr int64_t kDefaultMaxRetries = 3;
constexpr base::Duration kDefaultFindTime = std::chrono::minutes(10);
constexpr base::Duration kDefaultBanTime = std::chrono::hours(1);

// Parses a jail's duration text into `out`, or leaves `out` alone and returns the error.
base::Status FillDuration(const Jail& jail, const std::string& text, base::Duration fallback,
                          std::string_view key, base::Duration& out) {
  if (text.empty()) {
    out = fallback;
    return base::Status::Ok();
  }
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) {
    return base::Error(
        fmt::format("jail '{}' has invalid {} '{}': {}", jail.Name, key, text, d.error()));
  }
  out = *d;
  return base::Status::Ok();
}

// Every entry must be an address or a network without host bits below its prefix. `owner`
// is "general" or "jail '<name>'".
base::Status CheckTrustedNetworks(std::string_view owner, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    base::Result<analyzer::Network> n = analyzer::ParseNetworkEntry(entry);
    if (!n.ok()) {
      return base::Error(
          fmt::format("{} has invalid trusted_networks entry '{}': {}", owner, entry, n.error()));
    }
  }
  return base::Status::Ok();
}

base::Status CheckPrefix(const Jail& jail, std::string_view key, int64_t bits, int64_t width) {
  // 0 is the integer keys' "absent", as for max_retries: strikes count per address.
  if (bits < 0 || bits > width) {
    return base::Error(
        fmt::format("jail '{}' has invalid {} {}: must be 1 to {}", jail.Name, key, bits, width));
  }
  return base::Status::Ok();
}

// The checks of the network keys. They run after all the other checks of every jail have
// passed, so a configuration that fails one of those reports it first.
base::Status ValidateNetworkKeys(const Config& c) {
  if (base::Status err = CheckTrustedNetworks("general", c.General.TrustedNetworks); !err.ok()) {
    return err;
  }
  for (const auto& jail : c.Jails) {
    const std::string owner = fmt::format("jail '{}'", jail->Name);
    if (base::Status err = CheckTrustedNetworks(owner, jail->TrustedNetworks); !err.ok())
      return err;
    if (base::Status err = CheckPrefix(*jail, "ipv4_prefix", jail->IPv4Prefix, 32); !err.ok())
      return err;
    if (base::Status err = CheckPrefix(*jail, "ipv6_prefix", jail->IPv6Prefix, 128); !err.ok())
      return err;
  }
  return base::Status::Ok();
}

// repeat_bans, when present: a factor above 1, both durations valid, forget_after positive
// and the cap no shorter than the jail's ban_time. Runs after the jail's other checks.
base::Status CheckRepeatBans(Jail& jail) {
  if (!jail.RepeatBans) return base::Status::Ok();
  RepeatBanPolicy& repeat = *jail.RepeatBans;
  if (!(repeat.Factor > 1) || !std::isfinite(repeat.Factor)) {
    return base::Error(
        fmt::format("jail '{}' has invalid repeat_bans.factor {}: must be greater than 1",
                    jail.Name, repeat.Factor));
  }
  const struct {
    std::string_view key;
    const std::string& text;
    base::Duration& out;
  } durations[] = {{"repeat_bans.max_ban_time", repeat.MaxBanTimeStr, repeat.MaxBanTime},
                   {"repeat_bans.forget_after", repeat.ForgetAfterStr, repeat.ForgetAfter}};
  for (const auto& d : durations) {
    if (d.text.empty()) return base::Error(fmt::format("jail '{}' has no {}", jail.Name, d.key));
    if (base::Status err = FillDuration(jail, d.text, base::Duration(0), d.key, d.out); !err.ok()) {
      return err;
    }
  }
  if (repeat.ForgetAfter <= base::Duration(0)) {
    return base::Error(
        fmt::format("jail '{}' has invalid repeat_bans.forget_after '{}': must be greater than 0",
                    jail.Name, repeat.ForgetAfterStr));
  }
  if (repeat.MaxBanTime < jail.BanTime) {
    return base::Error(
        fmt::format("jail '{}' has repeat_bans.max_ban_time '{}' below its ban_time {}", jail.Name,
                    repeat.MaxBanTimeStr, base::FormatDuration(jail.BanTime)));
  }
  return base::Status::Ok();
}

// An action's optional time limit: a positive duration text, or nothing for no limit.
base::Status FillTimeout(const Jail& jail, size_t number, Action& action) {
  if (action.TimeoutStr.empty()) return base::Status::Ok();
  base::Result<base::Duration> d = base::ParseDuration(action.TimeoutStr);
  if (d.ok() && *d <= base::Duration(0)) d = base::Error("must be positive");
  if (!d.ok()) {
    return base::Error(fmt::format("jail '{}' action #{} has invalid timeout '{}': {}", jail.Name,
                                   number, action.TimeoutStr, d.error()));
  }
  action.Timeout = *d;
  return base::Status::Ok();
}

// An nftables name as the nft tool reads it unquoted: a letter or '_' first, then letters,
// digits, '_', '-' or '.'; the kernel takes at most 255 bytes. Shown in tavrind-check as
// part of an `nft` command, so nothing that needs quoting passes.
bool IsNftIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// An action's nft_set, when present: the one kind of the action (no commands, no timeout),
// a known family (inet when absent), a table and at least one set, each a valid name.
// Runs after the jail's other checks.
base::Status CheckNftSet(const Jail& jail, size_t number, Action& action) {
  if (!action.NftSet) return base::Status::Ok();
  NftSetTarget& target = *action.NftSet;
  const auto fail = [&](std::string_view what) {
    return base::Error(fmt::format("jail '{}' action #{} {}", jail.Name, number, what));
  };
  if (!action.BanCommand.empty() || !action.UnbanCommand.empty()) {
    return fail("has both nft_set and ban_command/unban_command: an action is one or the other");
  }
  if (!action.TimeoutStr.empty()) {
    return fail("has nft_set and timeout: an nft_set action runs no command to time");
  }
  if (target.Family.empty()) target.Family = "inet";
  if (target.Family != "ip" && target.Family != "ip6" && target.Family != "inet") {
    return fail(fmt::format("has invalid nft_set.family '{}': must be ip, ip6 or inet",
                            base::EscapeControlBytes(target.Family)));
  }
  if (target.Table.empty()) return fail("has no nft_set.table");
  if (target.IPv4.empty() && target.IPv6.empty()) {
    return fail("has no set in nft_set: name nft_set.ipv4, nft_set.ipv6 or both");
  }
  const struct {
    std::string_view key;
    const std::string& name;
  } names[] = {{"table", target.Table}, {"ipv4", target.IPv4}, {"ipv6", target.IPv6}};
  for (const auto& n : names) {
    if (n.name.empty() || IsNftIdentifier(n.name)) continue;
    return fail(fmt::format(
        "has invalid nft_set.{} '{}': a letter or _ first, then letters, digits, _ - or ., "
        "at most 255 bytes",
        n.key, base::EscapeControlBytes(n.name)));
  }
  return base::Status::Ok();
}

// general.metrics_file or general.state_file, when set: an absolute path that names a
// file. Whether its directory exists and can be written is the daemon's concern at run
// time, not a reason to refuse the configuration.
base::Status CheckFilePath(std::string_view key, const std::string& path) {
  if (path.empty()) return base::Status::Ok();
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (path.front() != '/' || name.empty() || name == "." || name == "..") {
    return base::Error(
        fmt::format("general.{} '{}' must be the absolute path of a file", key, path));
  }
  return base::Status::Ok();
}

// general.control_socket, when set: an absolute path that names a socket file, short
// enough for a Unix socket address (sun_path holds 107 bytes and the ending NUL).
base::Status CheckControlSocket(const std::string& path) {
  if (path.empty()) return base::Status::Ok();
  if (base::Status err = CheckFilePath("control_socket", path); !err.ok()) return err;
  if (path.size() > 107) {
    return base::Error(fmt::format(
        "general.control_socket '{}' is {} bytes long: a Unix socket path holds at most 107",
        base::EscapeControlBytes(path), path.size()));
  }
  return base::Status::Ok();
}

// The fleet's prefix and host name travel in Redis key names and log lines: a plain,
// short word keeps both readable and free of Redis glob characters.
bool PlainWord(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
          c == ':')) {
      return false;
    }
  }
  return true;
}

// general.fleet, when present: a valid redis address, a private key file of at least 32
// bytes, a readable private password file when named, a plain prefix and host name.
// Fills in the defaults, the key and the password.
base::Status CheckFleetSettings(FleetSettings& fleet) {
  if (fleet.Redis.empty()) return base::Error("general has no fleet.redis");
  if (base::Result<RedisEndpoint> e = ParseRedisEndpoint(fleet.Redis); !e.ok()) {
    return base::Error(
        fmt::format("general has invalid fleet.redis '{}': {}", fleet.Redis, e.error()));
  }
  if (fleet.KeyFile.empty()) return base::Error("general has no fleet.key_file");
  base::Result<std::string> key = ReadSecretFile(fleet.KeyFile);
  if (!key.ok()) {
    return base::Error(
        fmt::format("general has invalid fleet.key_file '{}': {}", fleet.KeyFile, key.error()));
  }
  if (key->size() < kMinFleetKeySize) {
    return base::Error(fmt::format("general has invalid fleet.key_file '{}': {} bytes, at least {}",
                                   fleet.KeyFile, key->size(), kMinFleetKeySize));
  }
  fleet.Key = std::move(*key);
  if (!fleet.PasswordFile.empty()) {
    base::Result<std::string> password = ReadSecretFile(fleet.PasswordFile);
    if (!password.ok()) {
      return base::Error(fmt::format("general has invalid fleet.password_file '{}': {}",
                                     fleet.PasswordFile, password.error()));
    }
    // One final line break, as an editor leaves it, is not part of the password.
    std::string& p = *password;
    if (!p.empty() && p.back() == '\n') p.pop_back();
    if (!p.empty() && p.back() == '\r') p.pop_back();
    if (p.empty()) {
      return base::Error(
          fmt::format("general has invalid fleet.password_file '{}': empty", fleet.PasswordFile));
    }
    fleet.Password = std::move(p);
  }
  if (fleet.Prefix.empty()) fleet.Prefix = "tavrind";
  if (!PlainWord(fleet.Prefix)) {
    return base::Error(fmt::format(
        "general has invalid fleet.prefix '{}': 1 to 64 letters, digits or . - _ :", fleet.Prefix));
  }
  if (fleet.HostName.empty()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
      return base::Error("general has no fleet.host_name and the machine's host name is unknown");
    }
    fleet.HostName = name;
  }
  if (!PlainWord(fleet.HostName)) {
    return base::Error(
        fmt::format("general has invalid fleet.host_name '{}': 1 to 64 letters, digits or . - _ :",
                    fleet.HostName));
  }
  return base::Status::Ok();
}

// The fleet's checks, after every other check of the configuration.
base::Status ValidateFleet(Config& c) {
  if (c.General.Fleet) {
    if (base::Status err = CheckFleetSettings(*c.General.Fleet); !err.ok()) return err;
  }
  for (const auto& jail : c.Jails) {
    if (jail->Fleet && !c.General.Fleet) {
      return base::Error(
          fmt::format("jail '{}' has fleet: true but general has no fleet section", jail->Name));
    }
  }
  return base::Status::Ok();
}

// fleet_strikes and forgets, after every other check, the fleet's included.
base::Status ValidateStrikeSharing(const Config& c) {
  for (const auto& jail : c.Jails) {
    if (jail->FleetStrikes && !c.General.Fleet) {
      return base::Error(fmt::format(
          "jail '{}' has fleet_strikes: true but general has no fleet section", jail->Name));
    }
    if (jail->FleetStrikes && !jail->Fleet) {
      return base::Error(fmt::format(
          "jail '{}' has fleet_strikes: true but not fleet: true (the fleet's count bans through "
          "the fleet)",
          jail->Name));
    }
    // A jail whose every rule forgets would never count a strike, so never ban.
    if (!jail->Rules.empty() && std::all_of(jail->Rules.begin(), jail->Rules.end(),
                                            [](const Rule& rule) { return rule.Forgets; })) {
      return base::Error(
          fmt::format("jail '{}' has only rules with forgets: true: it would never count a strike",
                      jail->Name));
    }
  }
  return base::Status::Ok();
}

}  // namespace

bool IsJournalMatch(std::string_view match) {
  if (match == "+") return true;
  const size_t eq = match.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq > 64) return false;
  const std::string_view field = match.substr(0, eq);
  if ((field[0] >= '0' && field[0] <= '9') || field.starts_with("__")) return false;
  return std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

base::Status Config::Validate(std::vector<std::string>* notices) {
  if (Jails.empty()) return base::Error("no enabled jails found");

  std::unordered_set<std::string> seen;
  for (size_t index = 0; index < Jails.size(); ++index) {
    if (!Jails[index]) {
      // The loader never produces an empty entry; refuse one rather than crash on it.
      return base::Error(fmt::format("jail #{} is missing", index + 1));
    }
    Jail& jail = *Jails[index];

    if (!seen.insert(jail.Name).second) {
      return base::Error(fmt::format("duplicate jail name: {}", jail.Name));
    }

    if (jail.MaxRetries == 0) {
      jail.MaxRetries = kDefaultMaxRetries;
      // A start-up notice for the operator at the terminal: standard output, no header.
      std::string notice = fmt::format("  [Config] Jail '{}' MaxRetries was 0. Defaulting to {}.\n",
                                       jail.Name, kDefaultMaxRetries);
      if (notices) {
        notices->push_back(std::move(notice));
      } else {
        logger::WriteRaw(1, notice);
      }
    }

    if (base::Status err =
            FillDuration(jail, jail.FindTimeStr, kDefaultFindTime, "find_time", jail.FindTime);
        !err.ok()) {
      return err;
    }
    if (base::Status err =
            FillDuration(jail, jail.BanTimeStr, kDefaultBanTime, "ban_time", jail.BanTime);
        !err.ok()) {
      return err;
    }

    if (jail.LogPaths.empty() && jail.JournalMatches.empty()) {
      return base::Error(fmt::format("jail '{}' has no log_paths defined", jail.Name));
    }
    if (jail.Rules.empty()) {
      return base::Error(fmt::format("jail '{}' has no rules defined", jail.Name));
    }

    for (size_t r = 0; r < jail.Rules.size(); ++r) {
      Rule& rule = jail.Rules[r];
      const size_t number = r + 1;
      rule.MaxRetries = Threshold(jail, rule);
      if (rule.Regexp.empty()) {
        return base::Error(fmt::format("jail '{}' rule #{} is empty", jail.Name, number));
      }
      // Compiled only to test it; the analyzer compiles its own.
      const CompiledRegexp re(rule.Regexp);
      if (!re.ok()) {
        return base::Error(
            fmt::format("jail '{}' rule #{} invalid regex: {}", jail.Name, number, re.error()));
      }
      if (re.ip_group() == 0) {
        return base::Error(
            fmt::format("jail '{}' rule #{} missing (?P<ip>...) group", jail.Name, number));
      }
    }

    if (jail.Actions.empty()) {
      return base::Error(fmt::format("jail '{}' has no actions", jail.Name));
    }

    if (base::Status err = CheckRepeatBans(jail); !err.ok()) return err;
    for (size_t m = 0; m < jail.JournalMatches.size(); ++m) {
      if (!IsJournalMatch(jail.JournalMatches[m])) {
        return base::Error(fmt::format(
            "jail '{}' journal_matches entry #{} {} is neither + nor FIELD=VALUE with a journal "
            "field name (upper-case letters, digits and _, not starting with a digit or __)",
            jail.Name, m + 1, base::Quote(jail.JournalMatches[m])));
      }
    }
    for (size_t a = 0; a < jail.Actions.size(); ++a) {
      if (base::Status err = FillTimeout(jail, a + 1, jail.Actions[a]); !err.ok()) return err;
    }
    for (size_t a = 0; a < jail.Actions.size(); ++a) {
      if (base::Status err = CheckNftSet(jail, a + 1, jail.Actions[a]); !err.ok()) return err;
    }
  }
  if (base::Status err = ValidateNetworkKeys(*this); !err.ok()) return err;
  if (base::Status err = CheckFilePath("metrics_file", General.MetricsFile); !err.ok()) {
    return err;
  }
  if (base::Status err = ValidateFleet(*this); !err.ok()) return err;
  if (base::Status err = ValidateStrikeSharing(*this); !err.ok()) return err;
  if (base::Status err = CheckFilePath("state_file", General.StateFile); !err.ok()) return err;
  // Runs after every other check.
  return CheckControlSocket(General.ControlSocket);
}

}  // namespace tavrind::config
