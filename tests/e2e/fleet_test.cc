// Two daemons sharing their bans through a real redis-server on a Unix socket: a ban on A
// reaches B with A's name as the path and is not published back; messages signed with
// another key, replayed or garbled are dropped; B's whitelist and trusted networks hold;
// a daemon started later catches up with the remaining time; both survive a Redis restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "fleet/message.h"
#include "support/test_support.h"

namespace tavrind::testing {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef-fleet";

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Line(const std::string& ip) { return "Dec 14 06:24:04 web1 sshd[1]: fail from " + ip; }

// One daemon of the fleet, in a directory of its own.
struct Member {
  TempDir dir;
  std::string auth, bans;
  std::unique_ptr<DaemonProcess> process;

  void Configure(const std::string& host, const std::string& redis, const std::string& key_file,
                 const std::string& extra_general = "") {
    auth = dir.Write("auth.log", "");
    bans = dir.Path("bans");
    dir.Write("tavrind.yaml", "general:\n" + extra_general +
                                  "  fleet:\n"
                                  "    redis: " +
                                  redis +
                                  "\n"
                                  "    key_file: " +
                                  key_file +
                                  "\n"
                                  "    host_name: " +
                                  host +
                                  "\n"
                                  "jails:\n"
                                  "  - name: sshd\n"
                                  "    enabled: true\n"
                                  "    fleet: true\n"
                                  "    log_paths: [" +
                                  auth +
                                  "]\n"
                                  "    max_retries: 1\n"
                                  "    ban_time: 1h\n"
                                  "    rules:\n"
                                  "      - regexp: 'fail from (?P<ip>\\S+)'\n"
                                  "    actions:\n"
                                  "      - name: record\n"
                                  "        ban_command: echo ban {{.IP}} {{.LogPath}} >> " +
                                  bans +
                                  "\n"
                                  "        unban_command: echo unban {{.IP}} >> " +
                                  bans + "\n");
  }
  void Start() {
    process = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    ASSERT_TRUE(process->WaitForLog("tavrind is running..."))
        << process->Log() << process->Stdout();
  }
  std::string Log() const { return process->Log(); }
  std::string Bans() const { return ReadFileOrEmpty(bans); }
  bool WaitForBan(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitFor([&] { return Bans().find(text) != std::string::npos; }, timeout);
  }
};

// The duration in "Banning <ip> for <duration> (fleet ban from <host>)", or "".
std::string FleetBanDuration(const std::string& log, const std::string& ip,
                             const std::string& host) {
  const std::string head = "Banning " + ip + " for ";
  const size_t at = log.find(head);
  if (at == std::string::npos) return "";
  const size_t end = log.find(" (fleet ban from " + host + ")", at);
  if (end == std::string::npos) return "";
  return log.substr(at + head.size(), end - at - head.size());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_file_ = keys_.Write("fleet.key", kKey);
    ASSERT_EQ(chmod(key_file_.c_str(), 0600), 0);
  }
  void Configure(Member& m, const std::string& host, const std::string& extra = "") {
    m.Configure(host, redis_.Address(), key_file_, extra);
  }
  void StartConnected(Member& m) {
    m.Start();
    ASSERT_TRUE(m.process->WaitForLog("🌐 [fleet] Connected to Redis at " + redis_.Address()))
        << m.Log();
  }
  std::string Publish(const fleet::BanMessage& m, const std::string& key = kKey) {
    return redis_.Cli({"PUBLISH", "tavrind:bans", fleet::Encode(m, key)});
  }

  RedisServer redis_;
  TempDir keys_;
  std::string key_file_;
};

