// The configuration's keys: for every record, the one list of the keys it knows and the
// field each key fills. This is the place to edit when a key is added: a field in
// config.h and a row in schema.cc. The decoder (decoder.cc) reads each key by its field's
// type and reports every key that is not listed as unknown; nothing else names keys.
// Constant tables, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace tavrind::config {

// The field of record R that a key fills. Each alternative is a kind of value the decoder
// can read; a key of a new kind needs a reader there too.
template <typename R>
using Field = std::variant<std::string R::*,                          // text
                           bool R::*,                                 // boolean
                           int64_t R::*,                              // integer
                           double R::*,                               // number
                           base::Duration R::*,                       // duration
                           std::vector<std::string> R::*,             // list of texts
                           std::vector<Rule> R::*,                    // list of rules
                           std::vector<Action> R::*,                  // list of actions
                           GeneralSettings R::*,                      // the general section
                           std::optional<RepeatBanPolicy> R::*,       // repeat_bans section
                           std::optional<FleetSettings> R::*,         // fleet section
                           std::optional<NftSetTarget> R::*,          // nft_set section
                           std::map<std::string, Action> R::*,        // named actions
                           std::vector<std::unique_ptr<Jail>> R::*>;  // list of jails

template <typename R>
struct Key {
  std::string_view name;  // as written in the file; keys are compared as text
  Field<R> field;
};

// The keys each record knows.
template <typename R>
std::span<const Key<R>> KeysOf();
template <>
std::span<const Key<Config>> KeysOf<Config>();
template <>
std::span<const Key<GeneralSettings>> KeysOf<GeneralSettings>();
template <>
std::span<const Key<Jail>> KeysOf<Jail>();
template <>
std::span<const Key<Rule>> KeysOf<Rule>();
template <>
std::span<const Key<Action>> KeysOf<Action>();
template <>
std::span<const Key<RepeatBanPolicy>> KeysOf<RepeatBanPolicy>();
template <>
std::span<const Key<FleetSettings>> KeysOf<FleetSettings>();
template <>
std::span<const Key<NftSetTarget>> KeysOf<NftSetTarget>();

}  // namespace tavrind::config
