// The nftables backend against the kernel: elements added and deleted in real sets of a
// table loaded with nft, in a network namespace of the test's own. Runs only as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "executor/nft_set.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::executor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using State = NftOutcome::State;

// The shipped table's shape, with one plain set of each family beside the interval sets.
constexpr char kTable[] = R"(table inet t {
  set v4 { type ipv4_addr; flags interval, timeout; }
  set v6 { type ipv6_addr; flags interval, timeout; }
  set p4 { type ipv4_addr; flags timeout; }
  set p6 { type ipv6_addr; flags timeout; }
  set port { type inet_service; }
}
)";

// The whole test process moves into a network namespace of its own (once: each test runs
// in a process of its own too), so nothing here touches the machine's ruleset.
bool InOwnNetns() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    return ::unshare(CLONE_NEWNET) == 0;
  }();
  return ok;
}

testing::ProgramOutcome Nft(std::vector<std::string> args) {
  static const std::string nft = testing::FindProgram("nft");
  args.insert(args.begin(), nft);
  return testing::RunProgram(std::move(args));
}

// The elements of a set as nft lists them: "10.0.0.0/24" or "192.0.2.1" -> timeout in
// seconds (0: none).
std::map<std::string, int64_t> Elements(const std::string& table, const std::string& set) {
  std::map<std::string, int64_t> out;
  const testing::ProgramOutcome r = Nft({"-j", "list", "set", "inet", table, set});
  if (r.status != 0) return out;
  for (auto& [text, timeout] : testing::NftSetElements(r.out)) out[text] = timeout;
  return out;
}

config::NftSetTarget Target(std::string ipv4, std::string ipv6, bool create = false) {
  return config::NftSetTarget{"inet", "t", std::move(ipv4), std::move(ipv6), create};
}

class NftSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN)";
    if (!InOwnNetns()) GTEST_SKIP() << "cannot make a network namespace";
    if (testing::FindProgram("nft").empty()) GTEST_SKIP() << "no nft";
    ASSERT_EQ(Nft({"flush", "ruleset"}).status, 0);
    testing::WriteFile(dir_.Path("t.nft"), kTable);
    const testing::ProgramOutcome r = Nft({"-f", dir_.Path("t.nft")});
    ASSERT_EQ(r.status, 0) << r.err;
    base::Result<std::unique_ptr<NftSetBackend>> b = NftSetBackend::Open();
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_ = std::move(*b);
  }

  std::vector<std::string> Logged() { return log_.Lines(); }

  testing::TempDir dir_;
  testing::CapturedLog log_;
  std::unique_ptr<NftSetBackend> backend_;
};

// Addresses and networks of both families into interval and plain sets: what each takes,
// with the given timeout, and that the unban deletes it again.
TEST_F(NftSetTest, AddsAndDeletesAddressesAndNetworks) {
  struct Case {
    std::string set4, set6;  // the action's sets
    std::string element;
    std::string listed;  // as nft lists it; empty: the add must fail
    std::string set;     // where it is listed
  };
  const Case cases[] = {
      {"v4", "v6", "192.0.2.7", "192.0.2.7", "v4"},
      {"v4", "v6", "198.51.100.0/24", "198.51.100.0/24", "v4"},
      {"v4", "v6", "2001:db8::7", "2001:db8::7", "v6"},
      {"v4", "v6", "2001:db8:1:2::/64", "2001:db8:1:2::/64", "v6"},
      {"v4", "v6", "255.255.255.255", "255.255.255.255", "v4"},
      {"p4", "p6", "192.0.2.7", "192.0.2.7", "p4"},
      {"p4", "p6", "2001:db8::7", "2001:db8::7", "p6"},
      {"p4", "p6", "198.51.100.0/24", "", "p4"},
      {"p4", "p6", "2001:db8:1:2::/64", "", "p6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element + " into " + c.set);
    const config::NftSetTarget target = Target(c.set4, c.set6);
    const NftElement element{c.element, 1h};
    std::vector<NftOutcome> added = backend_->Add(target, std::span(&element, 1));
    ASSERT_EQ(added.size(), 1u);
    if (c.listed.empty()) {
      EXPECT_EQ(added[0].state, State::kFailed);
      EXPECT_THAT(added[0].error, HasSubstr("has no interval flag"));
      EXPECT_TRUE(Elements("t", c.set).empty());
      continue;
    }
    ASSERT_EQ(added[0].state, State::kDone) << added[0].error;
    const std::map<std::string, int64_t> listed = Elements("t", c.set);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, c.listed);
    EXPECT_EQ(listed.begin()->second, 3600);
    std::vector<NftOutcome> deleted = backend_->Delete(target, std::span(&element, 1));
    ASSERT_EQ(deleted[0].state, State::kDone) << deleted[0].error;
    EXPECT_TRUE(Elements("t", c.set).empty());
    // A second delete finds nothing there: done all the same.
    deleted = backend_->Delete(target, std::span(&element, 1));
    EXPECT_EQ(deleted[0].state, State::kDone) << deleted[0].error;
  }
  EXPECT_THAT(Logged(), ::testing::IsEmpty());
}

