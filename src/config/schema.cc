/*
 * Each configuration record gets one constant table that pairs every key's name, as written in the
 * file, with a member pointer to the field it fills. The matching KeysOf specialization hands that
 * table out as a span. The tables sit in an anonymous namespace, so KeysOf is the only way to
 * reach them.
 */
#include "config/schema.h"

namespace tavrind::config {
namespace {

constexpr Key<Config> kConfigKeys[] = {
    {"general", &Config::General},
    {"definitions", &Config::Definitions},
    {"jails", &Config::Jails},
};

constexpr Key<GeneralSettings> kGeneralKeys[] = {
    {"debug", &GeneralSettings::Debug},
    {"whitelist", &GeneralSettings::Whitelist},
    {"check_interval", &GeneralSettings::CheckInterval},
    {"include_dir", &GeneralSettings::IncludeDir},
    {"trusted_networks", &GeneralSettings::TrustedNetworks},
    {"metrics_file", &GeneralSettings::MetricsFile},
    {"fleet", &GeneralSettings::Fleet},
    {"state_file", &GeneralSettings::StateFile},
    {"control_socket", &GeneralSettings::ControlSocket},
};

// Password and Key are filled in by validation and have no key.
constexpr Key<FleetSettings> kFleetKeys[] = {
    {"redis", &FleetSettings::Redis},        {"password_file", &FleetSettings::PasswordFile},
    {"key_file", &FleetSettings::KeyFile},   {"prefix", &FleetSettings::Prefix},
    {"host_name", &FleetSettings::HostName},
};

// find_time and ban_time fill text fields; validation parses them into FindTime and BanTime, with
// defaults when the text is empty.
constexpr Key<Jail> kJailKeys[] = {
    {"name", &Jail::Name},
    {"enabled", &Jail::Enabled},
    {"log_paths", &Jail::LogPaths},
    {"ignore_strings", &Jail::IgnoreStrings},
    {"rules", &Jail::Rules},
    {"max_retries", &Jail::MaxRetries},
    {"find_time", &Jail::FindTimeStr},
    {"ban_time", &Jail::BanTimeStr},
    {"use_action", &Jail::UseAction},
    {"actions", &Jail::Actions},
    {"trusted_networks", &Jail::TrustedNetworks},
    {"ipv4_prefix", &Jail::IPv4Prefix},
    {"ipv6_prefix", &Jail::IPv6Prefix},
    {"repeat_bans", &Jail::RepeatBans},
    {"journal_matches", &Jail::JournalMatches},
    {"fleet", &Jail::Fleet},
    {"fleet_strikes", &Jail::FleetStrikes},
};

// max_ban_time and forget_after also fill text fields; validation requires both whenever
// repeat_bans is present and parses them into durations.
constexpr Key<RepeatBanPolicy> kRepeatBanKeys[] = {
    {"factor", &RepeatBanPolicy::Factor},
    {"max_ban_time", &RepeatBanPolicy::MaxBanTimeStr},
    {"forget_after", &RepeatBanPolicy::ForgetAfterStr},
    {"across_jails", &RepeatBanPolicy::AcrossJails},
};

// validation compiles regexp only to test it, and refuses it without a group named ip.
constexpr Key<Rule> kRuleKeys[] = {
    {"regexp", &Rule::Regexp},
    {"max_retries", &Rule::MaxRetries},
    {"forgets", &Rule::Forgets},
};

// timeout is text that validation parses into a positive duration; an action with nft_set may have
// neither commands nor a timeout.
constexpr Key<Action> kActionKeys[] = {
    {"name", &Action::Name},
    {"ban_command", &Action::BanCommand},
    {"unban_command", &Action::UnbanCommand},
    {"timeout", &Action::TimeoutStr},
    {"nft_set", &Action::NftSet},
};

// family may be left out: validation sets it to inet.
constexpr Key<NftSetTarget> kNftSetKeys[] = {
    {"family", &NftSetTarget::Family}, {"table", &NftSetTarget::Table},
    {"ipv4", &NftSetTarget::IPv4},     {"ipv6", &NftSetTarget::IPv6},
    {"create", &NftSetTarget::Create},
};

}  // namespace

// The array converts to a span with its own length, so a new row needs no change here.
template <>
std::span<const Key<Config>> KeysOf<Config>() {
  return kConfigKeys;
}
template <>
std::span<const Key<GeneralSettings>> KeysOf<GeneralSettings>() {
  return kGeneralKeys;
}
template <>
std::span<const Key<Jail>> KeysOf<Jail>() {
  return kJailKeys;
}
template <>
std::span<const Key<Rule>> KeysOf<Rule>() {
  return kRuleKeys;
}
template <>
std::span<const Key<Action>> KeysOf<Action>() {
  return kActionKeys;
}
template <>
std::span<const Key<RepeatBanPolicy>> KeysOf<RepeatBanPolicy>() {
  return kRepeatBanKeys;
}
template <>
std::span<const Key<FleetSettings>> KeysOf<FleetSettings>() {
  return kFleetKeys;
}
// The generic KeysOf is declared but never defined, so a record without a specialization fails at
// link time.
template <>
std::span<const Key<NftSetTarget>> KeysOf<NftSetTarget>() {
  return kNftSetKeys;
}

}  // namespace tavrind::config
