// The ban manager: ban and unban cycle, the exact messages, repeated events, zero ban time,
// failing commands, exact address comparison, two jails banning the same address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jail/jail.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::jail {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using ::tavrind::testing::ReadFileOrEmpty;
using ::tavrind::testing::WaitFor;

class ManagerTest : public ::testing::Test {
 protected:
  // A jail whose one action appends "ban <ip>" / "unban <ip>" to a file of its own.
  config::Jail MakeJail(const std::string& name, base::Duration ban_time) {
    config::Jail jail;
    jail.Name = name;
    jail.Enabled = true;
    jail.BanTime = ban_time;
    const std::string runs = Runs(name);
    jail.Actions = {{"record", "echo ban {{.IP}} >>" + runs, "echo unban {{.IP}} >>" + runs}};
    return jail;
  }
  std::string Runs(const std::string& jail) { return dir_.Path(jail + ".runs"); }
  config::BanEvent Event(const std::string& jail, const std::string& ip) {
    return {ip, jail, "Failed password for root from " + ip, "/var/log/auth.log"};
  }
  std::vector<std::string> LogLines() { return log_.Lines(); }
  size_t CountLines(const std::string& prefix) {
    auto lines = LogLines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  }

  testing::TempDir dir_;
  testing::CapturedLog log_;
};

TEST_F(ManagerTest, BanThenUnbanAfterTheBanTime) {
  config::Jail jail = MakeJail("sshd", milliseconds(50));
  auto m = NewManager(jail);
  EXPECT_FALSE(m->IsBanned("192.0.2.1"));
  m->BanIP(Event("sshd", "192.0.2.1"));
  ASSERT_TRUE(
      WaitFor([&] { return ReadFileOrEmpty(Runs("sshd")) == "ban 192.0.2.1\nunban 192.0.2.1\n"; }));
  ASSERT_TRUE(WaitFor([&] { return !m->IsBanned("192.0.2.1"); }));
  const std::string exec_ban =
      " [EXEC] [sshd] ban (record): echo ban '192.0.2.1' >>" + Runs("sshd");
  const std::string exec_unban =
      " [EXEC] [sshd] unban (record): echo unban '192.0.2.1' >>" + Runs("sshd");
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "🔒 [sshd] Banning 192.0.2.1 for 50ms",
                "🔒 [BAN TRIGGERED] IP: 192.0.2.1 | Jail: sshd | LogFile: "
                "/var/log/auth.log | Reason: \"Failed password for root from 192.0.2.1\"",
                exec_ban,
                "🔓 [sshd] Unbanning 192.0.2.1",
                exec_unban,
            }));

  // A later event starts the cycle again.
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_TRUE(WaitFor([&] {
    return ReadFileOrEmpty(Runs("sshd")) ==
           "ban 192.0.2.1\nunban 192.0.2.1\nban 192.0.2.1\nunban 192.0.2.1\n";
  }));
}

TEST_F(ManagerTest, SecondEventForABannedAddressIsIgnored) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = NewManager(jail);
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));
  EXPECT_EQ(ReadFileOrEmpty(Runs("sshd")), "ban 192.0.2.1\n");
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "🔒 [sshd] Banning 192.0.2.1 for 1h0m0s");
  EXPECT_EQ(lines[3], "🔒 [sshd] Banning 192.0.2.1 for 1h0m0s");
  EXPECT_TRUE(lines[4].starts_with("🔒 [BAN TRIGGERED] IP: 192.0.2.1 | Jail: sshd"));
  EXPECT_EQ(lines[5], " IP 192.0.2.1 is already banned. Ignoring.");
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->ActiveBans.size(), 1u);
}

TEST_F(ManagerTest, ZeroAndNegativeBanTimesUnbanRightAfterTheBan) {
  for (base::Duration t : {base::Duration::zero(), base::Duration(-hours(1))}) {
    const std::string name = "j" + std::to_string(t.count() == 0);
    config::Jail jail = MakeJail(name, t);
    auto m = NewManager(jail);
    m->BanIP(Event(name, "192.0.2.7"));
    EXPECT_TRUE(WaitFor([&] { return !m->IsBanned("192.0.2.7"); }));
    EXPECT_EQ(ReadFileOrEmpty(Runs(name)), "ban 192.0.2.7\nunban 192.0.2.7\n");
  }
  EXPECT_EQ(LogLines()[0], "🔒 [j1] Banning 192.0.2.7 for 0s");
  EXPECT_EQ(CountLines("🔒 [j0] Banning 192.0.2.7 for -1h0m0s"), 1u);
}

