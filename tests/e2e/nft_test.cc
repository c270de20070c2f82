// nft_set actions end to end: the real daemon bans into real nftables sets of a table
// loaded with nft, in a network namespace the test process makes for itself (the daemon
// child inherits it, so nft and the daemon see the same ruleset). Addresses and networks
// of both families into interval and plain sets, the element timeouts of growing bans,
// sets that are missing, of the wrong type or flushed away while the daemon runs, ten
// thousand attackers at once, and a slow shell action that must not stop matching.
// Runs only as root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

using namespace std::chrono_literals;

// banned_*: as the shipped table (interval, timeout); ivl_*: interval sets without the
// timeout flag and plain_*: sets of single addresses without it, whose elements only the
// daemon's unban removes; ports: a set of another type.
constexpr char kTable[] = R"(table inet tavrind {
  set banned_v4 { type ipv4_addr; flags interval, timeout; timeout 7d; }
  set banned_v6 { type ipv6_addr; flags interval, timeout; timeout 7d; }
  set ivl_v4 { type ipv4_addr; flags interval; }
  set ivl_v6 { type ipv6_addr; flags interval; }
  set plain_v4 { type ipv4_addr; }
  set plain_v6 { type ipv6_addr; }
  set ports { type inet_service; }
}
)";

// The whole test process moves into a network namespace of its own, once.
bool InOwnNetns() {
  static const bool ok = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  return ok;
}

ProgramOutcome Nft(std::vector<std::string> args) {
  static const std::string nft = FindProgram("nft");
  args.insert(args.begin(), nft);
  return RunProgram(std::move(args));
}

// The elements of a set of table inet tavrind as nft lists them: "198.51.100.0/24" or
// "192.0.2.1" -> timeout in seconds (0: none). Each element once: a second listing of the
// same text is kept under the key "DUPLICATE <text>".
std::map<std::string, int64_t> Elements(const std::string& set) {
  std::map<std::string, int64_t> out;
  const ProgramOutcome r = Nft({"-j", "list", "set", "inet", "tavrind", set});
  if (r.status != 0) return out;
  for (auto& [text, timeout] : NftSetElements(r.out)) {
    out[out.contains(text) ? "DUPLICATE " + text : text] = timeout;
  }
  return out;
}

// Polls (nft, or a large log) at a pace the machine can take.
bool Poll(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Line(const std::string& ip) { return "FAIL " + ip + "\n"; }

class NftE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN)";
    if (!InOwnNetns()) GTEST_SKIP() << "cannot make a network namespace";
    if (FindProgram("nft").empty()) GTEST_SKIP() << "no nft";
    ASSERT_EQ(Nft({"flush", "ruleset"}).status, 0);
    LoadTable();
  }

  void LoadTable() {
    const ProgramOutcome r = Nft({"-f", dir_.Write("t.nft", kTable)});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A jail reading <name>.log whose one rule takes "FAIL <ip>", banning into the sets named.
  std::string Jail(const std::string& name, const std::string& table, const std::string& v4,
                   const std::string& v6, const std::string& extra = "") {
    return "  - name: " + name + "\n    enabled: true\n    log_paths: ['" + Log(name) +
           "']\n    find_time: 10m\n" + extra +
           "    rules:\n      - regexp: '^FAIL (?P<ip>\\S+)$'\n"
           "    actions:\n      - name: nftables\n        nft_set:\n          table: " +
           table + "\n          ipv4: " + v4 + "\n          ipv6: " + v6 + "\n";
  }

  std::string Log(const std::string& jail) const { return dir_.Path(jail + ".log"); }

  std::unique_ptr<DaemonProcess> Start(const std::string& jails, bool debug = true) {
    for (const std::string& name : names_) WriteFile(Log(name), "");
    dir_.Write("tavrind.yaml", std::string("general:\n  debug: ") + (debug ? "true" : "false") +
                                   "\njails:\n" + jails);
    auto d = std::make_unique<DaemonProcess>(dir_.path(), std::vector<std::string>{});
    EXPECT_TRUE(d->WaitForLog("tavrind is running...")) << d->Log() << d->Stdout();
    return d;
  }

  TempDir dir_;
  std::vector<std::string> names_;
};