TEST_F(FleetTest, BanOnAReachesBWithAsPathAndIsNotPublishedBack) {
  Member a, b;
  Configure(a, "A");
  Configure(b, "B");
  StartConnected(a);
  StartConnected(b);

  AppendFile(a.auth, Line("203.0.113.5") + "\n");
  ASSERT_TRUE(a.WaitForBan("ban 203.0.113.5 " + a.auth)) << a.Log();
  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.5 fleet:A")) << b.Log();
  EXPECT_NE(b.Log().find("🔒 [sshd] Banning 203.0.113.5 for "), std::string::npos) << b.Log();
  EXPECT_NE(b.Log().find(" (fleet ban from A)\n"), std::string::npos) << b.Log();
  EXPECT_NE(b.Log().find("| LogFile: fleet:A | Reason: \"" + Line("203.0.113.5") + "\""),
            std::string::npos)
      << b.Log();

  // The stored ban is A's, with an expiry of at most the ban time.
  const std::string stored = redis_.Cli({"GET", "tavrind:ban:sshd:203.0.113.5"});
  EXPECT_NE(stored.find("\"host\":\"A\""), std::string::npos) << stored;
  const int ttl = std::stoi(redis_.Cli({"TTL", "tavrind:ban:sshd:203.0.113.5"}));
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);

  // B publishes nothing back, and A ignores its own message: one ban each.
  AppendFile(a.auth, Line("203.0.113.6") + "\n");  // a later ban as a barrier
  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.6 fleet:A")) << b.Log();
  // Had B published A's ban again, the stored ban would now be B's.
  EXPECT_EQ(redis_.Cli({"GET", "tavrind:ban:sshd:203.0.113.5"}), stored);
  EXPECT_EQ(Count(a.Bans(), "ban 203.0.113.5"), 1u) << a.Bans();
  EXPECT_EQ(Count(b.Bans(), "ban 203.0.113.5"), 1u) << b.Bans();
  EXPECT_EQ(a.Log().find("fleet ban from"), std::string::npos) << a.Log();
  EXPECT_EQ(a.Log().find("Dropped"), std::string::npos) << a.Log();
  EXPECT_EQ(b.Log().find("Dropped"), std::string::npos) << b.Log();

  // An address B has banned itself stays as it is when A's ban arrives.
  AppendFile(b.auth, Line("203.0.113.9") + "\n");
  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.9 " + b.auth)) << b.Log();
  ASSERT_TRUE(a.WaitForBan("ban 203.0.113.9 fleet:B")) << a.Log();
  AppendFile(a.auth, Line("203.0.113.9") + "\n");  // banned on A already: no new ban
  AppendFile(a.auth, Line("203.0.113.10") + "\n");
  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.10 fleet:A")) << b.Log();
  EXPECT_EQ(Count(b.Bans(), "ban 203.0.113.9"), 1u) << b.Bans();
}

// Messages B must drop: none bans, and together they leave one log line (at most one a
// minute in all; the others are counted for the next).
TEST_F(FleetTest, ForgedStaleAndGarbledMessagesAreDroppedAndLogged) {
  Member b;
  Configure(b, "B");
  StartConnected(b);
  const int64_t now = WallNow();
  const fleet::BanMessage good{"sshd", "203.0.113.20", 3600, now, "A", Line("203.0.113.20")};

  // Signed with another key, twice: one line for the source.
  fleet::BanMessage forged = good;
  forged.Host = "mallory";
  Publish(forged, "another key of at least thirty-two bytes");
  Publish(forged, "another key of at least thirty-two bytes");
  fleet::BanMessage stale = good;
  stale.StartUnix = now - 7200;  // a replay of a ban that ended an hour ago
  Publish(stale);
  redis_.Cli({"PUBLISH", "tavrind:bans", "garbage"});
  redis_.Cli({"PUBLISH", "tavrind:bans", std::string(fleet::kMaxMessageSize + 1, 'x')});
  Publish(good);  // then a good one: everything before it has been handled

  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.20 fleet:A")) << b.Log();
  const std::string log = b.Log();
  EXPECT_EQ(Count(log,
                  "⚠️ [fleet] Dropped a message with a bad signature (claims host "
                  "\"mallory\")"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "⚠️ [fleet] Dropped"), 1u) << log;
  EXPECT_EQ(Count(b.Bans(), "ban "), 1u) << b.Bans();
}

