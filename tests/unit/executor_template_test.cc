// Command templates: field insertion, quoting, the engine's error texts.
#include <gtest/gtest.h>

#include <string>

#include "executor/executor.h"
#include "executor/template.h"

namespace tavrind::executor {
namespace {

// The fields are IP, JailName, LogLine and LogPath, in that order, as the all-four-fields case
// shows. The log line's blanks show that a value with blanks still becomes one quoted word.
const config::BanEvent kEvent{"203.0.113.7", "sshd", "Failed password for root",
                              "/var/log/auth.log"};

// name only labels failure messages. want is either the exact command or the exact error text.
struct RenderCase {
  const char* name;
  std::string tmpl;
  std::string want;
};

// Text outside placeholders passes through as written, and field names are case-sensitive. In the
// trim case, "{{-" removes the " \n " before the action and "-}}" removes the " \t " after it,
// which leaves a'sshd'b. The trimmed comment also eats the two blanks before c, and {{.}} prints
// the whole event in braces with its fields separated by blanks.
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
    // *got is only evaluated when the assertion fails, that is, when got holds a value.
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

// Inside the template's own quotes a value gets no quotes of its own: it is escaped for
// the quotes it stands in, so that it reaches the command exactly, as outside them.
TEST(ParseCommandTest, ValuesInsideTheTemplatesQuotesAreEscapedForThem) {
  // The log line holds every character that means something inside double quotes (", $, `, \), and
  // a single quote as well.
  const config::BanEvent e{"1.2.3.4", "j", "it's \"$(x)\" `y` \\ $z", "/l"};
  const RenderCase cases[] = {
      {"single quotes", "printf %s '{{.LogLine}}'", "printf %s 'it'\\''s \"$(x)\" `y` \\ $z'"},
      {"double quotes", "printf %s \"{{.LogLine}}\"",
       "printf %s \"it's \\\"\\$(x)\\\" \\`y\\` \\\\ \\$z\""},
      {"text around it in the quotes", "echo \"ip={{.IP}};\" 'ip={{.IP}};'",
       "echo \"ip=1.2.3.4;\" 'ip=1.2.3.4;'"},
      {"single quotes inside double quotes are text", "echo \"a '{{.IP}}' b\"",
       "echo \"a '1.2.3.4' b\""},
      {"double quotes inside single quotes are text", "echo 'a \"{{.IP}}\" b'",
       "echo 'a \"1.2.3.4\" b'"},
      {"escaped quotes open nothing", "echo it\\'s \\\" {{.IP}}", "echo it\\'s \\\" '1.2.3.4'"},
      {"an escaped quote inside double quotes", "echo \"a\\\"b {{.IP}}\"",
       "echo \"a\\\"b 1.2.3.4\""},
      {"after a command substitution", "echo \"$(date '+%s')\" {{.IP}} \"{{.IP}}\"",
       "echo \"$(date '+%s')\" '1.2.3.4' \"1.2.3.4\""},
      {"after an arithmetic expansion and a parameter", "echo $((1+(2))) ${HOME} {{.IP}}",
       "echo $((1+(2))) ${HOME} '1.2.3.4'"},
      {"after backquotes", "echo `date` {{.IP}}", "echo `date` '1.2.3.4'"},
      {"a quote in a comment opens nothing", "true # it's\necho {{.IP}}",
       "true # it's\necho '1.2.3.4'"},
      {"in a comment: a word as outside", "true # banned {{.IP}}", "true # banned '1.2.3.4'"},
      {"# inside a word is no comment", "echo a#'{{.IP}}'", "echo a#'1.2.3.4'"},
      {"after a here-document", "cat <<EOF >f\nit's \"\nEOF\necho {{.IP}}",
       "cat <<EOF >f\nit's \"\nEOF\necho '1.2.3.4'"},
      {"after a quoted here-document with tabs", "cat <<-'E F' >f\n\t$(x\n\tE F\necho '{{.IP}}'",
       "cat <<-'E F' >f\n\t$(x\n\tE F\necho '1.2.3.4'"},
      {"whole event in double quotes", "echo \"{{.}}\"",
       "echo \"{1.2.3.4 j it's \\\"\\$(x)\\\" \\`y\\` \\\\ \\$z /l}\""},
      {"the example jails' form", "nft add element t \"$set\" \"{ \"{{.IP}}\" }\"",
       "nft add element t \"$set\" \"{ \"'1.2.3.4'\" }\""},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = parseCommand(c.tmpl, e);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Where the shell's reading of a value cannot be known for certain, the template is
// refused: its command never runs.
TEST(ParseCommandTest, RefusesPlaceholdersWhoseQuotingCannotBeKnown) {
  const std::string tail = ", where its shell quoting cannot be known for certain";
  const RenderCase cases[] = {
      {"command substitution", "echo $(echo {{.IP}})",
       "template: cmd:1: {{.IP}} stands inside a command substitution" + tail},
      {"command substitution in double quotes", "echo \"$(printf %s \"{{.LogLine}}\")\"",
       "template: cmd:1: {{.LogLine}} stands inside a command substitution" + tail},
      {"backquotes", "x\necho `echo {{.IP}}`",
       "template: cmd:2: {{.IP}} stands inside a backquoted command substitution" + tail},
      {"here-document", "cat <<EOF\n{{.IP}}\nEOF",
       "template: cmd:2: {{.IP}} stands inside a here-document" + tail},
      {"here-document delimiter", "cat <<{{.IP}}",
       "template: cmd:1: {{.IP}} stands in a here-document's delimiter" + tail},
      {"parameter expansion", "echo ${x:-{{.IP}}}",
       "template: cmd:1: {{.IP}} stands inside a parameter expansion" + tail},
      {"after a backslash", "echo \\{{.IP}}",
       "template: cmd:1: {{.IP}} stands right after a backslash" + tail},
      {"after a backslash in double quotes", "echo \"\\{{.IP}}\"",
       "template: cmd:1: {{.IP}} stands right after a backslash" + tail},
      {"after a $", "echo \"${{.IP}}\"", "template: cmd:1: {{.IP}} stands right after a $" + tail},
      {"after a case in a command substitution", "echo $(case a in a) ;; esac) {{.IP}}",
       "template: cmd:1: {{.IP}} stands after a case statement inside a command substitution" +
           tail},
      {"after bash's $'' quoting", "echo $'\\'' {{.IP}}",
       "template: cmd:1: {{.IP}} stands after bash's $'...' quoting" + tail},
      {"after an unclosed command substitution", "echo $( {{.IP}}",
       "template: cmd:1: {{.IP}} stands inside a command substitution" + tail},
      {"later placeholders too", "echo $(x # )\n) {{.IP}}",
       "template: cmd:2: {{.IP}} stands after a comment inside a command substitution" + tail},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = parseCommand(c.tmpl, kEvent);
    ASSERT_FALSE(got.ok()) << c.name << " rendered " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// A line feed ends a comment: the rest of the value would be read as commands.
TEST(ParseCommandTest, ValueWithALineFeedInACommentIsRefused) {
  // LogPath carries a line feed followed by a command and a #. In a comment, a value without a
  // line feed renders as usual. A value with one is refused when rendering, with column 14 marking
  // the dot, because the command after the line feed would run.
  const config::BanEvent e{"1.2.3.4", "j", "l", "/var/log/x\ntouch /tmp/pwned #"};
  EXPECT_EQ(*parseCommand("true # {{.LogLine}}", e), "true # 'l'");
  base::Result<std::string> got = parseCommand("true # from {{.LogPath}}", e);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "template: cmd:1:14: executing \"cmd\" at <.LogPath>: the value holds a line feed, "
            "which would end the comment it stands in");
  // A line continuation joins the lines before the comment is seen.
  EXPECT_FALSE(parseCommand("echo a \\\n# {{.LogPath}}", e).ok());
}

// The whole value is wrapped in single quotes and each ' becomes '\''. Single quotes end at
// nothing else, so $, backquotes, backslashes and carriage returns pass untouched. For "''" the
// result is ' + '\'' + '\'' + '.
TEST(ShellQuoteTest, WrapsInSingleQuotesAndEscapesOnlySingleQuotes) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("''"), "''\\'''\\'''");
  EXPECT_EQ(ShellQuote("$(id) `id` \"x\" \\ ; \r"), "'$(id) `id` \"x\" \\ ; \r'");
}

TEST(ParseCommandTest, HostileValuesStayInsideTheirQuotes) {
  // Every field carries single quotes. Each one is closed, escaped and reopened, so "; rm -rf / #"
  // stays text inside the IP's quoted word.
  config::BanEvent e{"1.2.3.4'; rm -rf / #", "j'", "'", "x'y'z"};
  base::Result<std::string> got =
      parseCommand("a {{.IP}} {{.JailName}} {{.LogLine}} {{.LogPath}}", e);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "a '1.2.3.4'\\''; rm -rf / #' 'j'\\''' ''\\''' 'x'\\''y'\\''z'");
}

}  // namespace
}  // namespace tavrind::executor
