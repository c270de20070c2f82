// ExecuteBan: which command runs, the exact log entries, and that hostile log lines never
// reach the shell as anything but one literal argument.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "executor/executor.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::executor {
namespace {

using ::tavrind::testing::ReadFileOrEmpty;

class ExecuteBanTest : public ::testing::Test {
 protected:
  std::vector<std::string> LogLines() { return log_.Lines(); }
  std::string P(const std::string& name) { return dir_.Path(name); }
  // Values an attacker would try; a successful injection creates the canary file.
  std::vector<std::string> HostileValues() {
    const std::string touch = "touch " + P("canary");
    return {
        "$(" + touch + ")",
        "`" + touch + "`",
        "'; " + touch + "; '",
        "\"; " + touch + "; \"",
        "\\'; " + touch + " #",
        "'\\''; " + touch + "; echo '",
        "a; " + touch,
        "a && " + touch + " || " + touch,
        "a | " + touch,
        "a\n" + touch,
        "trailing carriage return\r",
        "${IFS}$((1+1))${PATH} * ? [a] ~ !",
        std::string("invalid utf-8 \xff\xfe\xc3( ") + "$(" + touch + ")",
        // Four copies of it must fit the kernel's 128 KiB limit for one argument.
        std::string(30000, 'A') + "$(" + touch + ")'",
        "\\\"\\$\\`\\",
        "fail from 203.0.113.8 x; " + touch + "; # $(" + touch + ")",
        "-n",
        "",
    };
  }
  bool CanaryExists() {
    struct stat st;
    return stat(P("canary").c_str(), &st) == 0;
  }

  testing::TempDir dir_;
  testing::CapturedLog log_;
  config::BanEvent event_{"198.51.100.9", "sshd", "Failed password", "/var/log/auth.log"};
};

TEST_F(ExecuteBanTest, SuccessLogsOnlyTheExecLine) {
  EXPECT_EQ(
      ExecuteBan({{"fw", "echo this output is never logged; true", ""}}, ActionKind::kBan, event_),
      0u);
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            " [EXEC] [sshd] ban (fw): echo this output is never logged; true"});
}

TEST_F(ExecuteBanTest, FailureLogsOutputAndErrorAndTheNextActionStillRuns) {
  EXPECT_EQ(ExecuteBan({{"first", "echo out; echo err >&2; exit 3", ""},
                        {"silent", "exit 1", ""},
                        {"second", "touch " + P("second-ran"), ""}},
                       ActionKind::kBan, event_),
            2u);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            " [EXEC] [sshd] ban (first): echo out; echo err >&2; exit 3",
                            "exit status 3 | Output: out",
                            "err",
                            "    Execution failed: exit status 3",
                            " [EXEC] [sshd] ban (silent): exit 1",
                            "exit status 1 | Output: ",
                            "    Execution failed: exit status 1",
                            " [EXEC] [sshd] ban (second): touch " + P("second-ran"),
                        }));
  EXPECT_EQ(access(P("second-ran").c_str(), F_OK), 0);
}

TEST_F(ExecuteBanTest, KilledBySignal) {
  ExecuteBan({{"k", "kill -KILL $$", ""}}, ActionKind::kUnban, event_);
  ExecuteBan({{"k", "", "kill -KILL $$"}}, ActionKind::kUnban, event_);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            " [EXEC] [sshd] unban (k): kill -KILL $$",
                            "signal: killed | Output: ",
                            "    Execution failed: signal: killed",
                        }));
}

