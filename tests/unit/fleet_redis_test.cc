// Connecting to Redis: an error says what failed, so that a wrong password, a refused
// connection, a server that does not answer and an unknown host name are told apart
// from a server that is not there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"
#include "config/fleet.h"
#include "fleet/redis.h"
#include "support/test_support.h"

namespace tavrind::fleet {
namespace {

using std::chrono::milliseconds;

// A TCP socket on the loopback, bound to a free port; listening or not.
struct LoopbackPort {
  explicit LoopbackPort(bool listen) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    if (listen) EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  config::RedisEndpoint Endpoint() const {
    config::RedisEndpoint e;
    e.host = "127.0.0.1";
    e.port = port;
    return e;
  }
  base::UniqueFd fd;
  int port = 0;
};

std::string OpenError(const config::RedisEndpoint& at, const std::string& password) {
  auto c = RedisConnection::Open(at, password, milliseconds(300));
  return c.ok() ? "" : c.error().message();
}

TEST(RedisConnectTest, TheErrorSaysWhatFailed) {
  testing::RedisServer redis;
  ASSERT_EQ(redis.Cli({"CONFIG", "SET", "requirepass", "right"}), "OK\n");
  const config::RedisEndpoint server = *config::ParseRedisEndpoint(redis.Address());

  EXPECT_EQ(OpenError(server, "right"), "");
  EXPECT_TRUE(OpenError(server, "wrong").starts_with("refused authentication: AUTH: WRONGPASS"))
      << OpenError(server, "wrong");

  // Bound but not listening: the kernel refuses the connection.
  LoopbackPort closed(false);
  EXPECT_EQ(OpenError(closed.Endpoint(), ""), "refused the connection: Connection refused");

  // Listening but never accepting: the connection is made and AUTH is never answered.
  LoopbackPort silent(true);
  EXPECT_TRUE(OpenError(silent.Endpoint(), "right").starts_with("did not answer in time: "))
      << OpenError(silent.Endpoint(), "right");

  config::RedisEndpoint unknown;
  unknown.host = "no-such-host.invalid";
  unknown.port = 6379;
  EXPECT_TRUE(OpenError(unknown, "").starts_with("not found: ")) << OpenError(unknown, "");

  // A socket file that is not there: the server is simply not running.
  config::RedisEndpoint missing = server;
  missing.path += ".gone";
  EXPECT_EQ(OpenError(missing, ""), "unreachable: No such file or directory");
}

}  // namespace
}  // namespace tavrind::fleet
