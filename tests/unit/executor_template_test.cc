// Command templates: field insertion, quoting, the engine's error texts.
#include <gtest/gtest.h>

#include <string>

#include "executor/executor.h"
#include "executor/template.h"

namespace tavrind::executor {
namespace {

const config::BanEvent kEvent{"203.0.113.7", "sshd", "Failed password for root",
                              "/var/log/auth.log"};

struct RenderCase {
  const char* name;
  std::string tmpl;
  std::string want;
};

TEST(ParseCommandTest, RendersFieldsAsSingleQuotedWords) {
  const RenderCase cases[] = {
      {"ip", "iptables -I INPUT -s {{.IP}} -j DROP", "iptables -I INPUT -s '203.0.113.7' -j DROP"},
      {"all four fields", "{{.IP}} {{.JailName}} {{.LogLine}} {{.LogPath}}",
       "'203.0.113.7' 'sshd' 'Failed password for root' '/var/log/auth.log'"},
      {"field twice, no blanks", "{{.IP}}{{.IP}}", "'203.0.113.7''203.0.113.7'"},
      {"blanks inside the action", "x {{ .IP }} y", "x '203.0.113.7' y"},
      {"no placeholder runs as written", "echo \"$HOME\" 'a b' | tr a b; exit 0",
       "echo \"$HOME\" 'a b' | tr a b; exit 0"},
      {"empty template", "", ""},
      {"lone closing delimiter is text", "a }} b", "a }} b"},
      {"trim markers", "a \n {{- .JailName -}} \t b", "a'sshd'b"},
      {"comment", "a{{/* note */}}b{{- /* trimmed */ -}}  c",
       "ab"
       "c"},
      {"whole event", "{{.}}", "'{203.0.113.7 sshd Failed password for root /var/log/auth.log}'"},
      {"multi-line template", "a {{.IP}}\nb {{.JailName}}", "a '203.0.113.7'\nb 'sshd'"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = parseCommand(c.tmpl, kEvent);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseCommandTest, ReportsErrorsInTheEnginesForm) {
  const RenderCase cases[] = {
      {"wrong case", "ban {{.ip}}",
       "template: cmd:1:6: executing \"cmd\" at <.ip>: can't evaluate field ip in type "
       "config.BanEvent"},
      {"unknown field on a later line", "echo {{.IP}}\n  {{ .Port }}",
       "template: cmd:2:5: executing \"cmd\" at <.Port>: can't evaluate field Port in type "
       "config.BanEvent"},
      {"field of a text", "{{.IP.Host}}",
       "template: cmd:1:2: executing \"cmd\" at <.IP.Host>: can't evaluate field Host in type "
       "string"},
      {"unclosed action", "ban {{.IP", "template: cmd:1: unclosed action"},
      {"unclosed action over lines", "a\n{{.IP\n",
       "template: cmd:3: unclosed action started at cmd:2"},
      {"empty action", "a {{ }}", "template: cmd:1: missing value for command"},
      {"function", "{{IP}}", "template: cmd:1: function \"IP\" not defined"},
      {"variable", "{{$x}}", "template: cmd:1: unexpected \"$x\" in command"},
      {"two fields in one action", "{{.IP .JailName}}",
       "template: cmd:1: unexpected \" .JailName\" in command"},
      {"unclosed comment", "{{/* x }}", "template: cmd:1: unclosed comment"},
      {"comment not at the delimiter", "{{/* x */ }}",
       "template: cmd:1: comment ends before closing delimiter"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = parseCommand(c.tmpl, kEvent);
    ASSERT_FALSE(got.ok()) << c.name << " rendered " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(ParseCommandTest, ExecutionErrorComesAfterEarlierFieldsWithNoPartialOutput) {
  // The first field renders, the second fails: the caller gets the error alone.
  base::Result<std::string> got = parseCommand("{{.IP}} {{.Nope}}", kEvent);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "template: cmd:1:10: executing \"cmd\" at <.Nope>: can't evaluate field Nope in type "
            "config.BanEvent");
}

TEST(ShellQuoteTest, WrapsInSingleQuotesAndEscapesOnlySingleQuotes) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("''"), "''\\'''\\'''");
  EXPECT_EQ(ShellQuote("$(id) `id` \"x\" \\ ; \r"), "'$(id) `id` \"x\" \\ ; \r'");
}

TEST(ParseCommandTest, HostileValuesStayInsideTheirQuotes) {
  config::BanEvent e{"1.2.3.4'; rm -rf / #", "j'", "'", "x'y'z"};
  base::Result<std::string> got =
      parseCommand("a {{.IP}} {{.JailName}} {{.LogLine}} {{.LogPath}}", e);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "a '1.2.3.4'\\''; rm -rf / #' 'j'\\''' ''\\''' 'x'\\''y'\\''z'");
}

}  // namespace
}  // namespace tavrind::executor
