// RenderCommands: the commands ExecuteBan would run, built without running them.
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

  const auto bans = RenderCommands(actions, "ban", event);
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].action, &actions[0]);
  EXPECT_EQ(*bans[0].command, "ban '203.0.113.5' 'it'\\''s $(bad)'");
  EXPECT_EQ(bans[1].action, &actions[2]);
  ASSERT_FALSE(bans[1].command.ok());
  EXPECT_EQ(bans[1].command.error(), parseCommand("x {{.Nope}}", event).error());

  // Any kind other than exactly "ban" takes the unban commands.
  for (const char* kind : {"unban", "Ban", ""}) {
    const auto unbans = RenderCommands(actions, kind, event);
    ASSERT_EQ(unbans.size(), 2u) << kind;
    EXPECT_EQ(*unbans[0].command, "unban '203.0.113.5'");
    EXPECT_EQ(*unbans[1].command, "log 'sshd'");
  }
}

}  // namespace
}  // namespace tavrind::executor