// Each kind of set takes what the jail bans, as nft itself would add it; an interval set
// with the timeout flag gets the ban's duration (growing with repeat_bans) as the element's
// timeout; sets without it keep the element until the daemon's unban deletes it.
TEST_F(NftE2eTest, BansAndUnbansAddressesAndNetworksInIntervalAndPlainSets) {
  names_ = {"timed", "nets", "plain"};
  auto d = Start(
      Jail("timed", "tavrind", "banned_v4", "banned_v6",
           "    max_retries: 1\n    ban_time: 2s\n    repeat_bans:\n      factor: 2\n"
           "      max_ban_time: 1h\n      forget_after: 24h\n") +
      Jail("nets", "tavrind", "ivl_v4", "ivl_v6",
           "    max_retries: 2\n    ban_time: 3s\n    ipv4_prefix: 24\n    ipv6_prefix: 64\n") +
      Jail("plain", "tavrind", "plain_v4", "plain_v6", "    max_retries: 1\n    ban_time: 3s\n"));

  struct Case {
    std::string jail;
    std::vector<std::string> lines;  // addresses, one line each
    std::string set;
    std::string listed;  // the element nft lists
    int64_t timeout;     // its timeout in seconds; 0: none
  };
  const Case cases[] = {
      {"timed", {"192.0.2.1"}, "banned_v4", "192.0.2.1", 2},
      {"timed", {"2001:db8::1"}, "banned_v6", "2001:db8::1", 2},
      {"nets", {"198.51.100.7", "198.51.100.200"}, "ivl_v4", "198.51.100.0/24", 0},
      {"nets", {"2001:db8:1:2::5", "2001:db8:1:2:ffff::9"}, "ivl_v6", "2001:db8:1:2::/64", 0},
      {"plain", {"203.0.113.5"}, "plain_v4", "203.0.113.5", 0},
      {"plain", {"2001:db8:5::5"}, "plain_v6", "2001:db8:5::5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    std::string lines;
    for (const std::string& ip : c.lines) lines += Line(ip);
    AppendFile(Log(c.jail), lines);
    ASSERT_TRUE(Poll([&] { return Elements(c.set).contains(c.listed); })) << d->Log();
    EXPECT_EQ(Elements(c.set), (std::map<std::string, int64_t>{{c.listed, c.timeout}}));
    // The daemon's unban deletes it (the sets without timeouts keep it until then).
    ASSERT_TRUE(d->WaitForLog("🔓 [" + c.jail + "] Unbanning " + c.listed, 15s)) << d->Log();
    ASSERT_TRUE(Poll([&] { return Elements(c.set).empty(); })) << d->Log();
  }
  // A returning address: the second ban lasts twice as long, and so does its element.
  AppendFile(Log("timed"), Line("192.0.2.1"));
  ASSERT_TRUE(Poll([&] { return Elements("banned_v4").contains("192.0.2.1"); }));
  EXPECT_EQ(Elements("banned_v4"), (std::map<std::string, int64_t>{{"192.0.2.1", 4}}));
  EXPECT_TRUE(d->WaitForLog("🔒 [timed] Banning 192.0.2.1 for 4s"));

  const std::string log = d->Log();
  EXPECT_EQ(Count(log, "Execution failed"), 0u) << log;
  EXPECT_NE(log.find(" [EXEC] [nets] ban (nftables): nft add element inet tavrind ivl_v4 { "
                     "198.51.100.0/24 timeout 3s }"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" [EXEC] [plain] unban (nftables): nft delete element inet tavrind "
                     "plain_v6 { 2001:db8:5::5 }"),
            std::string::npos)
      << log;
}

// A missing table, a missing set and a set of another type: each is named at start with
// how to make it; bans into it fail, logged with the reason, and the address is not banned
// (its next line is a strike again).
TEST_F(NftE2eTest, BansIntoMissingOrWrongSetsFailAndBanNothing) {
  names_ = {"notable", "noset", "wrongtype"};
  const std::string once = "    max_retries: 1\n    ban_time: 1h\n";
  auto d = Start(Jail("notable", "nosuch", "banned_v4", "banned_v6", once) +
                 Jail("noset", "tavrind", "nosuch_v4", "banned_v6", once) +
                 Jail("wrongtype", "tavrind", "ports", "banned_v6", once));
  struct Case {
    std::string jail, ip;
    std::string problem;  // logged at start and with the failed ban
  };
  const Case cases[] = {
      {"notable", "192.0.2.1", "table inet nosuch does not exist"},
      {"noset", "192.0.2.2", "set inet tavrind nosuch_v4 does not exist"},
      {"wrongtype", "192.0.2.3", "set inet tavrind ports is not a set of type ipv4_addr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jail);
    EXPECT_NE(d->Log().find("⚠️ nft_set: " + c.problem), std::string::npos) << d->Log();
    AppendFile(Log(c.jail), Line(c.ip));
    ASSERT_TRUE(d->WaitForLog("⚠️ [" + c.jail + "] Ban of " + c.ip + " failed")) << d->Log();
    EXPECT_NE(d->Log().find("    Execution failed: nft_set: cannot add element " + c.ip + ": " +
                            c.problem),
              std::string::npos)
        << d->Log();
    // Not banned: the next line counts, and tries again.
    AppendFile(Log(c.jail), Line(c.ip));
    ASSERT_TRUE(WaitFor([&] {
      return Count(d->Log(), "[DEBUG] [" + c.jail + "] Strike recorded for " + c.ip) == 2;
    })) << d->Log();
  }
  EXPECT_EQ(Count(d->Log(), "Dropping repeated hit"), 0u);
  EXPECT_TRUE(Elements("banned_v4").empty());
  EXPECT_TRUE(Elements("ports").empty());
}

// Someone flushes the ruleset while the daemon runs: the next ban fails, logged once with
// the reason; once the table is back, bans go in again.
TEST_F(NftE2eTest, TableFlushedWhileTheDaemonRuns) {
  names_ = {"sshd"};
  auto d = Start(
      Jail("sshd", "tavrind", "banned_v4", "banned_v6", "    max_retries: 1\n    ban_time: 1h\n"));
  AppendFile(Log("sshd"), Line("192.0.2.1"));
  ASSERT_TRUE(Poll([] { return Elements("banned_v4").contains("192.0.2.1"); })) << d->Log();

  ASSERT_EQ(Nft({"flush", "ruleset"}).status, 0);
  AppendFile(Log("sshd"), Line("192.0.2.2") + Line("2001:db8::2"));
  ASSERT_TRUE(d->WaitForLog("⚠️ [sshd] Ban of 2001:db8::2 failed")) << d->Log();
  EXPECT_TRUE(d->WaitForLog("⚠️ [sshd] Ban of 192.0.2.2 failed")) << d->Log();
  EXPECT_EQ(Count(d->Log(), "⚠️ nft_set: table inet tavrind does not exist"), 2u)
      << "once per set\n"
      << d->Log();

  LoadTable();
  AppendFile(Log("sshd"), Line("192.0.2.2") + Line("192.0.2.3"));
  ASSERT_TRUE(Poll([] { return Elements("banned_v4").size() == 2; })) << d->Log();
  EXPECT_EQ(Elements("banned_v4"),
            (std::map<std::string, int64_t>{{"192.0.2.2", 3600}, {"192.0.2.3", 3600}}));
  EXPECT_NE(d->Log().find("nft_set: set inet tavrind banned_v4 is usable again"), std::string::npos)
      << d->Log();
}

// Ten thousand distinct attackers at once, three lines each (a tenth of them IPv6), through
// the real daemon: every one ends up in the sets once, and every one is lifted by the
// daemon at the end of its ban (the sets have no timeouts of their own). Public addresses:
// private ones are never counted.
TEST_F(NftE2eTest, TenThousandAttackersAreEachBannedOnceAndLifted) {
  names_ = {"flood"};
  auto d =
      Start(Jail("flood", "tavrind", "ivl_v4", "ivl_v6", "    max_retries: 3\n    ban_time: 20s\n"),
            /*debug=*/false);
  constexpr int kAttackers = 10000;
  std::set<std::string> v4, v6;
  std::vector<std::string> ips;
  for (int i = 0; i < kAttackers; ++i) {
    char buf[64];
    if (i % 10 == 9) {
      snprintf(buf, sizeof buf, "2001:db8:1:%x::1", i);
      v6.insert(buf);
    } else {
      snprintf(buf, sizeof buf, "45.%d.%d.%d", i / 62500 + 1, (i / 250) % 250, i % 250 + 1);
      v4.insert(buf);
    }
    ips.push_back(buf);
  }
  ASSERT_EQ(v4.size() + v6.size(), static_cast<size_t>(kAttackers));
  std::string lines;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& ip : ips) lines += Line(ip);
  }
  AppendFile(Log("flood"), lines);

  const auto keys = [](const std::map<std::string, int64_t>& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
  };
  ASSERT_TRUE(Poll([&] { return Count(d->Log(), "🔒 [flood] Banning ") == kAttackers; }, 60s))
      << Count(d->Log(), "🔒 [flood] Banning ") << " bans";
  const std::map<std::string, int64_t> in_v4 = Elements("ivl_v4");
  const std::map<std::string, int64_t> in_v6 = Elements("ivl_v6");
  ASSERT_EQ(Count(d->Log(), "🔓 [flood] Unbanning "), 0u) << "the ban time is too short";
  EXPECT_EQ(in_v4.size(), v4.size());
  EXPECT_EQ(in_v6.size(), v6.size());
  EXPECT_TRUE(keys(in_v4) == v4);
  EXPECT_TRUE(keys(in_v6) == v6);

  ASSERT_TRUE(Poll([&] { return Count(d->Log(), "🔓 [flood] Unbanning ") == kAttackers; }, 90s))
      << Count(d->Log(), "🔓 [flood] Unbanning ") << " unbans";
  EXPECT_TRUE(Poll([] { return Elements("ivl_v4").empty() && Elements("ivl_v6").empty(); }))
      << Elements("ivl_v4").size() << " + " << Elements("ivl_v6").size() << " left";
  const std::string log = d->Log();
  EXPECT_EQ(Count(log, "Execution failed"), 0u);
  EXPECT_EQ(Count(log, "already banned"), 0u);
}

