// Three daemons counting their strikes together (fleet_strikes) through a real
// redis-server on a Unix socket: an attack spread below every server's own threshold is
// banned on all three at the fleet's fifth failure, whatever their clocks say; a success
// line forgets the address in the fleet; with Redis stopped each server still bans on its
// own count, and counting together resumes after the restart.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef-fleet";

std::string Failure(const std::string& ip) {
  return "Dec 14 06:24:04 web1 sshd[1]: Failed password for root from " + ip + " port 22 ssh2\n";
}
std::string Success(const std::string& ip) {
  return "Dec 14 06:24:04 web1 sshd[1]: Accepted password for root from " + ip + " port 22 ssh2\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Member {
  TempDir dir;
  std::string host, auth, bans;
  std::unique_ptr<DaemonProcess> process;

  void Configure(const std::string& name, const std::string& redis, const std::string& key_file) {
    host = name;
    auth = dir.Write("auth.log", "");
    bans = dir.Path("bans");
    dir.Write("tavrind.yaml",
              "general:\n"
              "  fleet:\n"
              "    redis: " +
                  redis +
                  "\n"
                  "    key_file: " +
                  key_file +
                  "\n"
                  "    host_name: " +
                  name +
                  "\n"
                  "jails:\n"
                  "  - name: sshd\n"
                  "    enabled: true\n"
                  "    fleet: true\n"
                  "    fleet_strikes: true\n"
                  "    log_paths: [" +
                  auth +
                  "]\n"
                  "    max_retries: 5\n"
                  "    find_time: 10m\n"
                  "    ban_time: 1h\n"
                  "    rules:\n"
                  "      - regexp: 'Failed password for \\S+ from (?P<ip>\\S+) port'\n"
                  "      - regexp: 'Accepted password for \\S+ from (?P<ip>\\S+) port'\n"
                  "        forgets: true\n"
                  "    actions:\n"
                  "      - name: record\n"
                  "        ban_command: echo ban {{.IP}} {{.LogPath}} >> " +
                  bans +
                  "\n"
                  "        unban_command: echo unban {{.IP}} >> " +
                  bans + "\n");
  }
  // `clock_shift_s`: how far this daemon's wall clock is off.
  void Start(const std::string& redis, int clock_shift_s = 0) {
    ::setenv("TAVRIND_TEST_CLOCK_SHIFT_S", std::to_string(clock_shift_s).c_str(), 1);
    process = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    ::unsetenv("TAVRIND_TEST_CLOCK_SHIFT_S");
    ASSERT_TRUE(process->WaitForLog("🌐 [fleet] Connected to Redis at " + redis)) << Log();
  }
  void Fail(const std::string& ip, int times = 1) const {
    std::string lines;
    for (int i = 0; i < times; ++i) lines += Failure(ip);
    AppendFile(auth, lines);
  }
  std::string Log() const { return process ? process->Log() : ""; }
  std::string Bans() const { return ReadFileOrEmpty(bans); }
  bool WaitForBan(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitFor([&] { return Bans().find(text) != std::string::npos; }, timeout);
  }
};

class FleetStrikesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_file_ = keys_.Write("fleet.key", kKey);
    ASSERT_EQ(chmod(key_file_.c_str(), 0600), 0);
  }
  // Three configured members, started with these clock shifts.
  void StartAll(std::array<int, 3> shifts = {0, 0, 0}) {
    const char* names[] = {"A", "B", "C"};
    for (size_t i = 0; i < 3; ++i) {
      members_[i] = std::make_unique<Member>();
      members_[i]->Configure(names[i], redis_.Address(), key_file_);
      members_[i]->Start(redis_.Address(), shifts[i]);
    }
  }
  Member& A() { return *members_[0]; }
  Member& B() { return *members_[1]; }
  Member& C() { return *members_[2]; }

  std::string SharedCount(const std::string& ip) {
    std::string v = redis_.Cli({"GET", "tavrind:strikes:sshd:" + ip});
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  bool WaitForCount(const std::string& ip, const std::string& count) {
    return WaitFor([&] { return SharedCount(ip) == count; });
  }
  std::string AllLogs() { return A().Log() + B().Log() + C().Log(); }

  // Two failures on A and two on B leave everyone below the threshold; C's one failure
  // reaches the fleet's five: C bans on its own line, A and B apply C's ban.
  void SpreadAttackIsBannedEverywhere(const std::string& ip) {
    A().Fail(ip, 2);
    B().Fail(ip, 2);
    ASSERT_TRUE(WaitForCount(ip, "4")) << SharedCount(ip) << AllLogs();
    for (Member* m : {&A(), &B(), &C()}) EXPECT_EQ(m->Bans().find(ip), std::string::npos);
    C().Fail(ip);
    ASSERT_TRUE(C().WaitForBan("ban " + ip + " " + C().auth)) << C().Log();
    ASSERT_TRUE(A().WaitForBan("ban " + ip + " fleet:C")) << A().Log();
    ASSERT_TRUE(B().WaitForBan("ban " + ip + " fleet:C")) << B().Log();
    EXPECT_NE(C().Log().find("NOTICE  [sshd] Ban " + ip + " (5 strikes across the fleet)"),
              std::string::npos)
        << C().Log();
    EXPECT_EQ(Count(C().Log(), "🔒 [sshd] Banning " + ip + " for 1h0m0s\n"), 1u) << C().Log();
    // The count that reached the threshold is gone with the ban.
    EXPECT_EQ(redis_.Cli({"EXISTS", "tavrind:strikes:sshd:" + ip}), "0\n");
  }

  RedisServer redis_;
  TempDir keys_;
  std::string key_file_;
  std::array<std::unique_ptr<Member>, 3> members_;
};

