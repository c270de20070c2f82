// The control socket (general.control_socket): a Unix stream socket, mode 0600 in a
// directory only root may write, through which root bans, unbans and reads the bans in
// force, live. A connection is served only when SO_PEERCRED says the peer runs as root.
// It is never a network listener: AF_UNIX only.
//
// Threads: one control thread for the process (Server::Start). It polls the listening
// socket and at most kMaxConnections clients, every descriptor non-blocking, and never
// holds a lock while it waits for a client: a request is read whole (at most
// kMaxRequestBytes, a client that sends nothing for kIdleTimeout is dropped) before
// anything is looked at, and the answer is written as the client reads it. Only then, or in
// between, does it call the jails: a ban or an unban goes through the jail's ban manager
// like any other caller (its `mu`, while the commands run; the analyzer's `mu` for the
// strike record; the offence history's lock), a status copies each manager's bans under the
// read side of its `banned_mu_`. So a slow or hostile client delays only other clients of
// the socket, never a ban: the jails never wait for the control thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "control/request.h"
#include "jail/jail.h"
#include "jail/offence_history.h"

namespace tavrind::control {

inline constexpr size_t kMaxConnections = 16;
// A client that sends nothing (or reads nothing of its answer) for this long is dropped.
inline constexpr std::chrono::milliseconds kIdleTimeout{2000};
// However it trickles, a connection is dropped this long after it was accepted.
inline constexpr std::chrono::milliseconds kConnectionTimeout{10000};

// What the control socket may act on in one enabled jail; all outlive the server.
struct JailHandle {
  analyzer::Analyzer* analyzer = nullptr;
  jail::Manager* manager = nullptr;
  jail::OffenceHistory* history = nullptr;  // null without repeat_bans
};

// Carries out one request against the jails and returns the answer. Any thread; takes the
// locks a ban, an unban or a status takes (see the top of this file).
nlohmann::ordered_json Answer(const Request& request, const std::vector<JailHandle>& jails);

// The answer to the request text a client sent (a parse error gives an error answer).
nlohmann::ordered_json AnswerText(std::string_view text, const std::vector<JailHandle>& jails);

class Server {
 public:
  // Prepares the socket at `path`: creates its directory if missing (0700), refuses a
  // directory users other than root may write or a path that is something else than a
  // socket, refuses a socket another process still answers on, removes a stale one, then
  // binds and listens (mode 0600). Serves nothing before Start.
  static base::Result<std::unique_ptr<Server>> Open(const std::string& path);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the control thread (tests, the benchmark; the daemon never destroys it).
  ~Server();

  // Starts the control thread over `jails`.
  void Start(std::vector<JailHandle> jails);

  const std::string& path() const { return path_; }

 private:
  struct Connection;
  Server(std::string path, base::UniqueFd listener, base::UniqueFd wake_read,
         base::UniqueFd wake_write);
  void Loop(const std::stop_token& stop);
  void Accept(std::vector<Connection>& connections);
  // Reads what the client sent; true when the connection is to be closed.
  bool Read(Connection& c);
  // Writes what the client may take of the answer; true when the connection is done.
  bool Write(Connection& c);

  const std::string path_;
  const base::UniqueFd listener_;
  const base::UniqueFd wake_read_;  // readable when the thread is to stop
  const base::UniqueFd wake_write_;
  std::vector<JailHandle> jails_;  // set by Start, then read only by the control thread
  std::jthread thread_;            // last: stopped and joined first
};

}  // namespace tavrind::control