TEST_F(ExecuteBanTest, KindSelectsTheCommandAndEmptyCommandsAreSkipped) {
  const std::vector<config::Action> actions = {
      {"both", "echo ban >>" + P("runs"), "echo unban >>" + P("runs")},
      {"ban-only", "echo ban-only >>" + P("runs"), ""},
      {"unban-only", "", "echo unban-only >>" + P("runs")},
  };
  ExecuteBan(actions, ActionKind::kBan, event_);
  ExecuteBan(actions, ActionKind::kUnban, event_);
  EXPECT_EQ(ReadFileOrEmpty(P("runs")), "ban\nban-only\nunban\nunban-only\n");
  EXPECT_EQ(LogLines().size(), 4u);
  EXPECT_EQ(LogLines()[0], " [EXEC] [sshd] ban (both): echo ban >>" + P("runs"));
  EXPECT_EQ(LogLines()[2], " [EXEC] [sshd] unban (both): echo unban >>" + P("runs"));
}

TEST_F(ExecuteBanTest, TemplateErrorsAreLoggedAndTheActionSkipped) {
  EXPECT_EQ(ExecuteBan({{"bad-case", "touch {{.ip}}", ""},
                        {"unclosed", "touch {{.IP", ""},
                        {"good", "echo {{.IP}} >" + P("ip"), ""}},
                       ActionKind::kBan, event_),
            2u);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "Error parsing command: template: cmd:1:8: executing \"cmd\" at <.ip>: can't "
                "evaluate field ip in type config.BanEvent",
                "Error parsing command: template: cmd:1: unclosed action",
                " [EXEC] [sshd] ban (good): echo '198.51.100.9' >" + P("ip"),
            }));
  EXPECT_EQ(ReadFileOrEmpty(P("ip")), "198.51.100.9\n");
}

// Every field of the event comes from outside (the address is whatever the rule captured).
// Each must reach the command as one argument, byte for byte, and nothing in it may run: a
// successful injection would create the canary file.
TEST_F(ExecuteBanTest, HostileValuesReachTheCommandLiterally) {
  const std::string touch = "touch " + P("canary");
  int i = 0;
  for (const std::string& value : HostileValues()) {
    const std::string out = P("out" + std::to_string(i++));
    const config::BanEvent e{value, value, value, value};
    // printf repeats its format for each argument: four fields -> four lines.
    ExecuteBan(
        {{"probe", "printf '%s|\\n' {{.IP}} {{.JailName}} {{.LogLine}} {{.LogPath}} >" + out, ""}},
        ActionKind::kBan, e);
    std::string want;
    for (int k = 0; k < 4; ++k) want += value + "|\n";
    EXPECT_TRUE(ReadFileOrEmpty(out) == want) << "value #" << i - 1 << ": " << value.substr(0, 80);
  }
  // Past the kernel's limit for one argument: refused as a whole, still nothing executed.
  const std::string huge = std::string(200000, 'B') + "$(" + touch + ")";
  ExecuteBan({{"probe", "echo {{.LogLine}}", ""}}, ActionKind::kBan, {"1.2.3.4", "j", huge, "p"});
  EXPECT_EQ(LogLines().back(), "    Execution failed: fork/exec sh: argument list too long");

  EXPECT_FALSE(CanaryExists()) << "injection ran";
}

// The same inside the template's own quotes, through the real shell: each value reaches
// the command exactly, whichever quotes it stands in.
TEST_F(ExecuteBanTest, ValuesInsideTheTemplatesQuotesReachTheCommandLiterally) {
  struct Shape {
    std::string tmpl;  // prints each of its arguments followed by "|" and a line feed
    int copies;
    std::string before, after;  // around each copy of the value
  } shapes[] = {
      {"printf '%s|\\n' '{{.LogLine}}' \"{{.LogLine}}\" {{.LogLine}}", 3, "", ""},
      {"printf '%s|\\n' \"<{{.LogLine}}>\" '<{{.LogLine}}>' \\<{{.LogLine}}\\>", 3, "<", ">"},
      {"printf '%s|\\n' \"'{{.LogLine}}'\" '\"{{.LogLine}}\"'", 1, "'", "'"},
      {"x=\"$(date)\"; printf '%s|\\n' \"$x\" >/dev/null; printf '%s|\\n' \"{{.LogLine}}\"", 1, "",
       ""},
  };
  int i = 0;
  for (const Shape& shape : shapes) {
    for (const std::string& value : HostileValues()) {
      const std::string out = P("out" + std::to_string(i++));
      ExecuteBan({{"probe", shape.tmpl + " >" + out, ""}}, ActionKind::kBan,
                 {"1.2.3.4", "j", value, "/l"});
      std::string want;
      for (int k = 0; k < shape.copies; ++k) want += shape.before + value + shape.after + "|\n";
      if (shape.before == "'") want += "\"" + value + "\"|\n";
      EXPECT_TRUE(ReadFileOrEmpty(out) == want) << shape.tmpl << " with " << value.substr(0, 80)
                                                << ": got " << ReadFileOrEmpty(out).substr(0, 200);
    }
  }
  EXPECT_FALSE(CanaryExists()) << "injection ran";
}

