// The fleet in one process, on a real redis-server: two fleets with their own managers
// share a ban made on another thread; 10,000 remote bans sent at once are applied in order
// and without loss; bans made while Redis is away are sent once it is back.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "executor/executor.h"
#include "fleet/fleet.h"
#include "fleet/message.h"
#include "jail/jail.h"
#include "support/test_support.h"

namespace tavrind::fleet {
namespace {

using testing::WaitFor;

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One server of the fleet: a jail, its manager (commands recorded), its analyzer's
// screens and its fleet.
struct Server {
  Server(const std::string& host, const std::string& redis) {
    jail.Name = "sshd";
    jail.Enabled = true;
    jail.MaxRetries = 1;
    jail.BanTime = std::chrono::hours(1);
    jail.Rules = {{"fail from (?P<ip>\\S+)", 0}};
    jail.Actions = {{"record", "ban {{.IP}} {{.LogPath}}", "unban {{.IP}}"}};
    jail.Fleet = true;
    settings.Redis = redis;
    settings.Key = std::string(32, 'k');
    settings.Prefix = "tavrind";
    settings.HostName = host;
    manager = jail::NewManager(jail, runner, base::SteadyClock::Instance(),
                               base::TimerQueue::Driver::kCaller);
    analyzer = analyzer::NewAnalyzer(jail, {"203.0.113.99", "2001:db8::10"});
    fleet = std::make_unique<Fleet>(settings);
    fleet->Join("sshd", *manager, *analyzer);
  }
  // The addresses banned so far, in order, with the path their event carried.
  std::vector<std::string> Bans() {
    for (const auto& call : runner.Take()) {
      if (call.kind == executor::ActionKind::kBan)
        bans.push_back(call.event.IP + " " + call.event.LogPath);
    }
    return bans;
  }

  config::Jail jail;
  config::FleetSettings settings;
  executor::RecordingRunner runner;
  std::unique_ptr<jail::Manager> manager;
  std::unique_ptr<analyzer::Analyzer> analyzer;
  std::unique_ptr<Fleet> fleet;
  std::vector<std::string> bans;
};

class FleetApplyTest : public ::testing::Test {
 protected:
  // Publishes every message on the fleet's channel in one pipeline, then reads the replies:
  // all of them go out before a receiver has applied the first.
  void PublishAll(const std::vector<std::string>& wires) {
    redisContext* sender = redisConnectUnix(redis_.socket().c_str());
    ASSERT_TRUE(sender != nullptr && sender->err == 0);
    for (const std::string& wire : wires) {
      const char* argv[] = {"PUBLISH", "tavrind:bans", wire.c_str()};
      const size_t lens[] = {7, 12, wire.size()};
      ASSERT_EQ(redisAppendCommandArgv(sender, 3, argv, lens), REDIS_OK);
    }
    for (size_t i = 0; i < wires.size(); ++i) {
      void* reply = nullptr;
      ASSERT_EQ(redisGetReply(sender, &reply), REDIS_OK);
      freeReplyObject(reply);
    }
    redisFree(sender);
  }

