// A blocking connection to a Redis server through hiredis, with a time limit on connecting
// and on every read and write, so a server that accepts and then stops answering costs at
// most that limit per call. Owned and used by one thread (the fleet thread).
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/fleet.h"

namespace tavrind::fleet {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class RedisConnection {
 public:
  // Connects, makes the socket close-on-exec and sets `timeout` on every later call;
  // authenticates when `password` is not empty. An error says first what failed:
  // "refused the connection", "did not answer in time", "not found" (the host name),
  // "refused authentication", or "unreachable" for anything else (a missing socket).
  static base::Result<std::unique_ptr<RedisConnection>> Open(const config::RedisEndpoint& at,
                                                             const std::string& password,
                                                             std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and reads its reply. A Redis error reply is an error too. After an
  // I/O error or a timeout the connection is broken for good: drop it and open another.
  base::Result<Reply> Command(std::initializer_list<std::string_view> args);
  base::Result<Reply> Command(const std::vector<std::string_view>& args);

  // Pipelining: Append queues a command in the output buffer (nothing is sent yet);
  // ReadReply sends what is queued and reads the next reply in order, within the time
  // limit. A Redis error reply is returned as a reply (REDIS_REPLY_ERROR), so that the
  // caller can tell each command's outcome; only a broken connection is an error.
  base::Status Append(const std::vector<std::string_view>& args);
  base::Result<Reply> ReadReply();

  // Whether the connection is broken for good (an I/O error or a timeout), as opposed to
  // a command that Redis answered with an error.
  bool broken() const { return ctx_->err != 0; }

  // The socket, to poll for messages of a subscription.
  int fd() const { return ctx_->fd; }
  // Reads what the socket holds (one read; call it when poll says so) and returns whether
  // the connection still works.
  base::Status ReadSocket();
  // The next complete reply already read, or null.
  base::Result<Reply> NextBufferedReply();

  // Takes ownership of a context hiredis made (Open's use).
  explicit RedisConnection(redisContext* ctx) : ctx_(ctx) {}

 private:
  base::Error ContextError() const;
  redisContext* const ctx_;
};

}  // namespace tavrind::fleet
