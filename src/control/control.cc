/*
 * Serves a local control socket whose newline-ended JSON requests report on, ban or unban
 * addresses across the enabled jails. Server::Open prepares the socket's directory, removes a
 * stale socket only when nothing answers on it, binds with mode 0600 and creates a wake pipe.
 * Start hands over the jail handles and runs Loop on a jthread. Loop polls the wake pipe, the
 * listener and each connection: Accept keeps only peers whose SO_PEERCRED uid is 0, Read gathers
 * one request line and passes it to AnswerText, and Write drains the reply. Answer dispatches a
 * parsed Request to Status, Ban or Unban.
 */
#include "control/control.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "analyzer/address.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/file_mode.h"
#include "base/os_error.h"
#include "base/quote.h"
#include "logger/logger.h"

namespace tavrind::control {
namespace {

using Json = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

// Every refused request gets this shape: ok set to false and a readable error.
Json Refusal(const std::string& message) {
  Json j;
  j["ok"] = false;
  j["error"] = message;
  return j;
}

// Used in messages for an unknown jail name; an empty list reads "none enabled".
std::string JailNames(const std::vector<JailHandle>& jails) {
  std::string names;
  for (const JailHandle& j : jails) names += (names.empty() ? "" : ", ") + j.manager->Config.Name;
  return names.empty() ? std::string("none enabled") : names;
}

// This is a linear search by exact name. The returned pointer points into `jails` and stays valid
// while that vector is unchanged.
const JailHandle* FindJail(const std::vector<JailHandle>& jails, const std::string& name) {
  for (const JailHandle& j : jails) {
    if (j.manager->Config.Name == name) return &j;
  }
  return nullptr;
}

Json NoSuchJail(const std::vector<JailHandle>& jails, const std::string& name) {
  return Refusal(
      fmt::format("no enabled jail named {} (enabled: {})", base::Quote(name), JailNames(jails)));
}

// Why a ban by hand is refused: the screens of a strike.
std::string ScreenReason(analyzer::Verdict v) {
  switch (v) {
    case analyzer::Verdict::kLocal:
      return "it is a loopback, private, link-local or unique-local address";
    case analyzer::Verdict::kWhitelisted:
      return "it is whitelisted";
    case analyzer::Verdict::kTrusted:
      return "it lies in a trusted network (or the network holds a protected address)";
    case analyzer::Verdict::kAmbiguous:
      return "the text reads as two different addresses";
    // Any verdict not named above lands here, including the not-an-address case.
    default:
      return "it is not an address (nor, in a jail that counts by prefix, a network of that "
             "prefix)";
  }
}

// The key a ban of `text` is kept under: the canonical text of the address, or of the
// network; the text itself (trimmed) when it is neither.
std::string CanonicalKey(std::string_view text) {
  text = analyzer::TrimUnicodeSpace(text);
  const analyzer::AddressReading reading = analyzer::ReadAddress(text);
  if (reading.address()) return analyzer::AddressText(reading.readings[0]);
  if (const auto network = analyzer::ParseNetwork(text)) return analyzer::NetworkText(*network);
  return std::string(text);
}

// Integer division truncates toward zero, so 1.9 s becomes 1.
int64_t Seconds(int64_t ns) { return ns / 1'000'000'000; }

// Each counter is a separate relaxed load, so the figures can come from slightly different
// moments. The bans are sorted by start time and then key, which keeps the output order stable.
Json JailStatus(const JailHandle& j, int64_t now_ns) {
  const jail::ManagerCounters& mc = j.manager->Counters;
  const analyzer::AnalyzerCounters& ac = j.analyzer->Counters;
  Json out;
  out["name"] = j.manager->Config.Name;
  out["tracked"] = ac.Tracked.load(std::memory_order_relaxed);
  Json counters;
  counters["lines"] = ac.Lines.load(std::memory_order_relaxed);
  counters["strikes"] = ac.Strikes.load(std::memory_order_relaxed);
  counters["bans"] = mc.Bans.load(std::memory_order_relaxed);
  counters["unbans"] = mc.Unbans.load(std::memory_order_relaxed);
  counters["command_failures"] = mc.CommandFailures.load(std::memory_order_relaxed);
  out["counters"] = std::move(counters);
  std::vector<jail::BanRecord> bans = j.manager->Bans();
  std::sort(bans.begin(), bans.end(), [](const jail::BanRecord& a, const jail::BanRecord& b) {
    return std::tie(a.start_ns, a.key) < std::tie(b.start_ns, b.key);
  });
  Json list = Json::array();
  for (const jail::BanRecord& b : bans) {
    Json ban;
    ban["address"] = b.key;
    // A ban whose commands have not finished is shown with only its key and the pending flag;
    // times, source and commands_ok are left out.
    if (!b.done) {
      ban["pending"] = true;  // its ban commands run now
      list.push_back(std::move(ban));
      continue;
    }
    ban["start"] = Seconds(b.start_ns);
    ban["end"] = Seconds(b.end_ns);
    ban["left"] = std::max<int64_t>(0, Seconds(b.end_ns - now_ns));
    // An empty source is reported as local, "manual" as manual, and any other value as fleet with
    // that value as the host.
    if (b.source.empty()) {
      ban["source"] = "local";
    } else if (b.source == "manual") {
      ban["source"] = "manual";
    } else {
      ban["source"] = "fleet";
      ban["host"] = b.source;
    }
    ban["commands_ok"] = b.commands_ok;
    list.push_back(std::move(ban));
  }
  // The banned count includes pending bans.
  out["banned"] = list.size();
  out["bans"] = std::move(list);
  return out;
}

Json Status(const Request& r, const std::vector<JailHandle>& jails) {
  // This is wall-clock nanoseconds since the epoch; each ban's `left` is its end minus this, in
  // whole seconds and never below 0.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Json out;
  out["ok"] = true;
  out["now"] = Seconds(now_ns);
  Json list = Json::array();
  // An empty jail name reports every enabled jail; a name that matches no enabled jail is refused.
  if (!r.jail.empty()) {
    const JailHandle* j = FindJail(jails, r.jail);
    if (j == nullptr) return NoSuchJail(jails, r.jail);
    list.push_back(JailStatus(*j, now_ns));
  } else {
    for (const JailHandle& j : jails) list.push_back(JailStatus(j, now_ns));
  }
  out["jails"] = std::move(list);
  return out;
}

Json Ban(const Request& r, const std::vector<JailHandle>& jails) {
  const JailHandle* j = FindJail(jails, r.jail);
  if (j == nullptr) return NoSuchJail(jails, r.jail);
  std::string key;
  // ScreenBan both vets the text and fills `key` with the form the ban is kept under. Any verdict
  // other than kCounts is refused, with the reason from ScreenReason.
  const analyzer::Verdict screen = j->analyzer->ScreenBan(r.address, &key);
  if (screen != analyzer::Verdict::kCounts) {
    Json out = Refusal(fmt::format("refused to ban {} in jail {}: {}", base::Quote(r.address),
                                   r.jail, ScreenReason(screen)));
    return out;
  }
  // A duration given in the request wins; otherwise the manager picks one for this key at the
  // current steady time.
  const base::Duration ban_time =
      r.duration ? *r.duration : j->manager->BanTimeFor(key, base::SteadyClock::Instance().Now());
  const config::BanEvent event{key, j->manager->Config.Name, "banned by hand", "manual"};
  size_t failed = 0;
  // BanByHand reports failed actions through `failed`. When only some actions fail, the ban still
  // succeeds, with commands_ok false and the count in the message.
  switch (j->manager->BanByHand(event, ban_time, &failed)) {
    case jail::HandResult::kAlreadyBanned:
      return Refusal(fmt::format("{} is already banned in jail {}; nothing changed", key, r.jail));
    case jail::HandResult::kFailed:
      return Refusal(fmt::format(
          "every ban command of jail {} failed: {} is not banned (the daemon's log has why)",
          r.jail, key));
    default:
      break;
  }
  Json out;
  out["ok"] = true;
  out["jail"] = r.jail;
  out["address"] = key;
  out["duration"] = base::FormatDuration(ban_time);
  out["commands_ok"] = failed == 0;
  out["message"] =
      fmt::format("banned {} in jail {} for {}{}", key, r.jail, base::FormatDuration(ban_time),
                  failed == 0 ? "" : fmt::format(" ({} actions failed)", failed));
  return out;
}

Json Unban(const Request& r, const std::vector<JailHandle>& jails) {
  std::vector<const JailHandle*> chosen;
  if (!r.jail.empty()) {
    const JailHandle* j = FindJail(jails, r.jail);
    if (j == nullptr) return NoSuchJail(jails, r.jail);
    chosen.push_back(j);
  } else {
    for (const JailHandle& j : jails) chosen.push_back(&j);
  }
  // Unban does not screen the text; it only makes it canonical, so any key that is banned can be
  // lifted, including one that a screen would refuse.
  const std::string key = CanonicalKey(r.address);
  Json unbanned = Json::array();
  std::vector<std::string> inside;  // jails where a banned network holds the address
  bool strikes = false;
  bool history = false;
  for (const JailHandle* j : chosen) {
    size_t failed = 0;
    const jail::HandResult result = j->manager->UnbanByHand(key, &failed);
    if (result == jail::HandResult::kDone) {
      Json u;
      u["jail"] = j->manager->Config.Name;
      u["commands_ok"] = failed == 0;
      unbanned.push_back(std::move(u));
    } else if (j->manager->IsBanned(key)) {
      inside.push_back(j->manager->Config.Name);
    }
    // The strikes go in any case: an address unbanned by hand starts from nothing.
    strikes = j->analyzer->ForgetStrikes(key) || strikes;
    // History is dropped only when the request asks for it and the jail keeps a history. Each jail
    // where an entry was dropped increments its Forgets counter.
    if (r.forget && j->history != nullptr && j->history->Forget(key)) {
      history = true;
      j->manager->Counters.Forgets.fetch_add(1, std::memory_order_relaxed);
    }
  }
  const std::string where = r.jail.empty() ? "in any jail" : "in jail " + r.jail;
  Json out;
  // With no jail unbanned the answer is a refusal. It still carries address, the empty unbanned
  // list and strikes_forgotten, because strikes may have been cleared anyway.
  if (unbanned.empty()) {
    std::string message = fmt::format("{} is not banned {}", key, where);
    for (const std::string& jail : inside) {
      message += fmt::format("; in jail {} it lies in a banned network: unban that network", jail);
    }
    out = Refusal(message);
  } else {
    out["ok"] = true;
    std::string names;
    for (const Json& u : unbanned) {
      names += (names.empty() ? "" : ", ") + u["jail"].get<std::string>();
    }
    out["message"] =
        fmt::format("unbanned {} in jail{} {}", key, unbanned.size() == 1 ? "" : "s", names);
  }
  out["address"] = key;
  out["unbanned"] = std::move(unbanned);
  out["strikes_forgotten"] = strikes;
  if (r.forget) out["history_forgotten"] = history;
  return out;
}

}  // namespace

Json Answer(const Request& request, const std::vector<JailHandle>& jails) {
  switch (request.command) {
    case Command::kStatus:
      return Status(request, jails);
    case Command::kBan:
      return Ban(request, jails);
    case Command::kUnban:
      return Unban(request, jails);
  }
  // This is reached only when command holds a value outside the three enumerators.
  return Refusal("unknown command");
}

Json AnswerText(std::string_view text, const std::vector<JailHandle>& jails) {
  base::Result<Request> request = ParseRequest(text);
  // A request that does not parse is refused with the parser's message and reaches no jail.
  if (!request.ok()) return Refusal(request.error().message());
  return Answer(*request, jails);
}

// ---- The socket -------------------------------------------------------------------------

struct Server::Connection {
  // `in` gathers bytes until a newline, and `out` with `sent` tracks the reply. idle_until moves
  // forward with each read or write, while drop_at caps the connection's whole life.
  base::UniqueFd fd;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answering = false;  // the request is read; `out` is being written
  SteadyTime idle_until;
  SteadyTime drop_at;
};

namespace {

// sun_path must also hold the terminating zero, so the path must be shorter than the field. The
// zero-initialised struct supplies that terminator.
base::Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Error(fmt::format("control socket {}: the path is too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Whether some process accepts connections on the socket at `addr`.
bool Answers(const sockaddr_un& addr) {
  // A successful connect means some process is listening. A refusal or any other error counts as
  // nobody answering.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

base::Status PrepareDirectory(const std::string& path, const std::string& dir) {
  // An existing directory is accepted here; CheckOwnDirectory then decides whether its owner and
  // mode are acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::OsError("mkdir", dir, errno);
  return base::CheckOwnDirectory(dir, "control socket " + path);
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Open(const std::string& path) {
  base::Result<sockaddr_un> addr = AddressOf(path);
  if (!addr.ok()) return addr.error();
  // This is the parent directory: for "/run/t/c.sock" it is "/run/t", and for "/c.sock" the max
  // with 1 keeps "/".
  const std::string dir = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  if (base::Status err = PrepareDirectory(path, dir); !err.ok()) return err.error();
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path is treated as not a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Error(
          fmt::format("control socket {}: the path exists and is not a socket", path));
    }
    if (Answers(*addr)) {
      return base::Error(
          fmt::format("control socket {}: another process answers on it (a second daemon?)", path));
    }
    // Left by a daemon that ended: nothing listens on it any more.
    if (::unlink(path.c_str()) != 0) return base::OsError("unlink", path, errno);
  } else if (errno != ENOENT) {
    return base::OsError("stat", path, errno);
  }
  // The listener is non-blocking so that Accept can drain the queue until accept4 reports EAGAIN.
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return base::OsError("socket", path, errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::OsError("bind", path, errno);
  }
  // The directory keeps others out meanwhile, and SO_PEERCRED decides anyway.
  if (::chmod(path.c_str(), 0600) != 0) return base::OsError("chmod", path, errno);
  if (::listen(listener.get(), static_cast<int>(kMaxConnections)) != 0) {
    return base::OsError("listen", path, errno);
  }
  int wake[2];
  // A byte written to wake[1] makes wake[0] readable, which wakes a blocked poll and makes Loop
  // return.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::OsError("pipe", path, errno);
  return std::unique_ptr<Server>(
      new Server(path, std::move(listener), base::UniqueFd(wake[0]), base::UniqueFd(wake[1])));
}

Server::Server(std::string path, base::UniqueFd listener, base::UniqueFd wake_read,
               base::UniqueFd wake_write)
    : path_(std::move(path)),
      listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

// Only a started thread is stopped. request_stop alone would not end a blocked poll, so a byte
// also goes to the pipe; join then waits for Loop to return, and the connections it owns are
// closed as its locals are destroyed.
Server::~Server() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &byte, 1);
    thread_.join();
  }
}

// jails_ is written before the thread exists, and afterwards only Loop's thread reads it.
void Server::Start(std::vector<JailHandle> jails) {
  jails_ = std::move(jails);
  thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
}

void Server::Accept(std::vector<Connection>& connections) {
  // Accepting stops at kMaxConnections, or when accept4 has nothing more to hand over.
  while (connections.size() < kMaxConnections) {
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;  // EAGAIN, or a client that went away before it was taken
    ucred cred{};
    socklen_t size = sizeof cred;
    // Only a peer with uid 0 is kept. Any other peer, or one whose credentials cannot be read,
    // gets one refusal line, and its socket closes when fd goes out of scope.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != 0) {
      // Told why, without waiting for it: the answer fits any socket buffer.
      const std::string text =
          Refusal("permission denied: only root may use the control socket").dump() + "\n";
      [[maybe_unused]] const ssize_t n =
          ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    Connection c;
    c.fd = std::move(fd);
    // idle_until ends a client that stays silent for kIdleTimeout; drop_at ends any connection
    // after kConnectionTimeout, however active it is.
    c.idle_until = now + kIdleTimeout;
    c.drop_at = now + kConnectionTimeout;
    connections.push_back(std::move(c));
  }
}

// The return value tells whether to close: true on an error, on an empty close, or once the reply
// is fully sent; false while more request bytes or more write room are awaited. Each connection
// therefore serves one request.
bool Server::Read(Connection& c) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means there are no more bytes for now, so the connection is kept; any other error
      // closes it.
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    const bool end = n == 0;
    c.in.append(buf, static_cast<size_t>(n));
    c.idle_until = std::chrono::steady_clock::now() + kIdleTimeout;
    const size_t line_end = c.in.find('\n');
    Json answer;
    // When more than kMaxRequestBytes are buffered without a newline, the request is refused. At
    // end of stream the unterminated text is taken as the request. Only the first line is
    // answered, and any bytes after it are discarded.
    if (line_end == std::string::npos && c.in.size() > kMaxRequestBytes) {
      answer = Refusal(fmt::format("request refused: over {} bytes", kMaxRequestBytes));
    } else if (line_end != std::string::npos || end) {
      if (c.in.empty()) return true;  // closed without a word
      // When there is no newline, line_end is npos and substr takes the whole buffer.
      answer = AnswerText(std::string_view(c.in).substr(0, line_end), jails_);
    } else {
      continue;
    }
    c.in.clear();
    c.in.shrink_to_fit();
    // With the replace handler, invalid UTF-8 is substituted instead of making dump throw; the
    // answer may echo client text.
    c.out = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    c.answering = true;
    // The answer's own time: a ban's commands may have taken a while.
    c.idle_until = std::chrono::steady_clock::now() + kIdleTimeout;
    // drop_at is pushed back when needed, so the reply always gets at least one idle period to be
    // written.
    c.drop_at = std::max(c.drop_at, c.idle_until);
    // Writing at once usually sends the whole reply, and the connection closes in this round;
    // otherwise Loop waits for POLLOUT.
    return Write(c);
  }
}

