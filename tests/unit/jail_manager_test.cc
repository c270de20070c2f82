// The ban manager: ban and unban cycle on its clock, the exact messages, repeated events,
// zero ban time, failing commands, exact address comparison, two jails banning the same
// address. Most cases record the commands instead of running them and move a fake clock;
// two run real shell commands to see the executor's entries among the manager's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "jail/jail.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::jail {
namespace {

using base::TimerQueue;
using executor::ActionKind;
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
  // A manager whose commands go to recorder_ and whose unban timers fire in RunDueUnbans.
  std::unique_ptr<Manager> Recorded(const config::Jail& jail,
                                    TimerQueue::Driver timers = TimerQueue::Driver::kCaller) {
    return NewManager(jail, recorder_, clock_, timers);
  }
  // The same with the daemon's runner: the commands run through the shell.
  std::unique_ptr<Manager> Shell(const config::Jail& jail) {
    return NewManager(jail, executor::ShellRunner::Instance(), clock_, TimerQueue::Driver::kCaller);
  }
  // Every call the recorder has seen, as "<jail> ban|unban <ip> (<commands>)".
  const std::vector<std::string>& Calls() {
    for (const executor::RecordingRunner::Call& call : recorder_.Take()) {
      std::string text = call.event.JailName + " " +
                         std::string(executor::ActionKindName(call.kind)) + " " + call.event.IP;
      for (const executor::RenderedCommand& c : call.commands) text += " (" + *c.command + ")";
      calls_.push_back(text);
    }
    return calls_;
  }
  size_t CountCalls(const std::string& prefix) {
    const auto& calls = Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.starts_with(prefix); });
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
  base::FakeClock clock_;
  executor::RecordingRunner recorder_;
  std::vector<std::string> calls_;
};

TEST_F(ManagerTest, BanThenUnbanAfterTheBanTime) {
  config::Jail jail = MakeJail("sshd", milliseconds(50));
  auto m = Recorded(jail);
  EXPECT_FALSE(m->IsBanned("192.0.2.1"));
  m->BanIP(Event("sshd", "192.0.2.1"));
  const std::string ban = "sshd ban 192.0.2.1 (echo ban '192.0.2.1' >>" + Runs("sshd") + ")";
  const std::string unban = "sshd unban 192.0.2.1 (echo unban '192.0.2.1' >>" + Runs("sshd") + ")";
  EXPECT_EQ(Calls(), std::vector<std::string>{ban});
  clock_.Advance(milliseconds(49));
  EXPECT_EQ(m->RunDueUnbans(), 0u);
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_FALSE(m->IsBanned("192.0.2.1"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{ban, unban}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "🔒 [sshd] Banning 192.0.2.1 for 50ms",
                            "🔒 [BAN TRIGGERED] IP: 192.0.2.1 | Jail: sshd | LogFile: "
                            "/var/log/auth.log | Reason: \"Failed password for root from "
                            "192.0.2.1\"",
                            "🔓 [sshd] Unbanning 192.0.2.1",
                        }));

  // A later event starts the cycle again.
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));
  clock_.Advance(milliseconds(50));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{ban, unban, ban, unban}));
}

// The daemon's runner: the executor's entries come between the manager's own.
TEST_F(ManagerTest, ShellRunnerRunsTheCommandsBetweenTheManagersMessages) {
  config::Jail jail = MakeJail("sshd", milliseconds(50));
  auto m = Shell(jail);
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_EQ(ReadFileOrEmpty(Runs("sshd")), "ban 192.0.2.1\n");
  clock_.Advance(milliseconds(50));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_EQ(ReadFileOrEmpty(Runs("sshd")), "ban 192.0.2.1\nunban 192.0.2.1\n");
  EXPECT_FALSE(m->IsBanned("192.0.2.1"));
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
}

TEST_F(ManagerTest, SecondEventForABannedAddressIsIgnored) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = Recorded(jail);
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));
  clock_.Advance(std::chrono::minutes(30));
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));
  EXPECT_EQ(CountCalls("sshd ban 192.0.2.1"), 1u);
  EXPECT_EQ(Calls().size(), 1u);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "🔒 [sshd] Banning 192.0.2.1 for 1h0m0s");
  EXPECT_EQ(lines[2], "🔒 [sshd] Banning 192.0.2.1 for 1h0m0s");
  EXPECT_TRUE(lines[3].starts_with("🔒 [BAN TRIGGERED] IP: 192.0.2.1 | Jail: sshd"));
  EXPECT_EQ(lines[4], " IP 192.0.2.1 is already banned. Ignoring.");
  {
    base::MutexLock lock(m->mu);
    EXPECT_EQ(m->ActiveBans.size(), 1u);
  }
  // The ignored repeat is no ban; Changed is called for each real ban and unban.
  EXPECT_EQ(m->Counters.Bans.load(), 1u);
  EXPECT_EQ(m->Counters.ActiveBans.load(), 1u);
  // The ban is not extended: it ends an hour after the first event.
  int changed = 0;
  m->Changed = [&] { ++changed; };
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_FALSE(m->IsBanned("192.0.2.1"));
  EXPECT_EQ(m->Counters.Unbans.load(), 1u);
  EXPECT_EQ(m->Counters.ActiveBans.load(), 0u);
  EXPECT_EQ(changed, 1);
}

