// The pieces of the fleet settings that validation and the fleet share: the Redis address
// and the reading of a secret file (the signing key, the Redis password). Pure functions
// and file reads, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrind::config {

// Where the fleet's Redis server listens: "unix:/absolute/path", or "host:port" with an
// IPv6 address in brackets ("[::1]:6379").
struct RedisEndpoint {
  bool unix_socket = false;
  std::string path;  // unix_socket only
  std::string host;  // otherwise
  int port = 0;      // 1 to 65535
};

base::Result<RedisEndpoint> ParseRedisEndpoint(std::string_view text);

// The secret a file holds, read with O_NOFOLLOW: the file must be a regular file owned by
// the user the process runs as, readable by nobody else (no group or other permission
// bits), and at most 4 KiB. The error never contains the content.
base::Result<std::string> ReadSecretFile(const std::string& path);

// The key that signs the fleet's messages: at least this many bytes.
inline constexpr size_t kMinFleetKeySize = 32;

}  // namespace tavrind::config