TEST_F(FleetStrikesTest, SpreadAttackIsBannedOnAllAtTheFleetsThresholdWhateverTheClocks) {
  struct Case {
    const char* name;
    std::array<int, 3> shifts;
    const char* ip;
  };
  const Case cases[] = {
      {"clocks agree", {0, 0, 0}, "203.0.113.5"},
      // Minutes apart: beyond the minute a ban's date may lie in the future.
      {"clocks minutes apart", {+300, -420, +90}, "203.0.113.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAll(c.shifts);
    SpreadAttackIsBannedEverywhere(c.ip);
    // A strike record in Redis holds a count, never a line.
    A().Fail("203.0.113.99");
    ASSERT_TRUE(WaitForCount("203.0.113.99", "1"));
    EXPECT_EQ(redis_.Cli({"TYPE", "tavrind:strikes:sshd:203.0.113.99"}), "string\n");
    const int ttl = std::stoi(redis_.Cli({"TTL", "tavrind:strikes:sshd:203.0.113.99"}));
    EXPECT_GT(ttl, 590);
    EXPECT_LE(ttl, 600);
    EXPECT_EQ(Count(AllLogs(), "Dropped"), 0u) << AllLogs();
    redis_.Cli({"FLUSHALL"});
  }
}

TEST_F(FleetStrikesTest, SuccessOnBForgetsTheAddressInTheFleet) {
  StartAll();
  const std::string ip = "203.0.113.20";
  A().Fail(ip, 2);
  B().Fail(ip, 2);
  ASSERT_TRUE(WaitForCount(ip, "4")) << AllLogs();
  AppendFile(B().auth, Success(ip));
  ASSERT_TRUE(WaitFor([&] {
    return redis_.Cli({"EXISTS", "tavrind:strikes:sshd:" + ip}) == "0\n";
  })) << SharedCount(ip);
  // Strikes and a success in one write reach the fleet together: only the strike after the
  // success counts, in the order of the lines.
  const std::string other = "203.0.113.22";
  AppendFile(A().auth, Failure(other) + Failure(other) + Success(other) + Failure(other));
  ASSERT_TRUE(WaitForCount(other, "1")) << SharedCount(other) << A().Log();
  // Four more failures: had the success not forgotten the four before (or counted itself),
  // the first of them would have banned.
  A().Fail(ip);
  B().Fail(ip);
  C().Fail(ip);
  A().Fail(ip);
  ASSERT_TRUE(WaitForCount(ip, "4")) << SharedCount(ip) << AllLogs();
  for (Member* m : {&A(), &B(), &C()}) EXPECT_EQ(m->Bans(), "") << m->Log();

  // A success line never lifts a ban, nor counts: the fifth failure bans on all three.
  C().Fail(ip);
  ASSERT_TRUE(C().WaitForBan("ban " + ip + " " + C().auth)) << C().Log();
  ASSERT_TRUE(A().WaitForBan("ban " + ip + " fleet:C")) << A().Log();
  AppendFile(A().auth, Success(ip));
  A().Fail("203.0.113.21", 5);  // a local ban on A, as a barrier for the success line
  ASSERT_TRUE(A().WaitForBan("ban 203.0.113.21 " + A().auth)) << A().Log();
  EXPECT_EQ(Count(A().Bans(), "unban"), 0u) << A().Bans();
}

TEST_F(FleetStrikesTest, RedisStoppedMeanwhileLocalBansGoOnAndCountingResumes) {
  StartAll();
  A().Fail("203.0.113.30", 2);
  ASSERT_TRUE(WaitForCount("203.0.113.30", "2"));

  redis_.Stop();
  for (Member* m : {&A(), &B(), &C()}) {
    ASSERT_TRUE(m->process->WaitForLog("⚠️ [fleet] Lost Redis at " + redis_.Address()))
        << m->Log();
  }
  // Counting goes on locally: A's own threshold still bans.
  A().Fail("203.0.113.31", 5);
  ASSERT_TRUE(A().WaitForBan("ban 203.0.113.31 " + A().auth)) << A().Log();

  redis_.Start();
  for (Member* m : {&A(), &B(), &C()}) {
    ASSERT_TRUE(m->process->WaitForLog("🌐 [fleet] Reconnected to Redis at " + redis_.Address(),
                                       std::chrono::seconds(40)))
        << m->Log();
  }
  SpreadAttackIsBannedEverywhere("203.0.113.32");
  for (Member* m : {&A(), &B(), &C()}) EXPECT_EQ(Count(m->Log(), "Lost Redis"), 1u) << m->Log();
}

// Keys of the counting namespace that hold no count (another type, a long text, an
// absurd or a negative count, one in another spelling) are replaced: counting goes on,
// nothing bans at once and nothing is held off.
TEST_F(FleetStrikesTest, HostileKeysInTheCountingNamespaceAreReplaced) {
  StartAll();
  redis_.Cli({"HSET", "tavrind:strikes:sshd:203.0.113.40", "f", "v"});
  const std::pair<std::string, std::string> planted[] = {
      {"203.0.113.41", std::string(100000, 'x')},
      {"203.0.113.42", "99999999999"},
      {"203.0.113.44", "-1000000"},
      {"203.0.113.45", "007"},
  };
  for (const auto& [ip, value] : planted) {
    redis_.Cli({"SET", "tavrind:strikes:sshd:" + ip, value});
  }
  A().Fail("203.0.113.40");
  for (const auto& [ip, value] : planted) A().Fail(ip);
  ASSERT_TRUE(WaitForCount("203.0.113.40", "1")) << A().Log();
  for (const auto& [ip, value] : planted) {
    ASSERT_TRUE(WaitForCount(ip, "1")) << ip << " " << SharedCount(ip) << A().Log();
  }
  EXPECT_EQ(A().Bans(), "");
  SpreadAttackIsBannedEverywhere("203.0.113.43");
}

}  // namespace
}  // namespace tavrind::testing