TEST_F(ManagerTest, ZeroAndNegativeBanTimesUnbanRightAfterTheBan) {
  for (base::Duration t : {base::Duration::zero(), base::Duration(-hours(1))}) {
    const std::string name = "j" + std::to_string(t.count() == 0);
    config::Jail jail = MakeJail(name, t);
    auto m = Recorded(jail);
    m->BanIP(Event(name, "192.0.2.7"));
    // Due at once, without the clock moving.
    EXPECT_EQ(m->RunDueUnbans(), 1u);
    EXPECT_FALSE(m->IsBanned("192.0.2.7"));
    EXPECT_EQ(CountCalls(name + " ban 192.0.2.7"), 1u);
    EXPECT_EQ(CountCalls(name + " unban 192.0.2.7"), 1u);
  }
  EXPECT_EQ(LogLines()[0], "🔒 [j1] Banning 192.0.2.7 for 0s");
  EXPECT_EQ(CountLines("🔒 [j0] Banning 192.0.2.7 for -1h0m0s"), 1u);
}

// A ban some of whose commands failed is partly enforced: it is recorded, and its unban
// runs when its time is up.
TEST_F(ManagerTest, PartlyFailingBanCommandsStillRecordTheBanAndTheUnbanStillRuns) {
  config::Jail jail;
  jail.Name = "web";
  jail.BanTime = hours(1);
  jail.Actions = {{"broken", "exit 2", "echo unbanned >>" + Runs("web")},
                  {"bad-template", "{{.Nope}}", ""},
                  {"works", "echo banned >>" + Runs("web"), ""}};
  auto m = Shell(jail);
  m->BanIP(Event("web", "192.0.2.9"));
  EXPECT_TRUE(m->IsBanned("192.0.2.9"));
  EXPECT_EQ(CountLines("    Execution failed: exit status 2"), 1u);
  EXPECT_EQ(CountLines("Error parsing command: template: cmd:1:2:"), 1u);
  EXPECT_EQ(CountLines("⚠️"), 0u);
  // What the timer does when it fires.
  EXPECT_EQ(m->Counters.CommandFailures.load(), 2u) << "two actions of the ban failed";
  m->UnbanIP(Event("web", "192.0.2.9"));
  EXPECT_FALSE(m->IsBanned("192.0.2.9"));
  EXPECT_EQ(ReadFileOrEmpty(Runs("web")), "banned\nunbanned\n");
  EXPECT_EQ(m->Counters.CommandFailures.load(), 2u) << "the unban succeeded";
  EXPECT_EQ(m->Counters.Bans.load(), 1u);
  EXPECT_EQ(m->Counters.Unbans.load(), 1u);
}

// Fails as many of each ban's commands as it is told (never an unban's), and counts the
// calls.
class FailingRunner final : public executor::CommandRunner {
 public:
  explicit FailingRunner(size_t failures) : failures_(failures) {}
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent&) override {
    ++(kind == ActionKind::kBan ? bans : unbans);
    return kind == ActionKind::kBan ? std::min(failures_, actions.size()) : 0;
  }
  int bans = 0;
  int unbans = 0;

 private:
  const size_t failures_;
};

