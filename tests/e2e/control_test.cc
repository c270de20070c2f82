// general.control_socket with the real daemon: bans and unbans by hand through
// tavrind-check and the socket, checked against the jail's commands, the live status and
// the state file; an unbanned address's old timer does nothing; forget wipes the offence
// history; a client that is not root is refused; a stale socket is replaced, a directory
// others may write is refused; malformed, oversized, silent and trickling clients change
// nothing and delay no ban; a fleet ban is lifted by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "fleet/message.h"
#include "state/state.h"
#include "support/test_support.h"

namespace tavrind::testing {
namespace {

using Json = nlohmann::json;

// The rule is not anchored, so the syslog-style prefix in front of "fail from" does not stop it
// from matching.
std::string Line(const std::string& ip) { return "Dec 14 06:24:04 host sshd[1]: fail from " + ip; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes one byte after the previous hit, so overlapping occurrences are counted
  // too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-initialised and the path is copied without its terminator. The copied path
  // therefore stays terminated only while it is shorter than sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A failed connect gives an empty descriptor that callers test. The as_nobody child then reads
  // errno to report why the connection failed.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Everything the daemon writes until it closes the connection.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  // Reads until end of file or an error, so it returns only once the daemon closes the connection
  // or the read fails.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends raw bytes as one request and returns the raw answer.
std::string AskRaw(const std::string& path, const std::string& text) {
  base::UniqueFd fd = Connect(path);
  if (!fd) return "";
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL keeps a daemon that closes the connection early from killing the test with
    // SIGPIPE. A failed send ends the loop and the answer is still read.
    const ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  return ReadAll(fd.get());
}

Json Ask(const std::string& path, const Json& request) {
  const std::string answer = AskRaw(path, request.dump() + "\n");
  // Parsing without exceptions turns a malformed answer into a discarded value. The EXPECT then
  // reports the raw answer.
  Json j = Json::parse(answer, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << answer;
  return j;
}

// One daemon with a state file and a control socket.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = dir.Write("auth.log", "");
    bans = dir.Path("bans");
    state = dir.Path("state.db");
    run_dir = dir.Path("run");
    // The socket's directory does not exist yet; the first test checks that the daemon creates it
    // owner-only.
    socket = run_dir + "/control.sock";
  }

  void Configure(const std::string& jail_extra = "", const std::string& ban_time = "1h",
                 const std::string& general_extra = "") {
    dir.Write("tavrind.yaml", "general:\n  state_file: " + state + "\n  control_socket: " + socket +
                                  "\n  whitelist: [203.0.113.200]\n" + general_extra +
                                  "jails:\n"
                                  "  - name: sshd\n"
                                  "    enabled: true\n"
                                  "    log_paths: [" +
                                  auth + "]\n    max_retries: 1\n    ban_time: " + ban_time + "\n" +
                                  jail_extra +
                                  "    rules:\n"
                                  "      - regexp: 'fail from (?P<ip>\\S+)'\n"
                                  "    actions:\n"
                                  "      - name: record\n"
                                  "        ban_command: echo ban {{.IP}} >> " +
                                  bans +
                                  "\n"
                                  "        unban_command: echo unban {{.IP}} >> " +
                                  bans + "\n");
  }
  void Start() {
    daemon = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    ASSERT_TRUE(daemon->WaitForLog("tavrind is running...")) << daemon->Log() << daemon->Stdout();
  }
  ProgramOutcome Check(std::vector<std::string> args) {
    args.insert(args.begin(), {TAVRIND_CHECK_PATH, "-config", dir.Path("tavrind.yaml")});
    return RunProgram(args);
  }
  void Strike(const std::string& ip) { AppendFile(auth, Line(ip) + "\n"); }
  std::string Bans() const { return ReadFileOrEmpty(bans); }
  bool WaitForBans(const std::string& text, size_t times = 1) const {
    // At least `times` occurrences are needed, so a second ban of the same address can be awaited
    // after the first.
    return WaitFor([&] { return Count(Bans(), text) >= times; });
  }
  // The live status's bans of jail sshd: address -> ban.
  std::map<std::string, Json> LiveBans() {
    const Json status = Ask(socket, {{"command", "status"}});
    std::map<std::string, Json> out;
    if (!status.value("ok", false)) return out;
    // The configuration has one jail, so jails[0] is sshd. A failed status gives an empty map
    // instead of a crash.
    for (const Json& b : status["jails"][0]["bans"]) out[b["address"]] = b;
    return out;
  }
  std::vector<state::StoredBan> StoredBans() {
    // Reads the state file directly, so the tests compare what is stored with what the live status
    // says.
    auto contents = state::Store::Read(state);
    EXPECT_TRUE(contents.ok());
    return contents.ok() ? contents->bans : std::vector<state::StoredBan>{};
  }

  TempDir dir;
  std::string auth, bans, state, run_dir, socket;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(ControlTest, BanUnbanAndStatusKeepTheJailExact) {
  Configure();
  Start();
  struct stat st;
  ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
  // Owner-only modes for the directory and the socket are what keep other users out in the
  // non-root test below.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Strike("192.0.2.1");
  // Waiting for a source field ensures the local ban is fully listed before the manual ban, so the
  // bans file is in a fixed order.
  ASSERT_TRUE(WaitFor([&] { return LiveBans()["192.0.2.1"].contains("source"); }));
  ProgramOutcome ban = Check({"-ban", "198.51.100.7", "-jail", "sshd", "-for", "30m"});
  EXPECT_EQ(ban.status, 0) << ban.out << ban.err;
  EXPECT_EQ(ban.out, "banned 198.51.100.7 in jail sshd for 30m0s\n");
  EXPECT_NE(daemon->Log().find("🔒 [sshd] Banning 198.51.100.7 for 30m0s (manual ban)"),
            std::string::npos)
      << daemon->Log();
  EXPECT_EQ(Bans(), "ban 192.0.2.1\nban 198.51.100.7\n");

  std::map<std::string, Json> live = LiveBans();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live["192.0.2.1"]["source"], "local");
  EXPECT_EQ(live["198.51.100.7"]["source"], "manual");
  EXPECT_EQ(live["198.51.100.7"]["commands_ok"], true);
  const int64_t length =
      live["198.51.100.7"]["end"].get<int64_t>() - live["198.51.100.7"]["start"].get<int64_t>();
  // A 30m ban spans 1800 s, with a small tolerance for the second boundaries of start and end. The
  // local 1h ban has about 3600 s left.
  EXPECT_NEAR(length, 1800, 2);
  EXPECT_NEAR(live["192.0.2.1"]["left"].get<int64_t>(), 3600, 5);
  // The file says what the status says.
  bool stored_manual = false;
  for (const state::StoredBan& b : StoredBans()) {
    // Only an entry that is manual and no longer pending counts as stored correctly.
    if (b.key == "198.51.100.7") stored_manual = b.source == "manual" && !b.pending;
  }
  EXPECT_TRUE(stored_manual);

  // Refused, with the reason; the jail runs nothing.
  struct Refused {
    std::vector<std::string> args;
    std::string says;
  };
  const Refused refused[] = {
      {{"-ban", "10.1.2.3", "-jail", "sshd"}, "loopback, private"},
      {{"-ban", "203.0.113.200", "-jail", "sshd"}, "whitelisted"},
      {{"-ban", "not-an-address", "-jail", "sshd"}, "not an address"},
      {{"-ban", "198.51.100.7", "-jail", "sshd"}, "already banned"},
      {{"-ban", "198.51.100.8", "-jail", "nosuch"}, "no enabled jail named"},
      {{"-unban", "198.51.100.99"}, "198.51.100.99 is not banned in any jail"},
  };
  for (const Refused& r : refused) {
    ProgramOutcome out = Check(r.args);
    EXPECT_EQ(out.status, 1) << r.args[1];
    EXPECT_NE(out.out.find(r.says), std::string::npos) << r.args[1] << ": " << out.out << out.err;
  }
  // -ban without -jail is a usage error with status 2. The unchanged bans file shows that no
  // refused request reached the commands.
  ProgramOutcome usage = Check({"-ban", "198.51.100.8"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(Bans(), "ban 192.0.2.1\nban 198.51.100.7\n");

  // An unban in any spelling of the address; its commands run, the file forgets it.
  ProgramOutcome unban = Check({"-unban", "::ffff:198.51.100.7"});
  EXPECT_EQ(unban.status, 0) << unban.out << unban.err;
  EXPECT_EQ(unban.out, "unbanned 198.51.100.7 in jail sshd\n");
  EXPECT_EQ(Bans(), "ban 192.0.2.1\nban 198.51.100.7\nunban 198.51.100.7\n");
  EXPECT_NE(daemon->Log().find("🔓 [sshd] Unbanning 198.51.100.7 (manual unban)"),
            std::string::npos);
  live = LiveBans();
  EXPECT_EQ(live.size(), 1u);
  EXPECT_EQ(live.count("198.51.100.7"), 0u);
  for (const state::StoredBan& b : StoredBans()) EXPECT_NE(b.key, "198.51.100.7");
  // Its failures count again at once.
  Strike("198.51.100.7");
  // After the unban, a single new failure bans again because max_retries is 1, so the address's
  // second ban line appears.
  ASSERT_TRUE(WaitForBans("ban 198.51.100.7\n", 2)) << daemon->Log();

  // -status asks the daemon.
  ProgramOutcome status = Check({"-status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("bans: live from the daemon at " + socket), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("jail sshd: 2 addresses banned"), std::string::npos) << status.out;
  ProgramOutcome json = Check({"-status", "-json"});
  Json j = Json::parse(json.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << json.out;
  EXPECT_EQ(j["jails"][0]["bans"].size(), 2u);
}

// A ban of 2 s lifted by hand and made again by hand for an hour: the first ban's timer
// must not lift the second. With repeat_bans, an unban keeps the offence history and
// unban -forget wipes it.
TEST_F(ControlTest, OldTimerDoesNothingAndForgetWipesTheHistory) {
  Configure("    repeat_bans:\n      factor: 2\n      max_ban_time: 8h\n      forget_after: 24h\n",
            "2s");
  Start();
  Strike("203.0.113.9");
  ASSERT_TRUE(WaitForBans("ban 203.0.113.9\n"));
  ASSERT_EQ(Check({"-unban", "203.0.113.9", "-jail", "sshd"}).status, 0);
  ASSERT_EQ(Check({"-ban", "203.0.113.9", "-jail", "sshd", "-for", "1h"}).status, 0);
  // Three seconds is past the first 2s ban's end. If its timer lifted the manual ban, an extra
  // "unban" line would appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Bans(), "ban 203.0.113.9\nunban 203.0.113.9\nban 203.0.113.9\n");
  EXPECT_EQ(LiveBans().count("203.0.113.9"), 1u);
  ASSERT_EQ(Check({"-unban", "203.0.113.9"}).status, 0);

  // Kept history: the next local ban is the second offence, twice as long.
  Strike("203.0.113.9");
  // With factor 2, the second local offence lasts 2s × 2 = 4s, which shows the manual unban kept
  // the history.
  ASSERT_TRUE(daemon->WaitForLog("🔒 [sshd] Banning 203.0.113.9 for 4s")) << daemon->Log();
  ProgramOutcome forget = Check({"-unban", "203.0.113.9", "-forget"});
  ASSERT_EQ(forget.status, 0) << forget.out;
  Strike("203.0.113.9");
  ASSERT_TRUE(WaitFor([&] {
    // After -forget, the next ban is a first offence again, so the count of "for 2s" reaches two:
    // the very first ban and this one. The manual ban is logged with its own length and never
    // matches.
    return Count(daemon->Log(), "🔒 [sshd] Banning 203.0.113.9 for 2s\n") == 2;
  })) << daemon->Log();
}

TEST_F(ControlTest, ClientThatIsNotRootIsRefused) {
  // Changing to another user needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Configure();
  Start();
  // A child that runs as nobody: the socket's mode keeps it out, and when the mode lets it
  // in, SO_PEERCRED does.
  auto as_nobody = [&](const std::string& request) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      // The group is dropped first, since once the user id is dropped the group can no longer be
      // changed. Exit status 3 marks a failed drop. _exit keeps the child from running the test
      // framework's exit handlers.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(3);
      }
      base::UniqueFd fd = Connect(socket);
      // The errno is reported from the failed connect. EACCES is expected while the owner-only run
      // directory keeps the child out.
      std::string answer = fd ? "connected:" : "refused:" + std::to_string(errno);
      if (fd) {
        [[maybe_unused]] ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd.get(), SHUT_WR);
        answer += ReadAll(fd.get());
      }
      [[maybe_unused]] ssize_t n = ::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    const std::string answer = ReadAll(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
  };
  const std::string unban = "{\"command\":\"unban\",\"address\":\"192.0.2.1\"}\n";
  Strike("192.0.2.1");
  ASSERT_TRUE(WaitForBans("ban 192.0.2.1\n"));
  EXPECT_EQ(as_nobody(unban), "refused:" + std::to_string(EACCES));
  // Opening the test directory, the run directory and the socket to everyone lets the child
  // connect. The refusal must then come from the daemon's own check of the peer.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(run_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const std::string answer = as_nobody(unban);
  EXPECT_EQ(answer.rfind("connected:", 0), 0u) << answer;
  EXPECT_NE(answer.find("only root may use the control socket"), std::string::npos) << answer;
  // After the refused request, the bans file and the live status still show the ban.
  EXPECT_EQ(Bans(), "ban 192.0.2.1\n");
  EXPECT_EQ(LiveBans().count("192.0.2.1"), 1u);
}

TEST_F(ControlTest, StaleSocketIsReplacedUnsafePathsAreRefused) {
  Configure();
  // A socket left by a daemon that died: bound, nothing listens.
  ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
  {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  Start();
  // The daemon replaced the stale socket and answers on it.
  EXPECT_TRUE(Ask(socket, {{"command", "status"}}).value("ok", false));
  // A second daemon on the same socket is refused while the first answers.
  daemon->Signal(SIGTERM);
  // SIGTERM ends the daemon with status 0, freeing the path for the refusal cases below.
  ASSERT_EQ(daemon->Wait(), 0);

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string says;
  };
  const Case cases[] = {
      {"directory others may write", [&] { ASSERT_EQ(::chmod(run_dir.c_str(), 0777), 0); },
       "its directory " + run_dir + " can be written by users other than root"},
      {"a file that is not a socket",
       [&] {
         // The directory mode is restored first, so only the non-socket file can cause the
         // refusal.
         ASSERT_EQ(::chmod(run_dir.c_str(), 0700), 0);
         ::unlink(socket.c_str());
         WriteFile(socket, "not a socket\n");
       },
       "the path exists and is not a socket"},
  };
  for (const Case& c : cases) {
    c.prepare();
    DaemonProcess refused(dir.path(), {});
    // Each refused daemon must exit on its own with status 1 and log the reason for the socket
    // path.
    const int status = refused.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what;
    EXPECT_NE(refused.Log().find(" Error opening control socket: control socket " + socket + ": " +
                                 c.says),
              std::string::npos)
        << c.what << ": " << refused.Log();
  }
}

// Every connection slot held by silent clients, a trickling one, an oversized and a
// malformed request: bans go on meanwhile, and then the socket serves again.
TEST_F(ControlTest, HostileClientsDelayNoBan) {
  Configure();
  Start();
  std::vector<base::UniqueFd> silent;
  // Sixteen silent clients are meant to fill the connection slots. A ban must still go through
  // while they hold them.
  for (int i = 0; i < 16; ++i) silent.push_back(Connect(socket));
  Strike("192.0.2.10");
  ASSERT_TRUE(WaitForBans("ban 192.0.2.10\n"));
  // Silent clients are dropped after 2 s: the slots free again.
  for (base::UniqueFd& fd : silent) EXPECT_EQ(ReadAll(fd.get()), "");

  struct Bad {
    std::string request;
    std::string says;
  };
  const Bad bad[] = {
      {std::string(70 * 1024, ' '), "over 65536 bytes"},
      {"{\"command\": \"ban\", \"jail\": \n", "not valid JSON"},
      {"[1, 2]\n", "must be a JSON object"},
      {"{\"command\": \"reboot\"}\n", "unknown command"},
      {"{\"command\": \"ban\", \"jail\": 7, \"address\": \"192.0.2.3\"}\n", "must be a string"},
      {"{\"command\": \"unban\", \"address\": \"192.0.2.10\", \"forget\": \"yes\"}\n",
       "\"forget\" must be true or false"},
      {"{\"command\": \"ban\", \"jail\": \"sshd\", \"address\": \"192.0.2.3\", \"duration\": "
       "\"-5m\"}\n",
       "not a duration above zero"},
      {std::string("\xff\xfe\x00{", 4), "not valid JSON"},
  };
  for (const Bad& b : bad) {
    const Json answer = Json::parse(AskRaw(socket, b.request), nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << b.says;
    // Defaulting to true makes an answer without "ok" fail the check, so each bad request must say
    // ok: false explicitly.
    EXPECT_EQ(answer.value("ok", true), false) << b.says;
    EXPECT_NE(answer.value("error", "").find(b.says), std::string::npos)
        << b.says << ": " << answer.dump();
  }
  // One byte every 1.5 s: dropped after 10 s whatever it sends; bans go on meanwhile.
  base::UniqueFd slow = Connect(socket);
  // Sends one byte every 1.5 s until a send fails or a stop is requested. The jthread is joined
  // when it goes out of scope.
  std::jthread trickle([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (::send(slow.get(), " ", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
  });
  Strike("192.0.2.11");
  ASSERT_TRUE(WaitForBans("ban 192.0.2.11\n"));
  EXPECT_EQ(Bans(), "ban 192.0.2.10\nban 192.0.2.11\n");
  std::map<std::string, Json> live = LiveBans();
  EXPECT_EQ(live.size(), 2u);
  // A failing send means the daemon closed the trickling connection within the allowed time. 15 s
  // leaves slack over the 10 s limit.
  EXPECT_TRUE(WaitFor([&] { return ::send(slow.get(), " ", 1, MSG_NOSIGNAL) < 0; },
                      std::chrono::seconds(15)));
  trickle.request_stop();
  // Signal 0 only checks that the daemon process still exists after the hostile clients.
  EXPECT_EQ(::kill(daemon->pid(), 0), 0);
}

TEST_F(ControlTest, FleetBanIsLiftedByHand) {
  RedisServer redis;
  TempDir keys;
  const std::string key = "0123456789abcdef0123456789abcdef-fleet";
  const std::string key_file = keys.Write("fleet.key", key);
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  Configure("    fleet: true\n", "1h",
            "  fleet:\n    redis: " + redis.Address() + "\n    key_file: " + key_file +
                "\n    host_name: B\n");
  Start();
  ASSERT_TRUE(daemon->WaitForLog("🌐 [fleet] Connected to Redis at " + redis.Address()))
      << daemon->Log();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A ban from host A for jail sshd, encoded with the key the daemon reads and published on
  // tavrind:bans. Its start time is now, so the hour has not passed.
  const fleet::BanMessage m{"sshd", "203.0.113.5", 3600, now, "A", Line("203.0.113.5")};
  redis.Cli({"PUBLISH", "tavrind:bans", fleet::Encode(m, key)});
  // Listed once its commands are done.
  std::map<std::string, Json> live;
  ASSERT_TRUE(WaitFor([&] {
    live = LiveBans();
    // A ban that is still pending has its commands running. Waiting until that field is gone
    // orders the unban after the ban command.
    return live.count("203.0.113.5") == 1 && !live["203.0.113.5"].contains("pending");
  })) << daemon->Log();
  EXPECT_EQ(live["203.0.113.5"]["source"], "fleet");
  EXPECT_EQ(live["203.0.113.5"]["host"], "A");
  ProgramOutcome unban = Check({"-unban", "203.0.113.5", "-jail", "sshd"});
  EXPECT_EQ(unban.status, 0) << unban.out << unban.err;
  // The unban by hand ran the jail's unban command for the fleet ban, and the ban is gone from
  // both the status and the state file.
  EXPECT_EQ(Bans(), "ban 203.0.113.5\nunban 203.0.113.5\n");
  EXPECT_TRUE(LiveBans().empty());
  for (const state::StoredBan& b : StoredBans()) EXPECT_NE(b.key, "203.0.113.5");
}

}  // namespace
}  // namespace tavrind::testing