// A placeholder whose quoting cannot be known is refused like any template error, and
// the next action still runs.
TEST_F(ExecuteBanTest, PlaceholderOfUnknownQuotingIsRefused) {
  ExecuteBan({{"subst", "echo $(echo {{.LogLine}}) >" + P("subst"), ""}, {"next", "true", ""}},
             ActionKind::kBan, {"1.2.3.4", "j", "$(touch " + P("canary") + ")", "/l"});
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Error parsing command: template: cmd:1: {{.LogLine}} stands inside "
                            "a command substitution, where its shell quoting cannot be known "
                            "for certain",
                            " [EXEC] [j] ban (next): true",
                        }));
  EXPECT_NE(access(P("subst").c_str(), F_OK), 0);
  EXPECT_FALSE(CanaryExists());
}

// A control character that a value brings into the command could forge records on a
// terminal that shows the log: the " [EXEC]" record then shows the command quoted, all on
// one line. The template's own line breaks and clean values keep the record as it was.
TEST_F(ExecuteBanTest, ExecRecordEscapesControlCharactersFromValues) {
  const std::vector<config::Action> actions = {{"a", "true {{.LogLine}}", ""}};
  ExecuteBan(actions, ActionKind::kBan,
             {"1.2.3.4", "j", "x\n2026/01/01 00:00:00 forged\r\x1b[2J", "/l"});
  ExecuteBan(actions, ActionKind::kBan,
             {"1.2.3.4", "j",
              "C1 \xc2\x9b"
              "2J",
              "/l"});
  ExecuteBan(actions, ActionKind::kBan, {"1.2.3.4", "j", "clean \"line\" \\ é", "/l"});
  ExecuteBan({{"multi", "true\ntrue {{.IP}}", ""}}, ActionKind::kBan,
             {"1.2.3.4", "j", "x\n", "/l"});
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                " [EXEC] [j] ban (a): \"true 'x\\n2026/01/01 00:00:00 forged\\r\\x1b[2J'\"",
                " [EXEC] [j] ban (a): \"true 'C1 \\u009b2J'\"",
                " [EXEC] [j] ban (a): true 'clean \"line\" \\ é'",
                " [EXEC] [j] ban (multi): true",
                "true '1.2.3.4'",
            }));
}

// An action's time limit ends a hung command and is logged as its failure; the next
// action runs.
TEST_F(ExecuteBanTest, TimeoutEndsTheCommandAndTheNextActionRuns) {
  config::Action slow{"slow", "echo begun; sleep 30", ""};
  slow.Timeout = std::chrono::milliseconds(300);
  ExecuteBan({slow, {"next", "true", ""}}, ActionKind::kBan, event_);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            " [EXEC] [sshd] ban (slow): echo begun; sleep 30",
                            "timed out after 300ms: signal: terminated | Output: begun",
                            "    Execution failed: timed out after 300ms: signal: terminated",
                            " [EXEC] [sshd] ban (next): true",
                        }));
}
}  // namespace
}  // namespace tavrind::executor