// Only a ban none of whose commands worked is no ban: nothing is recorded, no unban is
// due, it is no offence for repeat_bans, the fleet is not told, and the strikes go back.
TEST_F(ManagerTest, BanIsRecordedUnlessEveryBanCommandFailed) {
  const config::Action ban{"a", "ban-command", "unban-command"};
  const config::Action unban_only{"u", "", "unban-command"};
  const struct {
    const char* name;
    std::vector<config::Action> actions;
    size_t failures;
    bool banned;
  } cases[] = {
      {"every ban command failed", {ban, ban}, 2, false},
      {"the one ban command failed", {ban}, 1, false},
      {"the one ban command failed beside an action without one", {unban_only, ban}, 1, false},
      {"some failed", {ban, ban}, 1, true},
      {"none failed", {ban, ban}, 0, true},
      {"no action", {}, 0, true},
      {"no action has a ban command", {unban_only}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Jail jail = MakeJail("sshd", hours(1));
    jail.Actions = c.actions;
    jail.RepeatBans = config::RepeatBanPolicy{};
    jail.RepeatBans->Factor = 2;
    jail.RepeatBans->MaxBanTime = hours(8);
    jail.RepeatBans->ForgetAfter = hours(24);
    OffenceHistories histories({&jail});
    FailingRunner runner(c.failures);
    auto m = NewManager(jail, runner, clock_, TimerQueue::Driver::kCaller, histories.For(jail));
    std::vector<std::string> handed, failed;
    int changed = 0;
    m->OnBan = [&](const config::BanEvent& e, base::Duration) { handed.push_back(e.IP); };
    m->OnBanFailed = [&](const config::BanEvent& e) {
      // Still under the lock, so that no line of the address is screened in between.
      std::thread([&] {
        const bool taken = m->mu.TryLock();
        EXPECT_FALSE(taken);
        if (taken) m->mu.Unlock();
      }).join();
      failed.push_back(e.IP);
    };
    m->Changed = [&] { ++changed; };
    const size_t lines_before = LogLines().size();

    m->BanIP(Event("sshd", "192.0.2.1"));
    EXPECT_EQ(m->IsBanned("192.0.2.1"), c.banned);
    EXPECT_EQ(handed,
              c.banned ? std::vector<std::string>{"192.0.2.1"} : std::vector<std::string>{});
    EXPECT_EQ(failed,
              c.banned ? std::vector<std::string>{} : std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(m->Counters.Bans.load(), c.banned ? 1u : 0u);
    EXPECT_EQ(m->Counters.ActiveBans.load(), c.banned ? 1u : 0u);
    EXPECT_EQ(m->Counters.CommandFailures.load(), c.failures);
    EXPECT_EQ(changed, 1);
    // The ban counted as an offence only if it happened: a second one would last 2h.
    EXPECT_EQ(m->BanTimeFor("192.0.2.1", clock_.Now()), c.banned ? hours(2) : hours(1));
    const std::vector<std::string> lines = LogLines();
    const std::vector<std::string> written(lines.begin() + lines_before, lines.end());
    ASSERT_EQ(written.size(), c.banned ? 2u : 3u);
    EXPECT_EQ(written[0], "🔒 [sshd] Banning 192.0.2.1 for 1h0m0s");
    if (!c.banned) {
      EXPECT_EQ(written[2],
                "⚠️ [sshd] Ban of 192.0.2.1 failed: every ban command failed, so it is not "
                "banned; its next strike tries again");
    }
    // An unban is due only for a ban.
    clock_.Advance(hours(1));
    EXPECT_EQ(m->RunDueUnbans(), c.banned ? 1u : 0u);
    EXPECT_EQ(runner.unbans, c.banned ? 1 : 0);

    // The next event tries again, and is not ignored as already banned.
    m->BanIP(Event("sshd", "192.0.2.1"));
    EXPECT_EQ(runner.bans, 2);
    EXPECT_EQ(CountLines(" IP 192.0.2.1 is already banned. Ignoring."), 0u);
  }
}

// Through the shell: the failure message comes right after the commands' own records.
TEST_F(ManagerTest, FailedBanIsLoggedAfterItsCommands) {
  config::Jail jail;
  jail.Name = "web";
  jail.BanTime = hours(1);
  jail.Actions = {{"broken", "exit 2", "echo unbanned >>" + Runs("web")},
                  {"bad-template", "{{.Nope}}", ""}};
  auto m = Shell(jail);
  m->BanIP(Event("web", "192.0.2.9"));
  EXPECT_FALSE(m->IsBanned("192.0.2.9"));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], " [EXEC] [web] ban (broken): exit 2");
  EXPECT_EQ(lines[3], "exit status 2 | Output: ");
  EXPECT_EQ(lines[4], "    Execution failed: exit status 2");
  EXPECT_TRUE(lines[5].starts_with("Error parsing command: template: cmd:1:2:")) << lines[5];
  EXPECT_EQ(lines[6],
            "⚠️ [web] Ban of 192.0.2.9 failed: every ban command failed, so it is not banned; "
            "its next strike tries again");
  EXPECT_EQ(m->Counters.CommandFailures.load(), 2u);
  EXPECT_EQ(m->RunDueUnbans(), 0u);
  EXPECT_EQ(ReadFileOrEmpty(Runs("web")), "");
}