TEST_F(FleetTest, AddressesBTrustsAreNotBannedByAsMessage) {
  Member a, b;
  Configure(a, "A");
  Configure(b, "B",
            "  whitelist: [203.0.113.7]\n"
            "  trusted_networks: [198.51.100.0/24]\n");
  StartConnected(a);
  StartConnected(b);
  AppendFile(a.auth,
             Line("203.0.113.7") + "\n" + Line("198.51.100.9") + "\n" + Line("192.0.2.1") + "\n");
  ASSERT_TRUE(b.WaitForBan("ban 192.0.2.1 fleet:A")) << b.Log();
  EXPECT_TRUE(a.WaitForBan("ban 198.51.100.9 " + a.auth)) << a.Log();
  EXPECT_EQ(b.Bans(), "ban 192.0.2.1 fleet:A\n");
  const std::string log = b.Log();
  EXPECT_NE(
      log.find("🛡️ [fleet] [sshd] Refused the ban of \"203.0.113.7\" from \"A\": whitelisted"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("🛡️ [fleet] [sshd] Refused the ban of \"198.51.100.9\" from \"A\": trusted "
               "network"),
      std::string::npos)
      << log;

  // Local and private addresses: a signed message (a member without the screen) is refused.
  Publish({"sshd", "10.1.2.3", 3600, WallNow(), "A", "x"});
  Publish({"sshd", "192.0.2.99", 3600, WallNow(), "A", "x"});
  ASSERT_TRUE(b.WaitForBan("ban 192.0.2.99 fleet:A")) << b.Log();
  EXPECT_NE(b.Log().find("Refused the ban of \"10.1.2.3\" from \"A\": local or private address"),
            std::string::npos);
  EXPECT_EQ(b.Bans().find("10.1.2.3"), std::string::npos);
}

TEST_F(FleetTest, LaterDaemonCatchesUpWithTheRemainingTime) {
  Member a, b;
  Configure(a, "A");
  Configure(b, "B");
  StartConnected(a);
  AppendFile(a.auth, Line("203.0.113.30") + "\n");
  ASSERT_TRUE(a.WaitForBan("ban 203.0.113.30 " + a.auth)) << a.Log();
  ASSERT_TRUE(WaitFor([&] {
    return !redis_.Cli({"GET", "tavrind:ban:sshd:203.0.113.30"}).empty() &&
           redis_.Cli({"GET", "tavrind:ban:sshd:203.0.113.30"}) != "\n";
  }));
  // A ban stored by a host that is gone, half of it over.
  const fleet::BanMessage half{"sshd", "203.0.113.31", 3600, WallNow() - 1800, "C", "y"};
  redis_.Cli({"SET", "tavrind:ban:sshd:203.0.113.31", fleet::Encode(half, kKey), "EX", "1800"});

  StartConnected(b);
  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.30 fleet:A")) << b.Log();
  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.31 fleet:C")) << b.Log();
  const std::string log = b.Log();
  // Half of C's ban was over; a second or two may pass before B reads it.
  const std::string half_left = FleetBanDuration(log, "203.0.113.31", "C");
  EXPECT_TRUE(half_left == "30m0s" || (half_left.starts_with("29m5") && half_left.size() == 6))
      << log;
  const std::string a_left = FleetBanDuration(log, "203.0.113.30", "A");
  EXPECT_TRUE(a_left == "1h0m0s" || (a_left.starts_with("59m") && a_left.ends_with("s"))) << log;
}

TEST_F(FleetTest, BothReconnectAfterRedisRestartsAndBanLocallyMeanwhile) {
  Member a, b;
  Configure(a, "A");
  Configure(b, "B");
  StartConnected(a);
  StartConnected(b);

  redis_.Stop();
  // B notices when its subscription ends; A when it next uses Redis.
  ASSERT_TRUE(b.process->WaitForLog("⚠️ [fleet] Lost Redis at " + redis_.Address())) << b.Log();
  AppendFile(a.auth, Line("203.0.113.40") + "\n");
  ASSERT_TRUE(a.WaitForBan("ban 203.0.113.40 " + a.auth)) << a.Log();  // local bans go on
  redis_.Start();
  ASSERT_TRUE(a.process->WaitForLog("🌐 [fleet] Reconnected to Redis at " + redis_.Address(),
                                    std::chrono::seconds(40)))
      << a.Log();
  ASSERT_TRUE(b.process->WaitForLog("🌐 [fleet] Reconnected to Redis at " + redis_.Address(),
                                    std::chrono::seconds(40)))
      << b.Log();
  AppendFile(a.auth, Line("203.0.113.41") + "\n");
  ASSERT_TRUE(b.WaitForBan("ban 203.0.113.41 fleet:A")) << b.Log();
  EXPECT_EQ(Count(a.Log(), "Lost Redis"), 1u) << a.Log();
  EXPECT_EQ(Count(b.Log(), "Lost Redis"), 1u) << b.Log();
}

TEST_F(FleetTest, UnreachableRedisAtStartIsOneMessageAndLocalBansGoOn) {
  redis_.Stop();
  Member a;
  Configure(a, "A");
  a.Start();
  ASSERT_TRUE(
      a.process->WaitForLog("⚠️ [fleet] Redis at " + redis_.Address() + " unreachable: "))
      << a.Log();
  AppendFile(a.auth, Line("203.0.113.50") + "\n");
  ASSERT_TRUE(a.WaitForBan("ban 203.0.113.50 " + a.auth)) << a.Log();
  redis_.Start();
  ASSERT_TRUE(a.process->WaitForLog("🌐 [fleet] Connected to Redis at " + redis_.Address(),
                                    std::chrono::seconds(40)))
      << a.Log();
  EXPECT_EQ(Count(a.Log(), "unreachable"), 1u) << a.Log();
  // The ban made meanwhile was queued and is shared now.
  EXPECT_TRUE(WaitFor([&] {
    return redis_.Cli({"EXISTS", "tavrind:ban:sshd:203.0.113.50"}) == "1\n";
  }));
}

}  // namespace
}  // namespace tavrind::testing
