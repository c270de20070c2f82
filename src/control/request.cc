/*
 * Turns a client's request text into a Request and a Request back into text. ParseRequest caps the
 * size, cuts the text at its first line feed, parses it as JSON without exceptions, rejects any
 * unknown field, decodes the command, reads the optional fields with their types, then checks
 * which fields that command needs or refuses. RequestText builds the JSON object again, writing
 * only the fields that are set, and ends it with a line feed.
 */
#include "control/request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/quote.h"

namespace tavrind::control {
namespace {

using Json = nlohmann::json;

// A string field, when present; an error when it is there with another type.
base::Status ReadString(const Json& object, const char* name, std::string* out) {
  // A missing field leaves *out untouched, so the caller keeps its default, the empty string.
  const auto it = object.find(name);
  if (it == object.end()) return base::Status::Ok();
  if (!it->is_string()) return base::Error(fmt::format("\"{}\" must be a string", name));
  *out = it->get<std::string>();
  return base::Status::Ok();
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view text) {
  // The size check is on the whole text, before the cut at the line feed, so bytes after the first
  // line also count toward kMaxRequestBytes.
  if (text.size() > kMaxRequestBytes) {
    return base::Error(fmt::format("request over {} bytes", kMaxRequestBytes));
  }
  // Only the first line is parsed: "{\"command\":\"status\"}\nxyz" reads as a status request, and
  // the trailing "xyz" is ignored.
  if (const size_t end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
  // Parsed without exceptions: a malformed text gives a discarded value.
  const Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error("the request is not valid JSON");
  if (!j.is_object()) return base::Error("the request must be a JSON object");
  // Every key is checked before any value is read, so an unknown field is reported even when a
  // known field is also wrong.
  for (const auto& [key, value] : j.items()) {
    if (key != "command" && key != "jail" && key != "address" && key != "duration" &&
        key != "forget") {
      return base::Error(fmt::format("unknown field {}", base::Quote(key)));
    }
  }
  Request r;
  std::string command;
  // A missing "command" leaves the string empty and is reported below as missing; a non-string one
  // fails here.
  if (base::Status err = ReadString(j, "command", &command); !err.ok()) return err.error();
  if (command == "status") {
    r.command = Command::kStatus;
  } else if (command == "ban") {
    r.command = Command::kBan;
  } else if (command == "unban") {
    r.command = Command::kUnban;
  } else if (command.empty()) {
    return base::Error("\"command\" is missing: status, ban or unban");
  } else {
    return base::Error(
        fmt::format("unknown command {}: status, ban or unban", base::Quote(command)));
  }
  if (base::Status err = ReadString(j, "jail", &r.jail); !err.ok()) return err.error();
  if (base::Status err = ReadString(j, "address", &r.address); !err.ok()) return err.error();
  std::string duration;
  if (base::Status err = ReadString(j, "duration", &duration); !err.ok()) return err.error();
  if (const auto it = j.find("forget"); it != j.end()) {
    if (!it->is_boolean()) return base::Error("\"forget\" must be true or false");
    r.forget = it->get<bool>();
  }
  // Names the command as the client wrote it, for example "\"forget\" is not a field of ban".
  const auto refuse = [&](const char* field) {
    return base::Error(fmt::format("\"{}\" is not a field of {}", field, command));
  };
  switch (r.command) {
    case Command::kStatus:
      // Presence is checked, not emptiness, so even "address": "" is refused; "jail" is the one
      // field a status accepts.
      if (j.contains("address")) return refuse("address");
      if (j.contains("duration")) return refuse("duration");
      if (j.contains("forget")) return refuse("forget");
      break;
    case Command::kBan:
      // An empty string counts as missing, so "jail": "" gives this error too.
      if (r.jail.empty()) return base::Error("ban needs \"jail\"");
      if (r.address.empty()) return base::Error("ban needs \"address\"");
      if (j.contains("forget")) return refuse("forget");
      // Presence decides: any given duration must parse and be above zero, so "0s" or "" is
      // refused rather than falling back to the jail's ban time.
      if (j.contains("duration")) {
        base::Result<base::Duration> d = base::ParseDuration(duration);
        if (!d.ok() || d->count() <= 0) {
          return base::Error(fmt::format("\"duration\" {} is not a duration above zero (1h, 30m)",
                                         base::Quote(duration)));
        }
        r.duration = *d;
      }
      break;
    case Command::kUnban:
      // For an unban "jail" may stay empty, which means every jail.
      if (r.address.empty()) return base::Error("unban needs \"address\"");
      if (j.contains("duration")) return refuse("duration");
      break;
  }
  return r;
}

std::string RequestText(const Request& request) {
  Json j;
  switch (request.command) {
    case Command::kStatus:
      j["command"] = "status";
      break;
    case Command::kBan:
      j["command"] = "ban";
      break;
    case Command::kUnban:
      j["command"] = "unban";
      break;
  }
  // Empty and unset fields are left out, so a status over every jail is just {"command":"status"}.
  if (!request.jail.empty()) j["jail"] = request.jail;
  if (!request.address.empty()) j["address"] = request.address;
  if (request.duration) j["duration"] = base::FormatDuration(*request.duration);
  if (request.forget) j["forget"] = true;
  // Compact output keeps the request on one line; replace substitutes invalid UTF-8 instead of
  // throwing, and the line feed ends the request where ParseRequest cuts it.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tavrind::control