TEST_F(ManagerTest, UnbanOfAnAddressThatIsNotBannedDoesNothing) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = Recorded(jail);
  m->UnbanIP(Event("sshd", "192.0.2.1"));
  EXPECT_EQ(ReadFileOrEmpty(dir_.Path("tavrind.log")), "");
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ManagerTest, AddressesAreComparedAsExactText) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = Recorded(jail);
  m->BanIP(Event("sshd", "2001:db8::1"));
  EXPECT_TRUE(m->IsBanned("2001:db8::1"));
  EXPECT_FALSE(m->IsBanned("2001:0db8:0000:0000:0000:0000:0000:0001"));
  EXPECT_FALSE(m->IsBanned("2001:db8::1 "));
  m->BanIP(Event("sshd", "2001:0db8:0000:0000:0000:0000:0000:0001"));
  EXPECT_EQ(CountCalls("sshd ban"), 2u);
}

TEST_F(ManagerTest, ReasonIsQuotedOnOneLine) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = Recorded(jail);
  config::BanEvent e{"192.0.2.3", "sshd", "say \"hi\" \\ tab\there\r", "/var/log/x.log"};
  m->BanIP(e);
  EXPECT_EQ(LogLines()[1],
            "🔒 [BAN TRIGGERED] IP: 192.0.2.3 | Jail: sshd | LogFile: /var/log/x.log | Reason: "
            "\"say \\\"hi\\\" \\\\ tab\\there\\r\"");
}

// A followed file's name may hold a line break: it must not forge a record of its own.
TEST_F(ManagerTest, LogFileWithControlCharactersIsEscaped) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = Recorded(jail);
  const struct {
    std::string path;
    std::string logged;
  } cases[] = {
      {"/var/log/a \"b\" \\ \xC3\xA9.log", "/var/log/a \"b\" \\ \xC3\xA9.log"},
      {"/var/log/x\n2026/01/01 00:00:00 forged\r.log",
       "/var/log/x\\n2026/01/01 00:00:00 forged\\r.log"},
      {"/var/log/\x1b[2J\x7f.log", "/var/log/\\x1b[2J\\x7f.log"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ip = "192.0.2." + std::to_string(10 + n++);
    m->BanIP(config::BanEvent{ip, "sshd", "x", c.path});
    const std::string want =
        "🔒 [BAN TRIGGERED] IP: " + ip + " | Jail: sshd | LogFile: " + c.logged + " | Reason: \"x\"";
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
  }
}

TEST_F(ManagerTest, TwoJailsBanTheSameAddressIndependently) {
  config::Jail a = MakeJail("a", milliseconds(20));
  config::Jail b = MakeJail("b", hours(1));
  auto ma = Recorded(a);
  auto mb = Recorded(b);
  ma->BanIP(Event("a", "192.0.2.5"));
  mb->BanIP(Event("b", "192.0.2.5"));
  EXPECT_TRUE(mb->IsBanned("192.0.2.5"));
  clock_.Advance(milliseconds(20));
  EXPECT_EQ(ma->RunDueUnbans() + mb->RunDueUnbans(), 1u);
  EXPECT_FALSE(ma->IsBanned("192.0.2.5"));
  EXPECT_TRUE(mb->IsBanned("192.0.2.5"));
  EXPECT_EQ(CountCalls("a ban 192.0.2.5"), 1u);
  EXPECT_EQ(CountCalls("a unban 192.0.2.5"), 1u);
  EXPECT_EQ(CountCalls("b ban 192.0.2.5"), 1u);
  EXPECT_EQ(Calls().size(), 3u);
}

// The manager's own timer thread fires on its own once the clock has passed the ban time.
TEST_F(ManagerTest, OwnTimerThreadUnbans) {
  config::Jail jail = MakeJail("sshd", milliseconds(50));
  auto m = Recorded(jail, TimerQueue::Driver::kOwnThread);
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));
  clock_.Advance(milliseconds(50));
  // The thread sleeps at most the remaining 50ms of real time before it looks again.
  EXPECT_TRUE(WaitFor([&] { return !m->IsBanned("192.0.2.1"); }));
  EXPECT_EQ(CountCalls("sshd unban 192.0.2.1"), 1u);
}

// Queries, bans and timer-driven unbans from three threads at once; ThreadSanitizer checks
// the locking, the counts check that every ban got exactly one unban.
TEST_F(ManagerTest, ConcurrentQueriesBansAndUnbans) {
  config::Jail jail;
  jail.Name = "busy";
  jail.BanTime = base::Duration::zero();
  jail.Actions = {{"noop", "true", "true"}};
  auto m = Recorded(jail, TimerQueue::Driver::kOwnThread);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; !done; ++i) m->IsBanned("192.0.2." + std::to_string(i % 5));
  });
  for (int i = 0; i < 20; ++i) m->BanIP(Event("busy", "192.0.2." + std::to_string(i % 5)));
  EXPECT_TRUE(WaitFor([&] {
    base::MutexLock lock(m->mu);
    return m->ActiveBans.empty();
  }));
  done = true;
  reader.join();
  const size_t bans = CountCalls("busy ban");
  EXPECT_EQ(CountCalls("busy unban"), bans);
  EXPECT_EQ(bans + CountLines(" IP 192.0.2."), 20u);
}

