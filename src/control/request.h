// The control socket's protocol: one JSON request per connection, one JSON answer, then the
// daemon closes it. A request is one object ended by a line feed or by the end of what the
// client sends:
//   {"command": "status"}                         every jail; "jail": "NAME" for one
//   {"command": "ban", "jail": "NAME", "address": "ADDR", "duration": "1h"}
//   {"command": "unban", "address": "ADDR", "jail": "NAME", "forget": true}
// (duration, the unban's jail and forget are optional). Every answer has "ok"; an answer
// with "ok": false has "error", a sentence for a person.
//
// ParseRequest reads a request from untrusted bytes: it never throws and never crashes;
// anything else than the fields above, of their types, is an error. Pure: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavrind::control {

// The longest request the daemon reads; a longer one gets an error answer.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;

enum class Command { kStatus, kBan, kUnban };

struct Request {
  Command command = Command::kStatus;
  std::string jail;     // status, unban: only this jail (empty: every jail); ban: required
  std::string address;  // ban, unban: as the client wrote it
  std::optional<base::Duration> duration;  // ban: how long (unset: the jail's ban time)
  bool forget = false;                     // unban: also forget its offence history
};

// Reads one request: the text up to its first line feed (or all of it). Errors name the
// field that is wrong.
base::Result<Request> ParseRequest(std::string_view text);

// The text a client sends for `request` (with its line feed).
std::string RequestText(const Request& request);

}  // namespace tavrind::control