TEST_F(ManagerTest, FailingBanCommandsStillRecordTheBanAndTheUnbanStillRuns) {
  config::Jail jail;
  jail.Name = "web";
  jail.BanTime = hours(1);
  jail.Actions = {{"broken", "exit 2", "echo unbanned >>" + Runs("web")},
                  {"bad-template", "{{.Nope}}", ""}};
  auto m = NewManager(jail);
  m->BanIP(Event("web", "192.0.2.9"));
  EXPECT_TRUE(m->IsBanned("192.0.2.9"));
  EXPECT_EQ(CountLines("    Execution failed: exit status 2"), 1u);
  EXPECT_EQ(CountLines("Error parsing command: template: cmd:1:2:"), 1u);
  // What the timer does when it fires.
  m->UnbanIP(Event("web", "192.0.2.9"));
  EXPECT_FALSE(m->IsBanned("192.0.2.9"));
  EXPECT_EQ(ReadFileOrEmpty(Runs("web")), "unbanned\n");
}

TEST_F(ManagerTest, UnbanOfAnAddressThatIsNotBannedDoesNothing) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = NewManager(jail);
  m->UnbanIP(Event("sshd", "192.0.2.1"));
  EXPECT_EQ(ReadFileOrEmpty(dir_.Path("tavrind.log")), "");
  EXPECT_EQ(ReadFileOrEmpty(Runs("sshd")), "");
}

TEST_F(ManagerTest, AddressesAreComparedAsExactText) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = NewManager(jail);
  m->BanIP(Event("sshd", "2001:db8::1"));
  EXPECT_TRUE(m->IsBanned("2001:db8::1"));
  EXPECT_FALSE(m->IsBanned("2001:0db8:0000:0000:0000:0000:0000:0001"));
  EXPECT_FALSE(m->IsBanned("2001:db8::1 "));
  m->BanIP(Event("sshd", "2001:0db8:0000:0000:0000:0000:0000:0001"));
  EXPECT_EQ(CountLines(" [EXEC] [sshd] ban"), 2u);
}

TEST_F(ManagerTest, ReasonIsQuotedOnOneLine) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = NewManager(jail);
  config::BanEvent e{"192.0.2.3", "sshd", "say \"hi\" \\ tab\there\r", "/var/log/x.log"};
  m->BanIP(e);
  EXPECT_EQ(LogLines()[1],
            "🔒 [BAN TRIGGERED] IP: 192.0.2.3 | Jail: sshd | LogFile: /var/log/x.log | Reason: "
            "\"say \\\"hi\\\" \\\\ tab\\there\\r\"");
}

TEST_F(ManagerTest, TwoJailsBanTheSameAddressIndependently) {
  config::Jail a = MakeJail("a", milliseconds(20));
  config::Jail b = MakeJail("b", hours(1));
  auto ma = NewManager(a);
  auto mb = NewManager(b);
  ma->BanIP(Event("a", "192.0.2.5"));
  mb->BanIP(Event("b", "192.0.2.5"));
  EXPECT_TRUE(mb->IsBanned("192.0.2.5"));
  EXPECT_TRUE(WaitFor([&] { return !ma->IsBanned("192.0.2.5"); }));
  EXPECT_TRUE(mb->IsBanned("192.0.2.5"));
  EXPECT_EQ(ReadFileOrEmpty(Runs("a")), "ban 192.0.2.5\nunban 192.0.2.5\n");
  EXPECT_EQ(ReadFileOrEmpty(Runs("b")), "ban 192.0.2.5\n");
}

// Queries, bans and timer-driven unbans from three threads at once; ThreadSanitizer checks
// the locking, the counts check that every ban got exactly one unban.
TEST_F(ManagerTest, ConcurrentQueriesBansAndUnbans) {
  config::Jail jail;
  jail.Name = "busy";
  jail.BanTime = base::Duration::zero();
  jail.Actions = {{"noop", "true", "true"}};
  auto m = NewManager(jail);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; !done; ++i) m->IsBanned("192.0.2." + std::to_string(i % 5));
  });
  for (int i = 0; i < 20; ++i) m->BanIP(Event("busy", "192.0.2." + std::to_string(i % 5)));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(m->mu);
    return m->ActiveBans.empty();
  }));
  done = true;
  reader.join();
  const size_t bans = CountLines(" [EXEC] [busy] ban");
  EXPECT_EQ(CountLines(" [EXEC] [busy] unban"), bans);
  EXPECT_EQ(bans + CountLines(" IP 192.0.2."), 20u);
}

}  // namespace
}  // namespace tavrind::jail