// Growing bans: each ban lasts ban_time x factor^(n-1), capped; the log names the duration
// used; the unban comes after exactly that time; bans are forgotten after forget_after;
// across_jails shares the count, without it each jail counts on its own.
class RepeatBansTest : public ManagerTest {
 protected:
  config::Jail RepeatJail(const std::string& name, bool across_jails) {
    config::Jail jail = MakeJail(name, hours(1));
    jail.RepeatBans = config::RepeatBanPolicy{};
    jail.RepeatBans->Factor = 2;
    jail.RepeatBans->MaxBanTime = hours(5);
    jail.RepeatBans->ForgetAfter = hours(24);
    jail.RepeatBans->AcrossJails = across_jails;
    return jail;
  }
  // Bans the address and moves the clock to just before, then to, the end of the ban:
  // returns the ban time the unban showed (or zero if it came early or not at all).
  base::Duration BanAndWaitForUnban(Manager& m, const std::string& jail, const std::string& ip,
                                    base::Duration expected) {
    m.BanIP(Event(jail, ip));
    clock_.Advance(expected - milliseconds(1));
    if (m.RunDueUnbans() != 0) return base::Duration(0);
    clock_.Advance(milliseconds(1));
    return m.RunDueUnbans() == 1 ? expected : base::Duration(0);
  }
};

TEST_F(RepeatBansTest, EachBanOfTheSameAddressLastsLongerUpToTheCap) {
  config::Jail jail = RepeatJail("sshd", false);
  OffenceHistories histories({&jail});
  auto m = NewManager(jail, recorder_, clock_, TimerQueue::Driver::kCaller, histories.For(jail));
  for (base::Duration want : {hours(1), hours(2), hours(4), hours(5), hours(5)}) {
    EXPECT_EQ(BanAndWaitForUnban(*m, "sshd", "203.0.113.5", want), want);
  }
  // Another address starts at the jail's ban time.
  EXPECT_EQ(BanAndWaitForUnban(*m, "sshd", "203.0.113.6", hours(1)), hours(1));
  const std::vector<std::string> lines = LogLines();
  std::vector<std::string> banning;
  for (const std::string& l : lines) {
    if (l.starts_with("🔒 [sshd] Banning")) banning.push_back(l);
  }
  EXPECT_EQ(banning, (std::vector<std::string>{
                         "🔒 [sshd] Banning 203.0.113.5 for 1h0m0s",
                         "🔒 [sshd] Banning 203.0.113.5 for 2h0m0s",
                         "🔒 [sshd] Banning 203.0.113.5 for 4h0m0s",
                         "🔒 [sshd] Banning 203.0.113.5 for 5h0m0s",
                         "🔒 [sshd] Banning 203.0.113.5 for 5h0m0s",
                         "🔒 [sshd] Banning 203.0.113.6 for 1h0m0s",
                     }));
}

TEST_F(RepeatBansTest, ABanStartingExactlyForgetAfterLaterStillCountsAMomentMoreDoesNot) {
  config::Jail jail = RepeatJail("sshd", false);
  OffenceHistories histories({&jail});
  auto m = NewManager(jail, recorder_, clock_, TimerQueue::Driver::kCaller, histories.For(jail));
  EXPECT_EQ(BanAndWaitForUnban(*m, "sshd", "203.0.113.5", hours(1)), hours(1));
  clock_.Advance(hours(23));  // the next ban starts exactly 24h after the first
  EXPECT_EQ(BanAndWaitForUnban(*m, "sshd", "203.0.113.5", hours(2)), hours(2));
  clock_.Advance(hours(22) + std::chrono::nanoseconds(1));  // 24h and 1ns after the second
  EXPECT_EQ(BanAndWaitForUnban(*m, "sshd", "203.0.113.5", hours(1)), hours(1));
}

TEST_F(RepeatBansTest, AlreadyBannedAddressDoesNotCountAsAnotherOffence) {
  config::Jail jail = RepeatJail("sshd", false);
  OffenceHistories histories({&jail});
  auto m = NewManager(jail, recorder_, clock_, TimerQueue::Driver::kCaller, histories.For(jail));
  m->BanIP(Event("sshd", "203.0.113.5"));
  m->BanIP(Event("sshd", "203.0.113.5"));  // ignored: already banned
  clock_.Advance(hours(1));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_EQ(BanAndWaitForUnban(*m, "sshd", "203.0.113.5", hours(2)), hours(2));
}