// A ban command that takes its time (it waits for the test) holds up only the bans of its
// jail: the jail's lines go on being matched and counted meanwhile, the banned address's
// own lines are dropped as banned, and a second address reaching the threshold is decided
// and banned once the command is done.
TEST_F(NftE2eTest, SlowShellActionDoesNotStopMatchingInItsJail) {
  names_ = {"slow"};
  const std::string gate = dir_.Path("gate");
  auto d = Start("  - name: slow\n    enabled: true\n    log_paths: ['" + Log("slow") +
                 "']\n    max_retries: 3\n    find_time: 10m\n    ban_time: 1h\n"
                 "    rules:\n      - regexp: '^FAIL (?P<ip>\\S+)$'\n"
                 "    actions:\n      - name: slow\n        ban_command: 'until [ -e " +
                 gate + " ]; do sleep 0.05; done; sleep 2'\n");
  AppendFile(Log("slow"), Line("192.0.2.1") + Line("192.0.2.1") + Line("192.0.2.1"));
  ASSERT_TRUE(d->WaitForLog(" [EXEC] [slow] ban (slow): until")) << d->Log();

  // The command cannot end before the gate exists: all of this happens while it runs.
  std::string lines = Line("192.0.2.1");
  for (int i = 0; i < 20; ++i) lines += Line("198.51.100." + std::to_string(i % 10 + 1));
  lines += Line("203.0.113.9") + Line("203.0.113.9") + Line("203.0.113.9");
  AppendFile(Log("slow"), lines);
  ASSERT_TRUE(d->WaitForLog("[DEBUG] [slow] BAN TRIGGERED for 203.0.113.9")) << d->Log();
  const std::string during = d->Log();
  EXPECT_EQ(Count(during, "[DEBUG] [slow] Strike recorded for 198.51.100."), 20u) << during;
  EXPECT_NE(during.find("[DEBUG] [slow] Dropping repeated hit from already banned IP 192.0.2.1"),
            std::string::npos)
      << during;
  EXPECT_EQ(Count(during, "🔒 [slow] Banning 203.0.113.9"), 0u) << during;

  WriteFile(gate, "");
  EXPECT_TRUE(d->WaitForLog("🔒 [slow] Banning 203.0.113.9 for 1h0m0s", 15s)) << d->Log();
}

}  // namespace
}  // namespace tavrind::testing
