/*
 * Turns an endpoint text into either a Unix socket path or a host and port, and reads a secret
 * file after checking its type, owner, permission bits and size. Both functions keep no state and
 * return each failure as an error text in the Result; the secret reader's messages describe the
 * file, never its bytes.
 */
#include "config/fleet.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace tavrind::config {
namespace {

// The largest secret accepted; the read buffer below is one byte larger so that a longer file can
// be noticed.
constexpr size_t kMaxSecretSize = 4096;

}  // namespace

base::Result<RedisEndpoint> ParseRedisEndpoint(std::string_view text) {
  RedisEndpoint e;
  if (text.starts_with("unix:")) {
    e.unix_socket = true;
    e.path = std::string(text.substr(5));
    if (e.path.empty() || e.path.front() != '/') {
      return base::Error("a Unix socket needs an absolute path (unix:/path)");
    }
    // Refuses paths of 108 bytes or more, so the path with a terminating NUL fits in 108 bytes.
    if (e.path.size() >= 108) return base::Error("the Unix socket path is too long");
    if (e.path.find('\0') != std::string::npos) return base::Error("the path holds a NUL byte");
    return e;
  }
  // The last colon splits off the port: "[::1]:6379" gives host "[::1]" and port "6379", and the
  // brackets are then stripped; an unbracketed "::1:6379" leaves a colon in the host and is
  // refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Error("expected host:port or unix:/path");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Error("an IPv6 address needs brackets ([::1]:6379)");
  }
  if (host.empty()) return base::Error("the host is empty");
  for (const char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
          c == '_' || c == '%')) {
      return base::Error("the host holds a character that no host name or address has");
    }
  }
  int64_t n = 0;
  // Length and digits are checked before std::stoll, so it cannot throw or overflow; "65536"
  // passes both and fails the range, and "0" fails it too.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      (n = std::stoll(std::string(port))) < 1 || n > 65535) {
    return base::Error("the port must be 1 to 65535");
  }
  e.host = std::string(host);
  e.port = static_cast<int>(n);
  return e;
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. The
  // check below refuses it; on a regular file the flag changes nothing.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return base::Error(std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error(std::strerror(errno));
  // FIFOs, devices and directories stop here, so the non-blocking open never leads to a read on
  // them.
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  if (st.st_uid != ::geteuid()) {
    return base::Error(
        fmt::format("owned by uid {}, not by uid {} that runs tavrind", st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return base::Error(
        fmt::format("mode {:04o} lets group or others read it (chmod 600)", st.st_mode & 07777));
  }
  if (static_cast<size_t>(st.st_size) > kMaxSecretSize) {
    return base::Error(fmt::format("larger than {} bytes", kMaxSecretSize));
  }
  // Asks for one byte beyond the limit: a file that grew after fstat reads 4097 bytes and is
  // refused below.
  std::string content(kMaxSecretSize + 1, '\0');
  size_t size = 0;
  while (size < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(std::strerror(errno));
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > kMaxSecretSize)
    return base::Error(fmt::format("larger than {} bytes", kMaxSecretSize));
  content.resize(size);
  return content;
}

}  // namespace tavrind::config