TEST_F(RepeatBansTest, AcrossJailsSharesTheCountOnlyBetweenJailsThatAskForIt) {
  config::Jail ssh = RepeatJail("sshd", true);
  config::Jail web = RepeatJail("web", true);
  config::Jail mail = RepeatJail("mail", false);
  config::Jail plain = MakeJail("plain", hours(1));
  OffenceHistories histories({&ssh, &web, &mail, &plain});
  EXPECT_EQ(histories.For(ssh), histories.For(web));
  EXPECT_NE(histories.For(ssh), histories.For(mail));
  EXPECT_EQ(histories.For(plain), nullptr);
  auto m_ssh = NewManager(ssh, recorder_, clock_, TimerQueue::Driver::kCaller, histories.For(ssh));
  auto m_web = NewManager(web, recorder_, clock_, TimerQueue::Driver::kCaller, histories.For(web));
  auto m_mail =
      NewManager(mail, recorder_, clock_, TimerQueue::Driver::kCaller, histories.For(mail));
  auto m_plain =
      NewManager(plain, recorder_, clock_, TimerQueue::Driver::kCaller, histories.For(plain));
  EXPECT_EQ(BanAndWaitForUnban(*m_ssh, "sshd", "203.0.113.5", hours(1)), hours(1));
  EXPECT_EQ(BanAndWaitForUnban(*m_web, "web", "203.0.113.5", hours(2)), hours(2));
  EXPECT_EQ(BanAndWaitForUnban(*m_mail, "mail", "203.0.113.5", hours(1)), hours(1));
  EXPECT_EQ(BanAndWaitForUnban(*m_plain, "plain", "203.0.113.5", hours(1)), hours(1));
  EXPECT_EQ(BanAndWaitForUnban(*m_ssh, "sshd", "203.0.113.5", hours(4)), hours(4));
}

}  // namespace
}  // namespace tavrind::jail

namespace tavrind::jail {
namespace {

// The fleet's side of the manager: its own bans are handed on after their commands, a
// remote ban runs the commands with the remote event, lasts the time it is given, leaves
// an existing ban alone and is never handed on.
TEST_F(ManagerTest, FleetBansAndTheHandOffOfOwnBans) {
  config::Jail jail = MakeJail("sshd", hours(1));
  auto m = Recorded(jail);
  std::vector<std::string> handed;
  m->OnBan = [&](const config::BanEvent& e, base::Duration d) {
    // Called after the commands: the recorder has the ban already.
    EXPECT_EQ(recorder_.Take().size(), 1u);
    handed.push_back(e.IP + " " + base::FormatDuration(d));
  };
  m->BanIP(Event("sshd", "192.0.2.1"));
  EXPECT_EQ(handed, std::vector<std::string>{"192.0.2.1 1h0m0s"});

  const config::BanEvent remote{"192.0.2.2", "sshd", "fail from 192.0.2.2", "fleet:web2"};
  EXPECT_TRUE(m->BanFromFleet(remote, std::chrono::minutes(20), "web2"));
  EXPECT_FALSE(m->BanFromFleet(remote, std::chrono::minutes(30), "web3"));  // stays as it is
  EXPECT_FALSE(m->BanFromFleet({"192.0.2.1", "sshd", "x", "fleet:web3"}, hours(2), "web3"));
  EXPECT_EQ(handed.size(), 1u);
  const std::vector<executor::RecordingRunner::Call> calls = recorder_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, remote);
  EXPECT_TRUE(m->IsBanned("192.0.2.2"));

  clock_.Advance(std::chrono::minutes(20) - milliseconds(1));
  EXPECT_EQ(m->RunDueUnbans(), 0u);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_FALSE(m->IsBanned("192.0.2.2"));
  EXPECT_TRUE(m->IsBanned("192.0.2.1"));

  const std::vector<std::string> lines = LogLines();
  const std::vector<std::string> want = {
      "🔒 [sshd] Banning 192.0.2.2 for 20m0s (fleet ban from web2)",
      "🔒 [BAN TRIGGERED] IP: 192.0.2.2 | Jail: sshd | LogFile: fleet:web2 | Reason: \"fail from "
      "192.0.2.2\"",
      "🔓 [sshd] Unbanning 192.0.2.2",
  };
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), want);
}