  testing::CapturedLog log_;
  testing::RedisServer redis_;
};

TEST_F(FleetApplyTest, BanOnOneThreadReachesTheOtherFleet) {
  Server a("A", redis_.Address()), b("B", redis_.Address());
  a.fleet->Start();
  b.fleet->Start();
  ASSERT_TRUE(WaitFor([&] {
    size_t connected = 0;
    for (const std::string& l : log_.Lines()) connected += l.starts_with("🌐 [fleet] Connected");
    return connected == 2;
  }));
  std::thread ban_consumer([&] {
    a.manager->BanIP({"192.0.2.1", "sshd", "fail from 192.0.2.1", "/var/log/auth.log"});
  });
  ban_consumer.join();
  ASSERT_TRUE(WaitFor([&] { return b.Bans().size() == 1; }))
      << testing::ReadFileOrEmpty(log_.path());
  EXPECT_EQ(b.Bans(), std::vector<std::string>{"192.0.2.1 fleet:A"});
  EXPECT_EQ(a.Bans(), std::vector<std::string>{"192.0.2.1 /var/log/auth.log"});
  EXPECT_EQ(a.fleet->dropped(), 0u);
}

TEST_F(FleetApplyTest, TenThousandRemoteBansAreAppliedInOrderWithoutLoss) {
  Server b("B", redis_.Address());
  b.fleet->Start();
  ASSERT_TRUE(WaitFor([&] {
    const auto lines = log_.Lines();
    return !lines.empty() && lines.back().starts_with("🌐 [fleet] Connected");
  }));
  constexpr int kBans = 10'000;
  std::vector<std::string> wires, want;
  const int64_t now = WallNow();
  for (int i = 0; i < kBans; ++i) {
    // 100.0.x.y: public addresses, unlike 10.x.
    const std::string ip = "100.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    wires.push_back(Encode({"sshd", ip, 3600, now, "A", "fail from " + ip}, b.settings.Key));
    want.push_back(ip + " fleet:A");
  }
  PublishAll(wires);
  ASSERT_TRUE(WaitFor([&] { return b.Bans().size() >= kBans; }, std::chrono::seconds(20)))
      << b.Bans().size();
  EXPECT_EQ(b.Bans(), want);
  for (const std::string& l : log_.Lines()) EXPECT_EQ(l.find("Dropped"), std::string::npos) << l;
}

// A remote ban names an address in whatever spelling its sender chose: it is read and
// screened as a local capture is, and banned under its canonical text.
TEST_F(FleetApplyTest, RemoteBansAreReadAndScreenedAsLocalCaptures) {
  Server b("B", redis_.Address());
  b.fleet->Start();
  ASSERT_TRUE(WaitFor([&] {
    const auto lines = log_.Lines();
    return !lines.empty() && lines.back().starts_with("🌐 [fleet] Connected");
  }));
  const int64_t now = WallNow();
  // Refused: the whitelisted 2001:db8::10 and 203.0.113.99, loopback, a name; then banned.
  for (const char* ip :
       {"2001:DB8::10", "2001:db8:0:0::10", "::ffff:203.0.113.99", "203.0.113.099", "127.0.0.01",
        "2130706433", "localhost", "2001:DB8::11", "::ffff:198.51.100.7"}) {
    const std::string wire =
        Encode({"sshd", ip, 3600, now, "A", std::string("fail from ") + ip}, b.settings.Key);
    redis_.Cli({"PUBLISH", "tavrind:bans", wire});
  }
  ASSERT_TRUE(WaitFor([&] { return b.Bans().size() >= 2; }))
      << testing::ReadFileOrEmpty(log_.path());
  EXPECT_EQ(b.Bans(), (std::vector<std::string>{"2001:db8::11 fleet:A", "198.51.100.7 fleet:A"}));
}

TEST_F(FleetApplyTest, BansMadeWhileRedisIsAwayAreSentWhenItIsBack) {
  Timing fast;
  fast.first_retry = std::chrono::milliseconds(50);
  fast.max_retry = std::chrono::milliseconds(200);
  redis_.Stop();
  Server a("A", redis_.Address());
  a.fleet = std::make_unique<Fleet>(a.settings, fast);
  a.fleet->Join("sshd", *a.manager, *a.analyzer);
  a.fleet->Start();
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& l : log_.Lines()) {
      if (l.find("unreachable") != std::string::npos) return true;
    }
    return false;
  }));
  a.manager->BanIP({"192.0.2.7", "sshd", "fail from 192.0.2.7", "/var/log/auth.log"});
  redis_.Start();
  EXPECT_TRUE(WaitFor([&] {
    return redis_.Cli({"EXISTS", "tavrind:ban:sshd:192.0.2.7"}) == "1\n";
  }));
}

