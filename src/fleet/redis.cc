#include "fleet/redis.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrind::fleet {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Names what kept a connection from being made, so that a wrong password or a wrong
// host name is not taken for a server that is down. hiredis words its I/O errors with
// strerror and a failed name look-up with gai_strerror (an error of the "other" kind).
std::string ConnectFailure(const redisContext& ctx, bool unix_socket) {
  const std::string detail = ctx.errstr[0] != '\0' ? ctx.errstr : "I/O error";
  const auto is = [&](int code) { return detail.find(std::strerror(code)) != std::string::npos; };
  if (ctx.err == REDIS_ERR_IO && is(ECONNREFUSED)) return "refused the connection: " + detail;
  if (ctx.err == REDIS_ERR_IO && (is(ETIMEDOUT) || is(EAGAIN) || is(EINPROGRESS))) {
    return "did not answer in time: " + detail;
  }
  if (ctx.err == REDIS_ERR_OTHER && !unix_socket) return "not found: " + detail;
  return "unreachable: " + detail;
}

}  // namespace

base::Result<std::unique_ptr<RedisConnection>> RedisConnection::Open(
    const config::RedisEndpoint& at, const std::string& password,
    std::chrono::milliseconds timeout) {
  const timeval tv = ToTimeval(timeout);
  redisContext* ctx = at.unix_socket ? redisConnectUnixWithTimeout(at.path.c_str(), tv)
                                     : redisConnectWithTimeout(at.host.c_str(), at.port, tv);
  if (ctx == nullptr) return base::Error("out of memory");
  auto c = std::make_unique<RedisConnection>(ctx);
  if (ctx->err != 0) return base::Error(ConnectFailure(*ctx, at.unix_socket));
  // hiredis opens its socket without SOCK_CLOEXEC. Commands are spawned with every
  // descriptor above 2 closed in the child anyway; this covers anything else that forks.
  if (ctx->fd >= 0) ::fcntl(ctx->fd, F_SETFD, FD_CLOEXEC);
  if (redisSetTimeout(ctx, tv) != REDIS_OK) {
    return base::Error(ConnectFailure(*ctx, at.unix_socket));
  }
  if (!password.empty()) {
    base::Result<Reply> auth = c->Command({"AUTH", password});
    // Redis's answer names no secret; ours says only that it failed.
    if (!auth.ok()) {
      if (ctx->err != 0) return base::Error(ConnectFailure(*ctx, at.unix_socket));
      return base::Error("refused authentication: AUTH: " + auth.error().message());
    }
  }
  return c;
}

RedisConnection::~RedisConnection() { redisFree(ctx_); }

base::Error RedisConnection::ContextError() const {
  if (ctx_->err == REDIS_ERR_IO && ctx_->errstr[0] == '\0') return base::Error("I/O error");
  return base::Error(ctx_->errstr[0] != '\0' ? std::string(ctx_->errstr) : "connection broken");
}

base::Result<Reply> RedisConnection::Command(std::initializer_list<std::string_view> args) {
  return Command(std::vector<std::string_view>(args));
}

base::Result<Reply> RedisConnection::Command(const std::vector<std::string_view>& args) {
  if (ctx_->err != 0) return ContextError();
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!reply) return ContextError();
  if (reply->type == REDIS_REPLY_ERROR) {
    return base::Error(std::string(reply->str, reply->len).substr(0, 200));
  }
  return reply;
}

base::Status RedisConnection::Append(const std::vector<std::string_view>& args) {
  if (ctx_->err != 0) return ContextError();
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK) {
    return ContextError();
  }
  return base::Status::Ok();
}

base::Result<Reply> RedisConnection::ReadReply() {
  if (ctx_->err != 0) return ContextError();
  void* raw = nullptr;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return ContextError();
  return Reply(static_cast<redisReply*>(raw));
}

base::Status RedisConnection::ReadSocket() {
  if (ctx_->err != 0 || redisBufferRead(ctx_) != REDIS_OK) return ContextError();
  return base::Status::Ok();
}

base::Result<Reply> RedisConnection::NextBufferedReply() {
  void* raw = nullptr;
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return ContextError();
  return Reply(static_cast<redisReply*>(raw));
}

}  // namespace tavrind::fleet
