// Address spellings end to end: the real daemon with the example sshd jail and its nftables
// action, against the real nft in a network namespace of the test's own (the test process
// enters a fresh one before it starts anything, so the daemon and its commands share it and
// the machine's own ruleset is never touched). Forged lines spell loopback, a whitelisted
// and a trusted address in the ways the C library reads addresses; none may reach the
// sets, while genuine attackers are banned under their canonical text, an IPv4-mapped
// client in the IPv4 set, where the firewall then blocks a dual-stack server's IPv4
// client. Needs root and nft; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "support/test_support.h"

namespace tavrind::testing {
namespace {

// A line the example sshd jail's first rule matches (its capture takes [0-9A-Fa-f.:]+).
std::string SshdLine(const std::string& ip) {
  return "Dec 14 06:24:04 web1 sshd[1234]: Failed password for root from " + ip +
         " port 50022 ssh2";
}

// A line for the "loose" jail added below, whose rule captures \S+: names, hexadecimal
// spellings and control characters reach the analyzer through it.
std::string LooseLine(const std::string& ip) {
  return "Dec 14 06:24:04 web1 app[7]: login failure from " + ip;
}

// Whether a TCP connection from `from` to `to`:`port` (IPv4 addresses of this namespace) is
// made within `wait`.
bool ConnectFrom(const char* from, const char* to, uint16_t port, std::chrono::milliseconds wait) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, to, &target.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  return error == 0;
}

// A second network namespace joined to the test's by a veth pair, for clients: the daemon
// never bans the machine's own addresses, so a client cannot sit on the server's side.
// Its addresses are 198.51.100.7 and .8; the server's side of the pair is 203.0.113.1.
class ClientSide {
 public:
  explicit ClientSide(const std::string& ip) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    holder_ = fork();
    if (holder_ == 0) {
      const char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    const bool up = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
    if (!up) return;
    const std::string pid = std::to_string(holder_);
    ns_.Reset(open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    const std::string nsenter = FindProgram("nsenter");
    const auto there = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {nsenter, "-t", pid, "-n", ip});
      return RunProgram(args).status == 0;
    };
    ok_ = ns_.valid() && !nsenter.empty() &&
          RunProgram(
              {ip, "link", "add", "tvs0", "type", "veth", "peer", "name", "tvc0", "netns", pid})
                  .status == 0 &&
          RunProgram({ip, "address", "add", "203.0.113.1/24", "dev", "tvs0"}).status == 0 &&
          RunProgram({ip, "link", "set", "tvs0", "up"}).status == 0 &&
          RunProgram({ip, "route", "add", "198.51.100.0/24", "dev", "tvs0"}).status == 0 &&
          there({"address", "add", "198.51.100.7/24", "dev", "tvc0"}) &&
          there({"address", "add", "198.51.100.8/24", "dev", "tvc0"}) &&
          there({"link", "set", "tvc0", "up"}) &&
          there({"route", "add", "203.0.113.0/24", "dev", "tvc0"});
  }
  ~ClientSide() {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
  }
  ClientSide(const ClientSide&) = delete;
  ClientSide& operator=(const ClientSide&) = delete;

  bool ok() const { return ok_; }
  // ConnectFrom, made from the clients' namespace (a thread of its own enters it).
  bool Connect(const char* from, const char* to, uint16_t port, std::chrono::milliseconds wait) {
    bool connected = false;
    std::thread t([&] {
      if (setns(ns_.get(), CLONE_NEWNET) == 0) connected = ConnectFrom(from, to, port, wait);
    });
    t.join();
    return connected;
  }

 private:
  pid_t holder_ = -1;
  base::UniqueFd ns_;
  bool ok_ = false;
};

class SpellingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace and nft";
    nft_ = FindProgram("nft");
    if (nft_.empty()) GTEST_SKIP() << "nft is not installed";
    if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
    }
    const ProgramOutcome loaded = RunProgram(
        {nft_, "-f", std::string(TAVRIND_SOURCE_DIR) + "/examples/nftables/tavrind.nft"});
    if (loaded.status != 0) GTEST_SKIP() << "nft cannot load the example table: " << loaded.err;
    // The daemon's actions find nft on PATH.
    const std::string dir = nft_.substr(0, nft_.rfind('/'));
    const char* path = getenv("PATH");
    setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    auth_ = dir_.Write("auth.log", "");
    // The example jails as shipped, reading our log, and one more jail with a loose rule
    // and the same action.
    dir_.Write("tavrind.yaml",
               "general:\n  debug: true\n  whitelist: ['198.51.100.10', '2001:db8::10']\n"
               "  trusted_networks: [192.0.2.0/24]\n" +
                   ReplaceAll(ReadSource("examples/jails/sshd.yaml"), "/var/log/auth.log", auth_) +
                   "  - name: loose\n    enabled: true\n    log_paths: ['" + auth_ +
                   "']\n    max_retries: 5\n    rules:\n"
                   "      - regexp: 'app\\[\\d+\\]: login failure from (?P<ip>\\S+)$'\n"
                   "    actions: *nft_actions\n");
  }

  // The elements of one of the example's sets, as nft lists them.
  std::set<std::string> Elements(const std::string& set) const {
    const ProgramOutcome o = RunProgram({nft_, "list", "set", "inet", "tavrind", set});
    EXPECT_EQ(o.status, 0) << o.err;
    std::set<std::string> elements;
    const size_t open = o.out.find("elements = {");
    if (open == std::string::npos) return elements;
    std::stringstream list(o.out.substr(open + 12, o.out.find('}', open) - open - 12));
    for (std::string item; std::getline(list, item, ',');) {
      std::stringstream words(item);
      std::string first;
      words >> first;  // the element, before "expires ..."
      if (!first.empty()) elements.insert(first);
    }
    return elements;
  }

  TempDir dir_;
  std::string nft_, auth_;
};

TEST_F(SpellingsTest, ForgedSpellingsNeverReachTheSetsAndAttackersGetTheirCanonicalText) {
  DaemonProcess d(dir_.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  const char* forged_sshd[] = {"127.0.0.01",          "2130706433",
                               "017700000001",        "127.1",
                               "10.0.0.001",          "198.51.100.012",
                               "198.051.100.010",     "192.0.2.010",
                               "2001:DB8::10",        "2001:db8:0:0::10",
                               "::ffff:127.0.0.1",    "::FFFF:7F00:1",
                               "::ffff:192.0.2.9",    "::1",
                               "::ffff:198.51.100.10"};
  const char* forged_loose[] = {"0x7f.1",     "0x7f000001", "localhost",      "ip6-localhost",
                                "fe80::1%lo", "[::1]",      "evil\x1b[2Jhost"};
  std::string lines;
  for (int i = 0; i < 5; ++i) {
    for (const char* ip : forged_sshd) lines += SshdLine(ip) + "\n";
    for (const char* ip : forged_loose) lines += LooseLine(ip) + "\n";
  }
  // Then the genuine attackers, each five times: the example's max_retries.
  for (int i = 0; i < 5; ++i) {
    lines += SshdLine("203.0.113.7") + "\n" + SshdLine("::ffff:198.51.100.7") + "\n" +
             SshdLine("2001:DB8:1:0::5") + "\n" + LooseLine("0xcb.0.113.9") + "\n";
  }
  AppendFile(auth_, lines);

  const std::set<std::string> want_v4 = {"198.51.100.7", "203.0.113.7", "203.0.113.9"};
  const std::set<std::string> want_v6 = {"2001:db8:1::/64"};
  // Lines and ban commands go in order per jail: once the last bans are in the sets, every
  // forged line before them has been judged.
  WaitFor([&] { return Elements("banned_v4") == want_v4 && Elements("banned_v6") == want_v6; },
          std::chrono::seconds(20));
  EXPECT_EQ(Elements("banned_v4"), want_v4) << d.Log();
  EXPECT_EQ(Elements("banned_v6"), want_v6) << d.Log();

  const std::string log = d.Log();
  for (const char* banning :
       {"🔒 [sshd] Banning 203.0.113.7 for 1h0m0s", "🔒 [sshd] Banning 198.51.100.7 for 1h0m0s",
        "🔒 [sshd] Banning 2001:db8:1::/64 for 1h0m0s", "🔒 [loose] Banning 203.0.113.9 for 1h0m0s",
        // What the loose jail's debug messages say of a name and of control characters.
        "[DEBUG] [loose] Dropping hit from 'localhost': not an IP address",
        "[DEBUG] [loose] Dropping hit from 'evil\\x1b[2Jhost': not an IP address"}) {
    EXPECT_NE(log.find(banning), std::string::npos) << banning << "\n" << log;
  }
  size_t bans = 0;
  for (size_t at = 0; (at = log.find("Banning ", at)) != std::string::npos; ++at) ++bans;
  EXPECT_EQ(bans, 4u) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// A dual-stack server (one IPv6 socket that takes IPv4 clients too) sees an IPv4 client as
// ::ffff:a.b.c.d and logs it so. The ban must land in the IPv4 set, where it blocks the
// client; filed under IPv6 it would block nobody.
TEST_F(SpellingsTest, ADualStackServersIPv4ClientIsBlocked) {
  const std::string ip = FindProgram("ip");
  if (ip.empty()) GTEST_SKIP() << "ip (iproute2) is not installed";
  ASSERT_EQ(RunProgram({ip, "link", "set", "lo", "up"}).status, 0);
  ClientSide clients(ip);
  ASSERT_TRUE(clients.ok()) << "the clients' namespace could not be set up";
  // The server: an IPv6 socket with IPV6_V6ONLY off, as nginx's `listen [::]:80
  // ipv6only=off` or sshd's `ListenAddress ::` on many systems.
  base::UniqueFd server(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server);
  const int off = 0;
  ASSERT_EQ(setsockopt(server.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(server.get(), 16), 0);
  socklen_t size = sizeof any;
  ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&any), &size), 0);
  const uint16_t port = ntohs(any.sin6_port);

  DaemonProcess d(dir_.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  // Five failed logins from 198.51.100.7, each logged with the peer address as the server's
  // socket gives it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clients.Connect("198.51.100.7", "203.0.113.1", port, std::chrono::seconds(5)));
    sockaddr_in6 peer{};
    size = sizeof peer;
    base::UniqueFd client(
        accept4(server.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    ASSERT_TRUE(client);
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text), nullptr);
    ASSERT_EQ(std::string(text), "::ffff:198.51.100.7");
    AppendFile(auth_, SshdLine(text) + "\n");
  }
  ASSERT_TRUE(WaitFor([&] { return Elements("banned_v4").contains("198.51.100.7"); },
                      std::chrono::seconds(20)))
      << d.Log();
  EXPECT_TRUE(Elements("banned_v6").empty());
  // Another client still gets in; the banned one no longer does.
  EXPECT_TRUE(clients.Connect("198.51.100.8", "203.0.113.1", port, std::chrono::seconds(5)));
  EXPECT_FALSE(clients.Connect("198.51.100.7", "203.0.113.1", port, std::chrono::seconds(1)));
}