// Each element of a batch keeps its own timeout (bans grow with repeat_bans); an element
// of a family the action has no set for is left alone.
TEST_F(NftSetTest, EachElementCarriesItsOwnTimeout) {
  const std::vector<NftElement> elements = {
      {"192.0.2.1", 10min}, {"192.0.2.2", 20min}, {"192.0.2.3", 2h}, {"2001:db8::1", 1h}};
  const std::vector<NftOutcome> added = backend_->Add(Target("v4", ""), elements);
  ASSERT_EQ(added.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(added[i].state, State::kDone) << added[i].error;
  EXPECT_EQ(added[3].state, State::kNoSet);
  EXPECT_EQ(Elements("t", "v4"),
            (std::map<std::string, int64_t>{
                {"192.0.2.1", 600}, {"192.0.2.2", 1200}, {"192.0.2.3", 7200}}));
  EXPECT_TRUE(Elements("t", "v6").empty());
}

// A missing table, a missing set and a set of the wrong key type are logged once each,
// with how to create what is missing, and every element for them fails.
TEST_F(NftSetTest, UnusableSetsFailTheirElementsAndAreLoggedOnce) {
  struct Case {
    config::NftSetTarget target;
    std::string error;
    std::string logged;
  };
  const Case cases[] = {
      {config::NftSetTarget{"inet", "absent", "v4", ""}, "table inet absent does not exist",
       "nft -f /etc/tavrind/tavrind.nft"},
      {Target("nosuch", ""), "set inet t nosuch does not exist",
       "nft add set inet t nosuch '{ type ipv4_addr; flags interval, timeout; }'"},
      {Target("v6", ""), "set inet t v6 is not a set of type ipv4_addr", "bans into it fail"},
      {Target("port", ""), "set inet t port is not a set of type ipv4_addr", "bans into it fail"},
      {config::NftSetTarget{"ip", "t", "v4", ""}, "table ip t does not exist", "create it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const size_t before = Logged().size();
    EXPECT_FALSE(backend_->Prepare(c.target));
    const NftElement element{"192.0.2.9", 1h};
    for (int i = 0; i < 2; ++i) {
      const std::vector<NftOutcome> out = backend_->Add(c.target, std::span(&element, 1));
      EXPECT_EQ(out[0].state, State::kFailed);
      EXPECT_THAT(out[0].error, HasSubstr(c.error));
      EXPECT_THAT(out[0].error, HasSubstr("192.0.2.9"));
    }
    const std::vector<std::string> lines = Logged();
    ASSERT_EQ(lines.size(), before + 1) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines.back(), HasSubstr(c.logged));
  }
}

// An interval added by hand overlaps one element of a batch: that element alone fails,
// naming itself and the kernel's reason, and the rest of the batch is in the set.
TEST_F(NftSetTest, ARefusedElementFailsAlone) {
  ASSERT_EQ(Nft({"add", "element", "inet", "t", "v4", "{ 10.0.0.0/16 }"}).status, 0);
  const std::vector<NftElement> elements = {
      {"192.0.2.1", 1h}, {"10.0.5.0/24", 1h}, {"192.0.2.2", 1h}, {"10.0.7.7", 1h}};
  const std::vector<NftOutcome> out = backend_->Add(Target("v4", ""), elements);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].state, State::kDone) << out[0].error;
  EXPECT_EQ(out[1].state, State::kFailed);
  EXPECT_THAT(out[1].error,
              HasSubstr("kernel refused to add element 10.0.5.0/24 in set inet t v4"));
  EXPECT_EQ(out[2].state, State::kDone) << out[2].error;
  EXPECT_EQ(out[3].state, State::kFailed);
  const std::map<std::string, int64_t> listed = Elements("t", "v4");
  EXPECT_TRUE(listed.contains("192.0.2.1"));
  EXPECT_TRUE(listed.contains("192.0.2.2"));
  EXPECT_TRUE(listed.contains("10.0.0.0/16"));
  EXPECT_EQ(listed.size(), 3u);
}