// Returns true once the whole reply is sent or on a send error, and both mean close; it returns
// false while the socket buffer is full. MSG_NOSIGNAL stops a vanished peer from raising SIGPIPE.
bool Server::Write(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    c.sent += static_cast<size_t>(n);
    c.idle_until = std::chrono::steady_clock::now() + kIdleTimeout;
  }
  return true;
}

void Server::Loop(const std::stop_token& stop) {
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.clear();
    fds.push_back({wake_read_.get(), POLLIN, 0});
    // At the limit, further clients wait in the listen queue.
    const bool accepting = connections.size() < kMaxConnections;
    // poll ignores a negative fd, but the entry keeps index 1 for the listener, so connection i
    // always sits at fds[i + 2].
    fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    SteadyTime next = SteadyTime::max();
    for (const Connection& c : connections) {
      fds.push_back({c.fd.get(), static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      next = std::min({next, c.idle_until, c.drop_at});
    }
    int timeout = -1;
    if (next != SteadyTime::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next - std::chrono::steady_clock::now());
      // One millisecond is added so that poll does not wake just before the deadline, and the wait
      // is capped at a minute. For example, 1499.7 ms left truncates to 1499 and waits 1500.
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
    }
    // After EINTR every revents is still zero, so this round only checks the timeouts. Any other
    // poll error is logged, and the loop ends.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      logger::Log("⚠️ control: poll failed: {}", base::ErrnoText(errno));
      return;
    }
    // Any event on the wake pipe ends the loop; the destructor writes to it after request_stop.
    if (fds[0].revents != 0) return;
    // Connections first (the indexes of fds follow them), then new ones.
    const SteadyTime now = std::chrono::steady_clock::now();
    std::vector<Connection> kept;
    kept.reserve(connections.size());
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      const short revents = fds[i + 2].revents;
      bool close = false;
      // An error or an invalid descriptor closes the connection at once. A hangup goes to Read or
      // Write instead, so a last request or the end of stream is still handled.
      if ((revents & (POLLERR | POLLNVAL)) != 0) {
        close = true;
      } else if ((revents & (POLLIN | POLLHUP)) != 0 && !c.answering) {
        close = Read(c);
      } else if ((revents & (POLLOUT | POLLHUP)) != 0 && c.answering) {
        close = Write(c);
      } else if (now >= c.idle_until || now >= c.drop_at) {
        close = true;  // silent too long, or trickling too long
      }
      // Kept connections move into a fresh vector; closed ones are destroyed here, and their
      // descriptors with them.
      if (!close) kept.push_back(std::move(c));
    }
    connections = std::move(kept);
    // New clients are accepted only after the sweep, so the connections just handled line up with
    // this round's fds, and new ones are first polled in the next round.
    if (accepting && (fds[1].revents & POLLIN) != 0) Accept(connections);
  }
}

}  // namespace tavrind::control
