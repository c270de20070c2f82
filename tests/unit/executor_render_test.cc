// RenderCommands: the commands ExecuteBan would run, built without running them; the
// recording runner that keeps them.
#include <gtest/gtest.h>

#include "executor/executor.h"

namespace tavrind::executor {
namespace {

TEST(RenderCommandsTest, PicksTheKindSkipsEmptyAndKeepsTemplateErrors) {
  const std::vector<config::Action> actions = {
      {"fw", "ban {{.IP}} {{.LogLine}}", "unban {{.IP}}"},
      {"only-unban", "", "log {{.JailName}}"},
      {"broken", "x {{.Nope}}", ""},
  };
  const config::BanEvent event{"203.0.113.5", "sshd", "it's $(bad)", "/var/log/auth.log"};

  const auto bans = RenderCommands(actions, ActionKind::kBan, event);
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].action, &actions[0]);
  EXPECT_EQ(*bans[0].command, "ban '203.0.113.5' 'it'\\''s $(bad)'");
  EXPECT_EQ(bans[1].action, &actions[2]);
  ASSERT_FALSE(bans[1].command.ok());
  EXPECT_EQ(bans[1].command.error(), parseCommand("x {{.Nope}}", event).error());

  const auto unbans = RenderCommands(actions, ActionKind::kUnban, event);
  ASSERT_EQ(unbans.size(), 2u);
  EXPECT_EQ(*unbans[0].command, "unban '203.0.113.5'");
  EXPECT_EQ(*unbans[1].command, "log 'sshd'");
}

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
  EXPECT_TRUE(runner.Take().empty());
}

TEST(ActionKindNameTest, NamesAsTheExecEntriesShowThem) {
  EXPECT_EQ(ActionKindName(ActionKind::kBan), "ban");
  EXPECT_EQ(ActionKindName(ActionKind::kUnban), "unban");
}

}  // namespace
}  // namespace tavrind::executor
