// tavrind-check's side of the control socket (general.control_socket): -ban, -unban, and
// -status asked of the running daemon. Main thread only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "control/request.h"

namespace tavrind::check {

// The control socket the configuration at `config_path` names; empty when it names none
// or cannot be loaded.
std::string ConfiguredControlSocket(const std::string& config_path);

// Sends `request` to the daemon on the socket at `path` and returns its answer. Fails when
// nothing answers there (no daemon, not root) or the answer is not JSON.
base::Result<nlohmann::ordered_json> AskDaemon(const std::string& path,
                                               const control::Request& request);

// The daemon's status answer as a person reads it, at `now` (seconds since the epoch).
std::string LiveStatusText(const std::string& socket, const nlohmann::ordered_json& answer,
                           int64_t now);

}  // namespace tavrind::check