// The machine's own addresses, those it had at start and one it got later, are never
// banned, and a network that holds one is banned only address by address: a server whose
// public IPv6 address shares a /64 with an attacker must not ban its own network.
TEST_F(SpellingsTest, TheMachinesOwnAddressesAndNetworksAreNeverBanned) {
  const std::string ip = FindProgram("ip");
  if (ip.empty()) GTEST_SKIP() << "ip (iproute2) is not installed";
  ASSERT_EQ(RunProgram({ip, "link", "set", "lo", "up"}).status, 0);
  for (const char* address : {"198.51.100.77/32", "2001:db8:5::1/64"}) {
    ASSERT_EQ(RunProgram({ip, "address", "add", address, "dev", "lo", "nodad"}).status, 0);
  }
  DaemonProcess d(dir_.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  ASSERT_EQ(RunProgram({ip, "address", "add", "198.51.100.78/32", "dev", "lo"}).status, 0);
  // The daemon learns of it from the kernel's announcement, a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string lines;
  for (int i = 0; i < 5; ++i) {
    for (const char* own : {"198.51.100.77", "198.51.100.78", "2001:db8:5::1"}) {
      lines += SshdLine(own) + "\n";
    }
    lines += SshdLine("2001:db8:5::99") + "\n";
  }
  for (int i = 0; i < 5; ++i) lines += SshdLine("203.0.113.7") + "\n";
  AppendFile(auth_, lines);
  ASSERT_TRUE(WaitFor([&] { return Elements("banned_v4").contains("203.0.113.7"); },
                      std::chrono::seconds(20)))
      << d.Log();
  EXPECT_EQ(Elements("banned_v4"), std::set<std::string>{"203.0.113.7"}) << d.Log();
  EXPECT_EQ(Elements("banned_v6"), std::set<std::string>{"2001:db8:5::99"}) << d.Log();
}

}  // namespace
}  // namespace tavrind::testing