// A ban from the fleet whose commands all failed is not recorded either; it has no strikes
// to hand back, and a later ban of the address (from the fleet or its own) is tried.
TEST_F(ManagerTest, FleetBanWhoseCommandsAllFailIsNotRecorded) {
  config::Jail jail = MakeJail("sshd", hours(1));
  FailingRunner runner(1);
  auto m = NewManager(jail, runner, clock_, TimerQueue::Driver::kCaller);
  int handed = 0, failed = 0;
  m->OnBan = [&](const config::BanEvent&, base::Duration) { ++handed; };
  m->OnBanFailed = [&](const config::BanEvent&) { ++failed; };
  const config::BanEvent remote{"192.0.2.2", "sshd", "fail from 192.0.2.2", "fleet:web2"};
  EXPECT_FALSE(m->BanFromFleet(remote, std::chrono::minutes(20), "web2"));
  EXPECT_FALSE(m->IsBanned("192.0.2.2"));
  EXPECT_EQ(handed + failed, 0);
  EXPECT_EQ(m->Counters.Bans.load(), 0u);
  EXPECT_EQ(m->Counters.CommandFailures.load(), 1u);
  clock_.Advance(std::chrono::minutes(20));
  EXPECT_EQ(m->RunDueUnbans(), 0u);
  EXPECT_EQ(LogLines().back(),
            "⚠️ [sshd] Ban of 192.0.2.2 failed: every ban command failed, so it is not banned "
            "(fleet ban from web2)");
  EXPECT_FALSE(m->BanFromFleet(remote, std::chrono::minutes(20), "web3"));
  EXPECT_EQ(runner.bans, 2) << "tried again, not taken for banned";
}

}  // namespace
}  // namespace tavrind::jail

namespace tavrind::jail {
namespace {

// Records how the manager hands its events to the runner: each Run as a batch of one, each
// RunBatch as one batch, with the records a runner writes between the manager's messages.
class BatchRecorder final : public executor::CommandRunner {
 public:
  struct Batch {
    ActionKind kind;
    std::vector<std::string> ips;
    bool operator==(const Batch&) const = default;
  };
  using CommandRunner::Run;
  size_t Run(const std::vector<config::Action>& actions, ActionKind kind,
             const config::BanEvent& event) override {
    batches.push_back({kind, {event.IP}});
    return Record(kind, event);
  }
  std::vector<size_t> RunBatch(const std::vector<config::Action>& actions, ActionKind kind,
                               std::span<const config::BanEvent> events,
                               std::span<const base::Duration> durations,
                               const BatchHooks& hooks) override {
    Batch batch{kind, {}};
    std::vector<size_t> failed;
    for (size_t i = 0; i < events.size(); ++i) {
      batch.ips.push_back(events[i].IP);
      if (hooks.before) hooks.before(i);
      failed.push_back(Record(kind, events[i]));
      if (hooks.after) hooks.after(i, failed.back());
    }
    batches.push_back(std::move(batch));
    return failed;
  }
  size_t Record(ActionKind kind, const config::BanEvent& event) {
    logger::Log(" [EXEC] [{}] {} (fake): {}\n", event.JailName, executor::ActionKindName(kind),
                event.IP);
    return failing_unbans.contains(event.IP) && kind == ActionKind::kUnban ? 1 : 0;
  }

  std::vector<Batch> batches;
  std::set<std::string> failing_unbans;
};

class UnbanBatchTest : public ManagerTest {
 protected:
  // A jail with one nft_set action and growing bans (1h, then 2h, ...).
  config::Jail NativeJail() {
    config::Jail jail;
    jail.Name = "sshd";
    jail.Enabled = true;
    jail.BanTime = hours(1);
    jail.Actions = {{"nftables", "", "", "", base::Duration(0),
                     config::NftSetTarget{"inet", "tavrind", "banned_v4", "banned_v6"}}};
    jail.RepeatBans = config::RepeatBanPolicy{};
    jail.RepeatBans->Factor = 2;
    jail.RepeatBans->MaxBanTime = hours(5);
    jail.RepeatBans->ForgetAfter = hours(24);
    return jail;
  }
  std::vector<config::BanEvent> Events(const std::vector<std::string>& ips) {
    std::vector<config::BanEvent> events;
    for (const std::string& ip : ips) events.push_back(Event("sshd", ip));
    return events;
  }
  std::vector<std::string> LinesFrom(size_t first) {
    std::vector<std::string> lines = LogLines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())),
            lines.end()};
  }
  BatchRecorder runner_;
};