// A remote ban is cut to the longest ban the receiving jail could give itself: its
// ban_time, or repeat_bans.max_ban_time where bans grow. A shorter one stays as sent.
TEST_F(FleetApplyTest, RemoteBanLastsNoLongerThanTheJailsOwnLongestBan) {
  struct Case {
    std::string ip;
    int64_t duration_s;
    bool repeat_bans;
    std::string want;
  };
  const Case cases[] = {
      {"198.51.100.1", 3'000'000'000, false, "for 1h0m0s"},
      {"198.51.100.2", 3'000'000'000, true, "for 168h0m0s"},
      {"198.51.100.3", 600, false, "for 10m0s"},
  };
  size_t connected = 0;  // each case's server is connected anew
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Server b("B", redis_.Address());
    if (c.repeat_bans) {
      b.jail.RepeatBans = config::RepeatBanPolicy{};
      b.jail.RepeatBans->MaxBanTime = std::chrono::hours(168);
    }
    b.fleet->Start();
    ++connected;
    ASSERT_TRUE(WaitFor([&] {
      size_t n = 0;
      for (const std::string& l : log_.Lines()) n += l.starts_with("🌐 [fleet] Connected");
      return n == connected;
    }));
    const std::string wire =
        Encode({"sshd", c.ip, c.duration_s, WallNow(), "A", "fail from " + c.ip}, b.settings.Key);
    ASSERT_EQ(redis_.Cli({"PUBLISH", "tavrind:bans", wire}), "1\n");
    const std::string banning = "Banning " + c.ip + " ";
    std::string line;
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& l : log_.Lines()) {
        if (l.find(banning) != std::string::npos) line = l;
      }
      return !line.empty();
    }));
    EXPECT_NE(line.find(banning + c.want + " (fleet ban from A)"), std::string::npos) << line;
  }
}

// Keys under a ban's name that hold no ban (another type, a huge value) are passed over
// and counted: the stored bans around them are all applied on the first connection.
TEST_F(FleetApplyTest, CatchUpPassesOverKeysThatHoldNoBan) {
  redisContext* writer = redisConnectUnix(redis_.socket().c_str());
  ASSERT_TRUE(writer != nullptr && writer->err == 0);
  const auto run = [&](std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    freeReplyObject(
        redisCommandArgv(writer, static_cast<int>(argv.size()), argv.data(), lens.data()));
  };
  const Server sender("A", redis_.Address());
  constexpr int kBans = 200;
  for (int i = 0; i < kBans; ++i) {
    const std::string ip = "100.1.0." + std::to_string(i);
    const std::string wire =
        Encode({"sshd", ip, 3600, WallNow(), "A", "fail from " + ip}, sender.settings.Key);
    run({"SET", "tavrind:ban:sshd:" + ip, wire, "EX", "3600"});
  }
  run({"LPUSH", "tavrind:ban:sshd:0", "x"});
  run({"SET", "tavrind:ban:sshd:big", std::string(4 * 1024 * 1024, 'x')});
  redisFree(writer);

  Server b("B", redis_.Address());
  b.fleet->Start();
  ASSERT_TRUE(WaitFor([&] { return b.Bans().size() >= kBans; })) << b.Bans().size();
  EXPECT_EQ(b.Bans().size(), static_cast<size_t>(kBans));
  size_t connected = 0, lost = 0, passed_over = 0;
  ASSERT_TRUE(WaitFor([&] {
    passed_over = 0;
    for (const std::string& l : log_.Lines()) {
      passed_over += l ==
                     "⚠️ [fleet] Catch-up passed over 2 stored keys that hold no ban (another "
                     "type, or larger than 16 KiB)";
    }
    return passed_over == 1;
  }));
  for (const std::string& l : log_.Lines()) {
    connected += l.starts_with("🌐 [fleet] Connected") || l.starts_with("🌐 [fleet] Reconnected");
    lost += l.starts_with("⚠️ [fleet] Lost Redis");
  }
  EXPECT_EQ(connected, 1u);
  EXPECT_EQ(lost, 0u);
}

// A connection that ends while it catches up is retried after a wait that grows, as for a
// connection that fails: the cause (here SCAN, which Redis refuses) is met again at once.
TEST_F(FleetApplyTest, ACatchUpThatFailsIsRetriedLessAndLessOften) {
  ASSERT_EQ(redis_.Cli({"ACL", "SETUSER", "default", "-scan"}), "OK\n");
  Timing fast;
  fast.first_retry = std::chrono::milliseconds(50);
  fast.max_retry = std::chrono::milliseconds(400);
  Server a("A", redis_.Address());
  a.fleet = std::make_unique<Fleet>(a.settings, fast);
  a.fleet->Join("sshd", *a.manager, *a.analyzer);
  a.fleet->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  a.fleet.reset();
  size_t connects = 0;
  for (const std::string& l : log_.Lines()) {
    connects += l.starts_with("🌐 [fleet] Connected") || l.starts_with("🌐 [fleet] Reconnected");
  }
  // 50, 100, 200, 400, 400 ms: about 6 in 1.5 s, where a fixed 50 ms gave about 30.
  EXPECT_GE(connects, 2u);
  EXPECT_LE(connects, 10u);
}

