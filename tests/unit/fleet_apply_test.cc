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
  // All 10,000 go out in one pipeline, before B has applied the first.
  redisContext* sender = redisConnectUnix(redis_.socket().c_str());
  ASSERT_TRUE(sender != nullptr && sender->err == 0);
  constexpr int kBans = 10'000;
  std::vector<std::string> want;
  const int64_t now = WallNow();
  for (int i = 0; i < kBans; ++i) {
    // 100.0.x.y: public addresses, unlike 10.x.
    const std::string ip = "100.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    const std::string wire =
        Encode({"sshd", ip, 3600, now, "A", "fail from " + ip}, b.settings.Key);
    const char* argv[] = {"PUBLISH", "tavrind:bans", wire.c_str()};
    const size_t lens[] = {7, 12, wire.size()};
    ASSERT_EQ(redisAppendCommandArgv(sender, 3, argv, lens), REDIS_OK);
    want.push_back(ip + " fleet:A");
  }
  for (int i = 0; i < kBans; ++i) {
    void* reply = nullptr;
    ASSERT_EQ(redisGetReply(sender, &reply), REDIS_OK);
    freeReplyObject(reply);
  }
  redisFree(sender);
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

}  // namespace
}  // namespace tavrind::fleet