// The bans of one batch that last equally long are lifted together, as one batch whose
// messages read as the lone unbans' would; bans of another length or another batch are due
// at another moment and go out on their own.
TEST_F(UnbanBatchTest, BansOfOneBatchDueTogetherAreLiftedAsOneBatch) {
  config::Jail jail = NativeJail();
  OffenceHistories histories({&jail});
  auto m = NewManager(jail, runner_, clock_, TimerQueue::Driver::kCaller, histories.For(jail));
  int changed = 0;
  m->Changed = [&] { ++changed; };
  // 192.0.2.2 has been banned before: its next ban lasts 2h.
  m->BanIP(Event("sshd", "192.0.2.2"));
  clock_.Advance(hours(1));
  ASSERT_EQ(m->RunDueUnbans(), 1u);
  runner_.batches.clear();
  runner_.failing_unbans = {"2001:db8::3"};

  m->BanBatch(Events({"192.0.2.1", "192.0.2.2", "2001:db8::3", "192.0.2.4"}));
  clock_.Advance(milliseconds(10));
  m->BanBatch(Events({"192.0.2.5", "192.0.2.6"}));
  using B = BatchRecorder::Batch;
  EXPECT_EQ(
      runner_.batches,
      (std::vector<B>{{ActionKind::kBan, {"192.0.2.1", "192.0.2.2", "2001:db8::3", "192.0.2.4"}},
                      {ActionKind::kBan, {"192.0.2.5", "192.0.2.6"}}}));
  runner_.batches.clear();
  const size_t before_unbans = LogLines().size();
  changed = 0;

  clock_.Advance(hours(1) - milliseconds(11));
  EXPECT_EQ(m->RunDueUnbans(), 0u);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(m->RunDueUnbans(), 1u);  // one timer for the three 1h bans of the first batch
  EXPECT_EQ(runner_.batches,
            (std::vector<B>{{ActionKind::kUnban, {"192.0.2.1", "2001:db8::3", "192.0.2.4"}}}));
  EXPECT_EQ(LinesFrom(before_unbans), (std::vector<std::string>{
                                          "🔓 [sshd] Unbanning 192.0.2.1",
                                          " [EXEC] [sshd] unban (fake): 192.0.2.1",
                                          "🔓 [sshd] Unbanning 2001:db8::3",
                                          " [EXEC] [sshd] unban (fake): 2001:db8::3",
                                          "🔓 [sshd] Unbanning 192.0.2.4",
                                          " [EXEC] [sshd] unban (fake): 192.0.2.4",
                                      }));
  for (const char* ip : {"192.0.2.1", "2001:db8::3", "192.0.2.4"}) EXPECT_FALSE(m->IsBanned(ip));
  EXPECT_TRUE(m->IsBanned("192.0.2.2"));
  EXPECT_TRUE(m->IsBanned("192.0.2.5"));
  EXPECT_EQ(m->Counters.Unbans.load(), 4u);  // with the first lone one
  EXPECT_EQ(m->Counters.CommandFailures.load(), 1u);
  EXPECT_EQ(m->Counters.ActiveBans.load(), 3u);
  EXPECT_EQ(changed, 1);

  runner_.batches.clear();
  clock_.Advance(milliseconds(10));
  EXPECT_EQ(m->RunDueUnbans(), 1u);  // the second batch
  clock_.Advance(hours(1));
  EXPECT_EQ(m->RunDueUnbans(), 1u);  // the 2h ban, alone: an unban of one
  EXPECT_EQ(runner_.batches, (std::vector<B>{{ActionKind::kUnban, {"192.0.2.5", "192.0.2.6"}},
                                             {ActionKind::kUnban, {"192.0.2.2"}}}));
  EXPECT_EQ(m->Counters.ActiveBans.load(), 0u);
  EXPECT_EQ(m->Counters.Unbans.load(), 7u);
  EXPECT_FALSE(m->IsBanned("192.0.2.2"));
}

// A ban of the batch that failed, and an address the batch repeats, arm no timer: the unban
// batch holds each banned address once.
TEST_F(UnbanBatchTest, FailedAndRepeatedEventsOfABatchAreNotUnbanned) {
  config::Jail jail = NativeJail();
  jail.RepeatBans.reset();
  class FailingBans final : public executor::CommandRunner {
   public:
    using CommandRunner::Run;
    size_t Run(const std::vector<config::Action>&, ActionKind kind,
               const config::BanEvent& event) override {
      if (kind == ActionKind::kUnban) unbanned.push_back(event.IP);
      return kind == ActionKind::kBan && event.IP == "192.0.2.9" ? 1 : 0;
    }
    std::vector<std::string> unbanned;
  } runner;
  auto m = NewManager(jail, runner, clock_, TimerQueue::Driver::kCaller);
  m->BanBatch(Events({"192.0.2.1", "192.0.2.9", "192.0.2.1", "192.0.2.3"}));
  EXPECT_FALSE(m->IsBanned("192.0.2.9"));
  clock_.Advance(hours(1));
  EXPECT_EQ(m->RunDueUnbans(), 1u);
  EXPECT_EQ(runner.unbanned, (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
  EXPECT_EQ(m->Counters.Unbans.load(), 2u);
}

}  // namespace
}  // namespace tavrind::jail
