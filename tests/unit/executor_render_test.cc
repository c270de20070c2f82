// RenderCommands: the commands ExecuteBan would run, built without running them; the
// recording runner that keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "executor/executor.h"

namespace tavrind::executor {
namespace {

// RenderCommands yields one entry per action whose template for the chosen kind is non-empty, in
// the actions' order. A ban skips only-unban and keeps fw and broken. An unban skips broken. An
// entry whose template fails keeps its error instead of being dropped.
TEST(RenderCommandsTest, PicksTheKindSkipsEmptyAndKeepsTemplateErrors) {
  const std::vector<config::Action> actions = {
      {"fw", "ban {{.IP}} {{.LogLine}}", "unban {{.IP}}"},
      {"only-unban", "", "log {{.JailName}}"},
      {"broken", "x {{.Nope}}", ""},
  };
  // The log line holds a single quote and a command substitution: the quote comes out as '\'' and
  // $(bad) stays plain text inside the single quotes.
  const config::BanEvent event{"203.0.113.5", "sshd", "it's $(bad)", "/var/log/auth.log"};

  const auto bans = RenderCommands(actions, ActionKind::kBan, event);
  ASSERT_EQ(bans.size(), 2u);
  // Each entry points at the caller's own action, compared by address, so the vector passed in has
  // to stay alive while those pointers are read.
  EXPECT_EQ(bans[0].action, &actions[0]);
  EXPECT_EQ(*bans[0].command, "ban '203.0.113.5' 'it'\\''s $(bad)'");
  EXPECT_EQ(bans[1].action, &actions[2]);
  ASSERT_FALSE(bans[1].command.ok());
  // The kept error is the same one parseCommand gives for that template and event.
  EXPECT_EQ(bans[1].command.error(), parseCommand("x {{.Nope}}", event).error());

  const auto unbans = RenderCommands(actions, ActionKind::kUnban, event);
  ASSERT_EQ(unbans.size(), 2u);
  EXPECT_EQ(*unbans[0].command, "unban '203.0.113.5'");
  EXPECT_EQ(*unbans[1].command, "log 'sshd'");
}

// An nft_set action shows as the nft command that does by hand what the backend does: the
// element with the ban's duration as timeout, and nothing for a family without a set.
TEST(RenderCommandsTest, NftSetActionsShowTheirNftCommand) {
  // Both actions keep empty ban and unban templates; their NftSet target alone gives them a
  // command, and the second names no IPv6 set.
  std::vector<config::Action> actions(2);
  actions[0].Name = "nftables";
  actions[0].NftSet = config::NftSetTarget{"inet", "tavrind", "banned_v4", "banned_v6"};
  actions[1].Name = "v4only";
  actions[1].NftSet = config::NftSetTarget{"ip", "filter", "bad", ""};
  struct Case {
    std::string ip;
    ActionKind kind;
    base::Duration duration;
    std::vector<std::string> want;
  };
  using std::chrono::hours, std::chrono::minutes, std::chrono::milliseconds;
  // The duration is written as the timeout from days down, so 36h2m5ms shows as 1d12h2m5ms. A zero
  // duration leaves the timeout out, and an unban writes a delete without one. The IPv6 network
  // gives a single command, since v4only's IPv6 set is empty.
  const Case cases[] = {
      {"203.0.113.5",
       ActionKind::kBan,
       hours(1),
       {"nft add element inet tavrind banned_v4 { 203.0.113.5 timeout 1h }",
        "nft add element ip filter bad { 203.0.113.5 timeout 1h }"}},
      {"2001:db8:1:2::/64",
       ActionKind::kBan,
       hours(36) + minutes(2) + milliseconds(5),
       {"nft add element inet tavrind banned_v6 { 2001:db8:1:2::/64 timeout 1d12h2m5ms }"}},
      {"198.51.100.0/24",
       ActionKind::kBan,
       base::Duration(0),
       {"nft add element inet tavrind banned_v4 { 198.51.100.0/24 }",
        "nft add element ip filter bad { 198.51.100.0/24 }"}},
      {"203.0.113.5",
       ActionKind::kUnban,
       hours(1),
       {"nft delete element inet tavrind banned_v4 { 203.0.113.5 }",
        "nft delete element ip filter bad { 203.0.113.5 }"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    const config::BanEvent event{c.ip, "sshd", "line", "/var/log/auth.log"};
    std::vector<std::string> got;
    for (const RenderedCommand& r : RenderCommands(actions, c.kind, event, c.duration)) {
      // A failed render goes into the list as its message, so a mismatch prints it.
      got.push_back(r.command.ok() ? *r.command : r.command.error().message());
    }
    EXPECT_EQ(got, c.want);
  }
  // A text that is no address still gives an entry for each action, and the first one carries an
  // error.
  const config::BanEvent bad{"not-an-address", "sshd", "line", "/var/log/auth.log"};
  const auto rendered = RenderCommands(actions, ActionKind::kBan, bad, hours(1));
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_FALSE(rendered[0].command.ok());
}

// Each Run call is kept with its kind, its event and the commands built for it, in call order.
TEST(RecordingRunnerTest, KeepsEachCallWithItsCommandsUntilTaken) {
  const std::vector<config::Action> actions = {{"fw", "ban {{.IP}}", "unban {{.IP}}"}};
  const config::BanEvent event{"203.0.113.5", "sshd", "line", "/var/log/auth.log"};
  RecordingRunner runner;
  runner.Run(actions, ActionKind::kBan, event);
  runner.Run(actions, ActionKind::kUnban, event);
  std::vector<RecordingRunner::Call> calls = runner.Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, ActionKind::kBan);
  EXPECT_EQ(calls[0].event.IP, "203.0.113.5");
  ASSERT_EQ(calls[0].commands.size(), 1u);
  EXPECT_EQ(*calls[0].commands[0].command, "ban '203.0.113.5'");
  EXPECT_EQ(calls[1].kind, ActionKind::kUnban);
  EXPECT_EQ(*calls[1].commands[0].command, "unban '203.0.113.5'");
  // Take hands over what was kept and empties the record.
  EXPECT_TRUE(runner.Take().empty());
}

// These are the words the daemon runner's exec log lines show, as in "[EXEC] [sshd] ban (first)".
TEST(ActionKindNameTest, NamesAsTheExecEntriesShowThem) {
  EXPECT_EQ(ActionKindName(ActionKind::kBan), "ban");
  EXPECT_EQ(ActionKindName(ActionKind::kUnban), "unban");
}

}  // namespace
}  // namespace tavrind::executor