// The ruleset is flushed while the daemon runs: without create the bans fail (logged once)
// until someone loads the table again; with create the table, its sets and its input chain
// come back as tavrind.nft defines them, and the ban goes in.
TEST_F(NftSetTest, TableFlushedWhileRunning) {
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "create: true" : "no create");
    ASSERT_EQ(Nft({"-f", dir_.Path("t.nft")}).status, 0);
    const config::NftSetTarget target = Target("v4", "v6", create);
    ASSERT_TRUE(backend_->Prepare(target));
    const NftElement first{"192.0.2.1", 1h};
    ASSERT_EQ(backend_->Add(target, std::span(&first, 1))[0].state, State::kDone);
    ASSERT_EQ(Nft({"flush", "ruleset"}).status, 0);
    const size_t before = Logged().size();
    const NftElement next{"192.0.2.2", 30min};
    const NftOutcome out = backend_->Add(target, std::span(&next, 1))[0];
    if (!create) {
      EXPECT_EQ(out.state, State::kFailed);
      EXPECT_THAT(out.error, HasSubstr("table inet t does not exist"));
      EXPECT_EQ(backend_->Add(target, std::span(&next, 1))[0].state, State::kFailed);
      EXPECT_EQ(Logged().size(), before + 1);
      EXPECT_NE(Nft({"list", "table", "inet", "t"}).status, 0);  // nothing re-created
      // Loaded again by hand: the next ban goes in.
      ASSERT_EQ(Nft({"-f", dir_.Path("t.nft")}).status, 0);
      EXPECT_EQ(backend_->Add(target, std::span(&next, 1))[0].state, State::kDone);
      ASSERT_EQ(Nft({"flush", "ruleset"}).status, 0);
      continue;
    }
    EXPECT_EQ(out.state, State::kDone) << out.error;
    EXPECT_EQ(Elements("t", "v4"), (std::map<std::string, int64_t>{{"192.0.2.2", 1800}}));
    const testing::ProgramOutcome listed = Nft({"list", "table", "inet", "t"});
    EXPECT_THAT(listed.out, HasSubstr("flags interval,timeout"));
    EXPECT_THAT(listed.out, HasSubstr("timeout 7d"));
    EXPECT_THAT(listed.out,
                HasSubstr("type filter hook input priority filter - 10; policy accept;"));
    EXPECT_THAT(listed.out, HasSubstr("ip saddr @v4 drop"));
    EXPECT_THAT(listed.out, HasSubstr("ip6 saddr @v6 drop"));
    // IPv6 into the re-created set as well.
    const NftElement v6{"2001:db8:1:2::/64", 1h};
    EXPECT_EQ(backend_->Add(target, std::span(&v6, 1))[0].state, State::kDone);
  }
}

// The daemon's runner: an nft_set action among shell actions, in the jail's order, with
// the same records as a command, and a failed element counted as a failed action.
TEST_F(NftSetTest, DaemonRunnerRunsNativeActionsInPlace) {
  config::Jail jail;
  jail.Name = "sshd";
  jail.Actions = {config::Action{"first", "true", "true"},
                  config::Action{"nftables", "", "", "", base::Duration(0), Target("v4", "v6")},
                  config::Action{"last", "true", "true"}};
  DaemonRunner runner({&jail});
  const config::BanEvent ok{"192.0.2.5", "sshd", "line", "/var/log/auth.log"};
  EXPECT_EQ(runner.Run(jail.Actions, ActionKind::kBan, ok, 90min), 0u);
  EXPECT_EQ(Elements("t", "v4"), (std::map<std::string, int64_t>{{"192.0.2.5", 5400}}));
  EXPECT_THAT(Logged(),
              ::testing::ElementsAre(" [EXEC] [sshd] ban (first): true",
                                     " [EXEC] [sshd] ban (nftables): nft add element inet t v4 { "
                                     "192.0.2.5 timeout 1h30m }",
                                     " [EXEC] [sshd] ban (last): true"));

  // A batch: one refused element (overlapping a hand-made interval) fails that ban alone.
  ASSERT_EQ(Nft({"add", "element", "inet", "t", "v4", "{ 10.0.0.0/16 }"}).status, 0);
  const std::vector<config::BanEvent> events = {{"192.0.2.6", "sshd", "l", "f"},
                                                {"10.0.1.0/24", "sshd", "l", "f"},
                                                {"2001:db8::6", "sshd", "l", "f"}};
  const std::vector<base::Duration> durations = {1h, 1h, 2h};
  EXPECT_EQ(runner.RunBatch(jail.Actions, ActionKind::kBan, events, durations),
            (std::vector<size_t>{0, 1, 0}));
  EXPECT_EQ(Elements("t", "v6"), (std::map<std::string, int64_t>{{"2001:db8::6", 7200}}));
  const std::vector<std::string> lines = Logged();
  EXPECT_THAT(lines, ::testing::Contains(
                         HasSubstr("    Execution failed: nft_set: kernel refused to add element "
                                   "10.0.1.0/24 in set inet t v4: File exists")));

  // The unban deletes; an element already gone (expired) is no failure.
  EXPECT_EQ(runner.RunBatch(jail.Actions, ActionKind::kUnban, events, durations),
            (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(Elements("t", "v4"),
            (std::map<std::string, int64_t>{{"10.0.0.0/16", 0}, {"192.0.2.5", 5400}}));
  EXPECT_TRUE(Elements("t", "v6").empty());
}

}  // namespace
}  // namespace tavrind::executor
