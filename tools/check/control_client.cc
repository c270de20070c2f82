/*
 * Asks the running daemon over its Unix control socket and turns its answer into text for people.
 * ConfiguredControlSocket takes the socket path from the configuration. AskDaemon connects, sends
 * the request text, half-closes its side, reads until the daemon closes, and parses the whole
 * reply as one JSON object. LiveStatusText walks that object's jails and bans into one line per
 * jail and one per ban, reading every field through Get so that a missing or mistyped field prints
 * a default instead of failing.
 */
#include "check/control_client.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/os_error.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "check/load.h"
#include "check/status.h"

namespace tavrind::check {
namespace {

// A ban's commands may take a while; the daemon drops a silent client after 2 s, but a
// client waits for its answer as long as the commands run.
constexpr int kAnswerTimeoutMs = 120'000;

// Keeps the two largest units and truncates the rest: 90061 s gives "1d1h", 3700 s gives "1h1m",
// 59 s gives "59s".
std::string Left(int64_t seconds) {
  if (seconds >= 86400) return fmt::format("{}d{}h", seconds / 86400, seconds % 86400 / 3600);
  if (seconds >= 3600) return fmt::format("{}h{}m", seconds / 3600, seconds % 3600 / 60);
  if (seconds >= 60) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}s", seconds);
}

// Returns `fallback` when the key is absent, null, or of a type that does not convert, so one
// malformed field in the answer never throws out of the status text.
template <typename T>
T Get(const nlohmann::ordered_json& j, const char* key, T fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

std::string ConfiguredControlSocket(const std::string& config_path) {
  const Loaded loaded = Load(config_path);
  // A configuration that fails to load or has an error gives the empty path, the same as one that
  // names no socket.
  if (loaded.config == nullptr || !loaded.error.ok()) return "";
  return loaded.config->General.ControlSocket;
}

base::Result<nlohmann::ordered_json> AskDaemon(const std::string& path,
                                               const control::Request& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also keep room for the terminating zero byte that the zero-initialised addr
  // supplies, hence >= rather than >.
  if (path.size() >= sizeof addr.sun_path) return base::Error("the socket path is too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::OsError("socket", path, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::OsError("connect", path, errno);
  }
  const std::string text = control::RequestText(request);
  // send may write only part of the text, so this loops until all of it is sent, retrying on
  // EINTR; MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE.
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsError("send", path, errno);
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // The timeout bounds each wait for more data, not the whole answer; a poll that times out
    // fails the request.
    const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return base::Error(fmt::format("{}: no answer from the daemon", path));
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsError("read", path, errno);
    // End of stream: the daemon closed its side, so the answer is complete.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // Parsed without exceptions; an empty answer, broken JSON, or JSON that is not an object is all
  // reported as "not JSON".
  auto j = nlohmann::ordered_json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Error(fmt::format("{}: the daemon's answer is not JSON", path));
  }
  return j;
}

std::string LiveStatusText(const std::string& socket, const nlohmann::ordered_json& answer,
                           int64_t now) {
  std::string out = "bans: live from the daemon at " + base::Printable(socket) + "\n";
  size_t banned = 0;
  for (const auto& jail : answer.value("jails", nlohmann::ordered_json::array())) {
    const auto& counters = jail.value("counters", nlohmann::ordered_json::object());
    const auto& bans = jail.value("bans", nlohmann::ordered_json::array());
    banned += bans.size();
    out += fmt::format(
        "jail {}: {} banned, {} tracked; {} lines, {} strikes, {} bans, {} unbans, {} failed "
        "commands\n",
        base::Printable(Get<std::string>(jail, "name", "")),
        bans.size() == 1 ? std::string("1 address") : fmt::format("{} addresses", bans.size()),
        Get<uint64_t>(jail, "tracked", 0), Get<uint64_t>(counters, "lines", 0),
        Get<uint64_t>(counters, "strikes", 0), Get<uint64_t>(counters, "bans", 0),
        Get<uint64_t>(counters, "unbans", 0), Get<uint64_t>(counters, "command_failures", 0));
    for (const auto& b : bans) {
      std::string line = "  " + base::Printable(Get<std::string>(b, "address", ""));
      // A pending ban prints only its address and this note, with no times, source or command
      // result.
      if (Get<bool>(b, "pending", false)) {
        out += line + "  its ban commands are running\n";
        continue;
      }
      const int64_t end = Get<int64_t>(b, "end", 0);
      line += "  since " + FormatLogTime(Get<int64_t>(b, "start", 0));
      line += "  until " + FormatLogTime(end);
      // For end = now + 125 this gives "left 2m5s"; an end at or before now means the unban is
      // due.
      line += end > now ? "  left " + Left(end - now) : "  time is up (the unban is due)";
      const std::string source = Get<std::string>(b, "source", "");
      if (source == "fleet") {
        line += "  fleet ban from " + base::Printable(Get<std::string>(b, "host", ""));
      } else {
        line += "  " + source;
      }
      // A missing commands_ok counts as success, so only an explicit false adds the note.
      if (!Get<bool>(b, "commands_ok", true)) line += "  some ban commands failed";
      out += line + "\n";
    }
  }
  // Counted over all jails, so this line appears only when no jail lists a ban.
  if (banned == 0) out += "no address is banned\n";
  return out;
}

}  // namespace tavrind::check