// Messages that are no valid ban cost one line per interval in all, whatever source they
// claim: the first in full, the rest as a count; each kind is named when it comes first.
// A flood of them is read and dropped fast enough for Redis to keep the subscriber.
TEST_F(FleetApplyTest, DroppedMessagesAreOneLinePerIntervalInAll) {
  Timing quick;
  quick.drop_log_interval = std::chrono::seconds(2);  // longer than the flood takes
  Server b("B", redis_.Address());
  b.fleet = std::make_unique<Fleet>(b.settings, quick);
  b.fleet->Join("sshd", *b.manager, *b.analyzer);
  b.fleet->Start();
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& l : log_.Lines()) {
      if (l.starts_with("🌐 [fleet] Connected")) return true;
    }
    return false;
  }));
  const std::string other_key(32, 'o');
  constexpr int kForged = 3000;
  std::vector<std::string> forged;
  for (int i = 0; i < kForged; ++i) {
    const std::string ip = "100.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    forged.push_back(
        Encode({"sshd", ip, 3600, WallNow(), "host" + std::to_string(i), "x"}, other_key));
  }
  PublishAll(forged);
  PublishAll({Encode({"sshd", "100.3.0.1", 3600, WallNow(), "A", "fail"}, b.settings.Key)});
  ASSERT_TRUE(WaitFor([&] { return b.Bans().size() == 1; }));
  const auto count = [&](std::string_view start) {
    size_t n = 0;
    for (const std::string& l : log_.Lines()) n += l.starts_with(start);
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count("⚠️ [fleet] Dropped 2999 more messages") == 1; }));
  EXPECT_EQ(count("⚠️ [fleet] Dropped a message with a bad signature (claims host \"host0\")"),
            1u);
  EXPECT_EQ(count("⚠️ [fleet] Dropped"), 2u);
  EXPECT_EQ(count("⚠️ [fleet] Lost Redis"), 0u);

  // After a quiet interval the next one is named in full again.
  std::this_thread::sleep_for(quick.drop_log_interval);
  PublishAll({"garbage"});
  EXPECT_TRUE(WaitFor([&] { return count("⚠️ [fleet] Dropped a message: malformed") == 1; }));
}

// Two servers with the same host name (cloned machines) ignore each other's bans, each
// taking them for its own: the first one seen is said once. A server's own bans, and
// those its earlier run stored before it started, are not another server's.
TEST_F(FleetApplyTest, AnotherServerWithOurHostNameIsSaidOnce) {
  const auto twins = [&] {
    size_t n = 0;
    for (const std::string& l : log_.Lines()) {
      n += l ==
           "⚠️ [fleet] Another server also calls itself \"A\": each ignores the other's "
           "bans; give each server its own fleet.host_name";
    }
    return n;
  };
  Server a("A", redis_.Address()), clone("A", redis_.Address());
  // A ban that this name's earlier run stored, from before either started.
  const std::string stored =
      Encode({"sshd", "198.51.100.50", 3600, WallNow() - 60, "A", "fail", "0123456789abcdef"},
             a.settings.Key);
  redis_.Cli({"SET", "tavrind:ban:sshd:198.51.100.50", stored, "EX", "3600"});
  a.fleet->Start();
  clone.fleet->Start();
  ASSERT_TRUE(WaitFor([&] {
    size_t connected = 0;
    for (const std::string& l : log_.Lines()) connected += l.starts_with("🌐 [fleet] Connected");
    return connected == 2;
  }));
  EXPECT_EQ(twins(), 0u);
  for (const std::string ip : {"192.0.2.1", "192.0.2.2"}) {
    std::thread ban_consumer([&] { a.manager->BanIP({ip, "sshd", "fail from " + ip, "/x"}); });
    ban_consumer.join();
  }
  ASSERT_TRUE(WaitFor([&] {
    return redis_.Cli({"EXISTS", "tavrind:ban:sshd:192.0.2.2"}) == "1\n";
  }));
  ASSERT_TRUE(WaitFor([&] { return twins() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(twins(), 1u);
  EXPECT_TRUE(clone.Bans().empty());
}

}  // namespace
}  // namespace tavrind::fleet
