// Reading configuration text into the records, and LoadConfig with its include files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/loader.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::config {
namespace {

using namespace std::chrono_literals;
using tavrind::testing::ReadFileOrEmpty;
using tavrind::testing::StripHeaders;
using tavrind::testing::TempDir;

// Reads text into a fresh Config; the error message, or "" on success.
std::string Read(const std::string& text, Config& config) {
  base::Status err = ReadConfigText(text, config);
  return err.ok() ? "" : err.error().message();
}

std::string ReadError(const std::string& text) {
  Config config;
  return Read(text, config);
}

// A document with one jail whose key `key` has the value `value`, on line 3.
std::string JailWith(const std::string& key, const std::string& value) {
  return "jails:\n  - name: j\n    " + key + ": " + value + "\n";
}

// ---------------------------------------------------------------------------------------
// Reading rules, one table per kind of field.

TEST(ReadingRulesTest, Booleans) {
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"y", true},     {"Y", true},      {"yes", true},    {"Yes", true},    {"YES", true},
      {"true", true},  {"True", true},   {"TRUE", true},   {"on", true},     {"On", true},
      {"ON", true},    {"n", false},     {"N", false},     {"no", false},    {"No", false},
      {"NO", false},   {"false", false}, {"False", false}, {"FALSE", false}, {"off", false},
      {"Off", false},  {"OFF", false},   {"~", false},     {"null", false},  {"", false},
      {"NULL", false}, {"Null", false},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_EQ(Read(JailWith("enabled", c.value), config), "") << c.value;
    ASSERT_EQ(config.Jails.size(), 1u);
    EXPECT_EQ(config.Jails[0]->Enabled, c.want) << c.value;
  }
}

TEST(ReadingRulesTest, BooleanMismatches) {
  struct Case {
    std::string value;
    std::string shown;  // how the message shows the value
  };
  const Case cases[] = {
      {"'true'", "!!str `true`"}, {"\"yes\"", "!!str `yes`"}, {"1", "!!int `1`"},
      {"0", "!!int `0`"},         {"t", "!!str `t`"},         {"tRUE", "!!str `tRUE`"},
      {"[yes]", "!!seq"},         {"{a: b}", "!!map"},        {"1.5", "!!float `1.5`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadError(JailWith("enabled", c.value)),
              "yaml: unmarshal errors:\n  line 3: cannot unmarshal " + c.shown +
                  " into bool (jails[0].enabled)")
        << c.value;
  }
}

TEST(ReadingRulesTest, Integers) {
  struct Case {
    std::string value;
    int64_t want;
  };
  const Case cases[] = {
      {"3", 3},
      {"-1", -1},
      {"+7", 7},
      {"010", 8},
      {"-010", -8},
      {"0o17", 15},
      {"0x10", 16},
      {"0XfF", 255},
      {"-0x10", -16},
      {"0b101", 5},
      {"+0b11", 3},
      {"1_000", 1000},
      {"0x_1_0", 16},
      {"0", 0},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"1.5e1", 15},
      {".5", 0},
      {"7.", 7},
      {"1e-400", 0},
      {"08", 8},  // not octal: read as a decimal number in floating-point form
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"~", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_EQ(Read(JailWith("max_retries", c.value), config), "") << c.value;
    EXPECT_EQ(config.Jails[0]->MaxRetries, c.want) << c.value;
  }
}

TEST(ReadingRulesTest, IntegerMismatches) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"'5'", "!!str `5`"},
      {"\"0x10\"", "!!str `0x10`"},
      {"five", "!!str `five`"},
      {"true", "!!bool `true`"},
      {"0b2", "!!str `0b2`"},
      {"9223372036854775808", "!!int `9223372036854775808`"},
      {"-9223372036854775809", "!!int `-9223372036854775809`"},
      {"0x10000000000000000", "!!int `0x10000000000000000`"},
      {"1e30", "!!float `1e30`"},
      {"9223372036854775807.0", "!!float `9223372036854775807.0`"},
      {"1e400", "!!float `1e400`"},
      {".inf", "!!str `.inf`"},
      {"_", "!!str `_`"},
      {"[1]", "!!seq"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadError(JailWith("max_retries", c.value)),
              "yaml: unmarshal errors:\n  line 3: cannot unmarshal " + c.shown +
                  " into int64 (jails[0].max_retries)")
        << c.value;
  }
}

TEST(ReadingRulesTest, TextTakesAnyScalarAsWritten) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"0x10", "0x10"},
      {"yes", "yes"},
      {"010", "010"},
      {"1.50", "1.50"},
      {"600", "600"},
      {"'~'", "~"},
      {"\"null\"", "null"},
      {"''", ""},
      {"~", ""},
      {"null", ""},
      {"", ""},
      {"\"a: b\\tc\"", "a: b\tc"},
      {"'it''s'", "it's"},
      {"a b  c", "a b  c"},
      {"|\n      x\n      y", "x\ny\n"},
      {">-\n      x\n      y", "x y"},
      {"!!str 5", "5"},
      {"héllo", "héllo"},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_EQ(Read(JailWith("find_time", c.value), config), "") << c.value;
    EXPECT_EQ(config.Jails[0]->FindTimeStr, c.want) << c.value;
  }
  EXPECT_EQ(
      ReadError(JailWith("name", "[a]")),
      "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string (jails[0].name)");
  EXPECT_EQ(ReadError(JailWith("ban_time", "{a: 1}")),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string "
            "(jails[0].ban_time)");
}

TEST(ReadingRulesTest, CheckInterval) {
  struct Case {
    std::string value;
    int64_t want_ns;
  };
  const Case cases[] = {
      {"30s", 30'000'000'000},
      {"'30s'", 30'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"5", 5},
      {"2.7", 2},
      {"0x10", 16},
      {"1e3", 1000},
      {"0", 0},
      {"~", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_EQ(Read("general:\n  check_interval: " + c.value + "\n", config), "") << c.value;
    EXPECT_EQ(config.General.CheckInterval.count(), c.want_ns) << c.value;
  }
  struct Bad {
    std::string value;
    std::string shown;
  };
  const Bad bad[] = {
      {"soon", "!!str `soon`"},  {"'5'", "!!str `5`"},       {"1d", "!!str `1d`"},
      {"true", "!!bool `true`"}, {"1e30", "!!float `1e30`"}, {"[1s]", "!!seq"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(ReadError("general:\n  check_interval: " + b.value + "\n"),
              "yaml: unmarshal errors:\n  line 2: cannot unmarshal " + b.shown +
                  " into duration (general.check_interval)")
        << b.value;
  }
}

TEST(ReadingRulesTest, ListsNeedSequences) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"[a, b]", {"a", "b"}},
      {"\n      - a\n      - b", {"a", "b"}},
      {"[a, ~, '', 'x y', 10]", {"a", "", "", "x y", "10"}},
      {"[a, a]", {"a", "a"}},
      {"[]", {}},
      {"~", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_EQ(Read(JailWith("log_paths", c.value), config), "") << c.value;
    EXPECT_EQ(config.Jails[0]->LogPaths, c.want) << c.value;
  }
  EXPECT_EQ(ReadError(JailWith("log_paths", "/var/log/x")),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `/var/log/x` into list of "
            "strings (jails[0].log_paths)");
  EXPECT_EQ(ReadError(JailWith("ignore_strings", "{a: b}")),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into list of strings "
            "(jails[0].ignore_strings)");
}

TEST(ReadingRulesTest, FullDocument) {
  Config config;
  ASSERT_EQ(Read(R"(# a comment
general:
  debug: yes
  whitelist: [10.0.0.1, "::1"]
  check_interval: 30s
  include_dir: /etc/x/*.yaml
definitions:
  iptables:
    name: ipt
    ban_command: "iptables -I {{.IP}}"
    unban_command: iptables -D {{.IP}}
jails:
  - name: sshd
    enabled: on
    log_paths: [/var/log/auth.log]
    ignore_strings: [CRON]
    rules:
      - regexp: 'Failed .* from (?P<ip>\S+)'
        max_retries: 5
      - regexp: x(?P<ip>y)
    max_retries: 2
    find_time: 10m
    ban_time: 1h
    use_action: iptables
    actions:
      - name: drop
        ban_command: echo ban {{.IP}}
        unban_command: echo unban {{.IP}}
      - ~
)",
                 config),
            "");
  EXPECT_TRUE(config.General.Debug);
  EXPECT_EQ(config.General.Whitelist, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(config.General.CheckInterval, 30s);
  EXPECT_EQ(config.General.IncludeDir, "/etc/x/*.yaml");
  ASSERT_EQ(config.Definitions.size(), 1u);
  EXPECT_EQ(config.Definitions["iptables"].Name, "ipt");
  EXPECT_EQ(config.Definitions["iptables"].BanCommand, "iptables -I {{.IP}}");
  EXPECT_EQ(config.Definitions["iptables"].UnbanCommand, "iptables -D {{.IP}}");
  ASSERT_EQ(config.Jails.size(), 1u);
  const Jail& j = *config.Jails[0];
  EXPECT_EQ(j.Name, "sshd");
  EXPECT_TRUE(j.Enabled);
  EXPECT_EQ(j.LogPaths, (std::vector<std::string>{"/var/log/auth.log"}));
  EXPECT_EQ(j.IgnoreStrings, (std::vector<std::string>{"CRON"}));
  ASSERT_EQ(j.Rules.size(), 2u);
  EXPECT_EQ(j.Rules[0].Regexp, "Failed .* from (?P<ip>\\S+)");
  EXPECT_EQ(j.Rules[0].MaxRetries, 5);
  EXPECT_EQ(j.Rules[1].Regexp, "x(?P<ip>y)");
  EXPECT_EQ(j.Rules[1].MaxRetries, 0);
  EXPECT_EQ(j.MaxRetries, 2);
  EXPECT_EQ(j.FindTimeStr, "10m");
  EXPECT_EQ(j.BanTimeStr, "1h");
  EXPECT_EQ(j.FindTime, 0s);  // only validation fills these in
  EXPECT_EQ(j.BanTime, 0s);
  EXPECT_EQ(j.UseAction, "iptables");
  ASSERT_EQ(j.Actions.size(), 2u);
  EXPECT_EQ(j.Actions[0].Name, "drop");
  EXPECT_EQ(j.Actions[0].BanCommand, "echo ban {{.IP}}");
  EXPECT_EQ(j.Actions[0].UnbanCommand, "echo unban {{.IP}}");
  EXPECT_EQ(j.Actions[1].Name, "");  // a null action reads as an empty one
}

TEST(ReadingRulesTest, EmptyDocumentsSetNothing) {
  const std::string texts[] = {"",      "\n\n", "# only a comment\n  # another\n",
                               "---\n", "~\n",  "---\n...\n"};
  for (const std::string& t : texts) {
    Config config;
    EXPECT_EQ(Read(t, config), "") << t;
    EXPECT_TRUE(config.Jails.empty());
    EXPECT_FALSE(config.General.Debug);
  }
}

TEST(ReadingRulesTest, UnknownKeysAreIgnoredWithEverythingUnderThem) {
  Config config;
  ASSERT_EQ(Read(R"(Jails: 5
extra: {a: [1, 2, {b: c}]}
general:
  whitelisted: nope
  debug: true
  other: [[[x]]]
jails:
  - name: a
    max_retry: lots
    Enabled: maybe
    rules:
      - regexp: r
        comment: {x: y}
    actions:
      - name: n
        command: [1]
    ? [complex, key]
    : value
definitions:
  act: {name: a, extra: [1]}
)",
                 config),
            "");
  EXPECT_TRUE(config.General.Debug);
  ASSERT_EQ(config.Jails.size(), 1u);
  EXPECT_EQ(config.Jails[0]->MaxRetries, 0);
  EXPECT_FALSE(config.Jails[0]->Enabled);
  EXPECT_EQ(config.Jails[0]->Rules.size(), 1u);
}

TEST(ReadingRulesTest, DuplicateKeysApplyInOrder) {
  Config config;
  ASSERT_EQ(Read(R"(general:
  debug: true
  whitelist: [a, b]
general:
  whitelist: [c]
  include_dir: x
definitions:
  one: {name: first}
definitions:
  two: {name: second}
  one: {ban_command: b}
jails:
  - name: dropped
jails:
  - name: kept
    enabled: true
    enabled: false
    log_paths: [a]
    log_paths: [b, c]
    max_retries: 4
    max_retries: ~
    find_time: 5m
    find_time: ''
    rules: [{regexp: a}]
    rules: [{regexp: b}, {regexp: c, regexp: d}]
)",
                 config),
            "");
  EXPECT_TRUE(config.General.Debug);  // the later section sets its keys on top
  EXPECT_EQ(config.General.Whitelist, (std::vector<std::string>{"c"}));
  EXPECT_EQ(config.General.IncludeDir, "x");
  ASSERT_EQ(config.Definitions.size(), 2u);
  EXPECT_EQ(config.Definitions["one"].Name, "");  // a definition is replaced whole
  EXPECT_EQ(config.Definitions["one"].BanCommand, "b");
  EXPECT_EQ(config.Definitions["two"].Name, "second");
  ASSERT_EQ(config.Jails.size(), 1u);
  const Jail& j = *config.Jails[0];
  EXPECT_EQ(j.Name, "kept");
  EXPECT_FALSE(j.Enabled);
  EXPECT_EQ(j.LogPaths, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(j.MaxRetries, 0);
  EXPECT_EQ(j.FindTimeStr, "");
  ASSERT_EQ(j.Rules.size(), 2u);
  EXPECT_EQ(j.Rules[1].Regexp, "d");
}

TEST(ReadingRulesTest, AnchorsAliasesAndMergeKeys) {
  Config config;
  ASSERT_EQ(Read(R"(x-paths: &paths [/var/log/a, /var/log/b]
x-base: &base
  enabled: true
  max_retries: 5
  log_paths: *paths
  find_time: 1m
x-other: &other
  max_retries: 9
  ban_time: 2h
  find_time: 2m
x-chain: &chain
  <<: *base
  use_action: chained
x-name: &name shared
jails:
  - <<: *base
    name: one
    max_retries: 7
  - <<: [*other, *base]
    name: two
  - <<: *chain
    name: *name
  - name: four
    <<: {ban_time: 3h}
    rules: &rules
      - regexp: r1
  - name: five
    rules: *rules
    log_paths: *paths
)",
                 config),
            "");
  ASSERT_EQ(config.Jails.size(), 5u);
  const Jail& one = *config.Jails[0];
  EXPECT_EQ(one.Name, "one");
  EXPECT_TRUE(one.Enabled);
  EXPECT_EQ(one.MaxRetries, 7);  // explicit keys win over merged ones
  EXPECT_EQ(one.LogPaths, (std::vector<std::string>{"/var/log/a", "/var/log/b"}));
  EXPECT_EQ(one.FindTimeStr, "1m");

  const Jail& two = *config.Jails[1];
  EXPECT_EQ(two.MaxRetries, 9);  // the earlier source wins
  EXPECT_EQ(two.FindTimeStr, "2m");
  EXPECT_EQ(two.BanTimeStr, "2h");
  EXPECT_TRUE(two.Enabled);  // what only the later source has is still merged
  EXPECT_EQ(two.LogPaths.size(), 2u);

  const Jail& three = *config.Jails[2];
  EXPECT_EQ(three.Name, "shared");
  EXPECT_EQ(three.UseAction, "chained");
  EXPECT_EQ(three.MaxRetries, 5);  // merged through a merged mapping

  EXPECT_EQ(config.Jails[3]->BanTimeStr, "3h");
  ASSERT_EQ(config.Jails[4]->Rules.size(), 1u);
  EXPECT_EQ(config.Jails[4]->Rules[0].Regexp, "r1");
  EXPECT_EQ(config.Jails[4]->LogPaths.size(), 2u);
}

TEST(ReadingRulesTest, AnchorErrors) {
  EXPECT_EQ(ReadError("a: 1\njails: *missing\n"),
            "yaml: line 2: unknown anchor 'missing' referenced");
  EXPECT_EQ(ReadError("a: &x\n  - *x\n"), "yaml: line 2: anchor 'x' value contains itself");
  EXPECT_EQ(ReadError("jails:\n  - <<: 5\n    name: a\n"),
            "yaml: unmarshal errors:\n  line 2: map merge requires map or sequence of maps as "
            "the value");
  EXPECT_EQ(ReadError("x: &a {b: 1}\njails:\n  - <<: [*a, [1]]\n"),
            "yaml: unmarshal errors:\n  line 3: map merge requires map or sequence of maps as "
            "the value");
  // A later anchor of the same name replaces the earlier one from there on.
  Config config;
  ASSERT_EQ(Read("x: &n first\ny: &n second\njails:\n  - name: *n\n", config), "");
  EXPECT_EQ(config.Jails[0]->Name, "second");
  // A quoted "<<" is an ordinary (unknown) key.
  ASSERT_EQ(Read("x: &a {name: merged}\njails:\n  - '<<': *a\n", config), "");
  EXPECT_EQ(config.Jails[0]->Name, "");
}

TEST(ReadingRulesTest, MismatchesAreCollectedWithLines) {
  EXPECT_EQ(ReadError(R"(general:
  debug: "true"
  whitelist: 10.0.0.1
jails:
  - name: [a]
    enabled: yes
    max_retries: many
    rules:
      - regexp: ok
        max_retries: '2'
      - just text
  - ~
  - name: fine
    actions: {name: x}
)"),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `true` into bool (general.debug)\n"
            "  line 3: cannot unmarshal !!str `10.0.0.1` into list of strings "
            "(general.whitelist)\n"
            "  line 5: cannot unmarshal !!seq into string (jails[0].name)\n"
            "  line 7: cannot unmarshal !!str `many` into int64 (jails[0].max_retries)\n"
            "  line 10: cannot unmarshal !!str `2` into int64 (jails[0].rules[0].max_retries)\n"
            "  line 11: cannot unmarshal !!str `just text` into mapping (jails[0].rules[1])\n"
            "  line 12: empty entry in the list of jails: a jail must be a mapping (jails[1])\n"
            "  line 14: cannot unmarshal !!map into list of actions (jails[2].actions)");
}

TEST(ReadingRulesTest, ManyMismatchesAreCountedNotAllListed) {
  std::string text = "jails:\n";
  for (int i = 0; i < 80; ++i) text += "  - enabled: 'x'\n";
  const std::string err = ReadError(text);
  EXPECT_NE(err.find("\n  line 51: cannot unmarshal"), std::string::npos);
  EXPECT_EQ(err.find("\n  line 52: cannot unmarshal"), std::string::npos);
  EXPECT_NE(err.find("\n  ... and 30 more"), std::string::npos) << err;
}

TEST(ReadingRulesTest, EmptyJailEntriesAreRejectedWithTheirLine) {
  EXPECT_EQ(ReadError("jails:\n  - name: a\n  -\n"),
            "yaml: unmarshal errors:\n  line 3: empty entry in the list of jails: a jail must be "
            "a mapping (jails[1])");
  EXPECT_EQ(ReadError("jails: [~]\n"),
            "yaml: unmarshal errors:\n  line 1: empty entry in the list of jails: a jail must be "
            "a mapping (jails[0])");
  EXPECT_EQ(ReadError("jails:\n  - \"\"\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `` into mapping "
            "(jails[0])");
}

TEST(ReadingRulesTest, WrongShapesAtEveryLevel) {
  struct Case {
    std::string text;
    std::string want;  // the one mismatch line
  };
  const Case cases[] = {
      {"hello\n", "line 1: cannot unmarshal !!str `hello` into mapping"},
      {"[1, 2]\n", "line 1: cannot unmarshal !!seq into mapping"},
      {"general: 5\n", "line 1: cannot unmarshal !!int `5` into mapping (general)"},
      {"general: [a]\n", "line 1: cannot unmarshal !!seq into mapping (general)"},
      {"general: {whitelist: [[a]]}\n",
       "line 1: cannot unmarshal !!seq into string (general.whitelist[0])"},
      {"general: {include_dir: {a: b}}\n",
       "line 1: cannot unmarshal !!map into string (general.include_dir)"},
      {"definitions: x\n",
       "line 1: cannot unmarshal !!str `x` into mapping of actions (definitions)"},
      {"definitions: [a]\n",
       "line 1: cannot unmarshal !!seq into mapping of actions (definitions)"},
      {"definitions: {a: x}\n", "line 1: cannot unmarshal !!str `x` into mapping (definitions.a)"},
      {"definitions: {a: {name: [x]}}\n",
       "line 1: cannot unmarshal !!seq into string (definitions.a.name)"},
      {"definitions: {[a]: {}}\n", "line 1: cannot unmarshal !!seq into string (definitions)"},
      {"jails: x\n", "line 1: cannot unmarshal !!str `x` into list of jails (jails)"},
      {"jails: {a: b}\n", "line 1: cannot unmarshal !!map into list of jails (jails)"},
      {"jails: [x]\n", "line 1: cannot unmarshal !!str `x` into mapping (jails[0])"},
      {"jails: [[x]]\n", "line 1: cannot unmarshal !!seq into mapping (jails[0])"},
      {"jails: [{rules: x}]\n",
       "line 1: cannot unmarshal !!str `x` into list of rules (jails[0].rules)"},
      {"jails: [{rules: [[x]]}]\n",
       "line 1: cannot unmarshal !!seq into mapping (jails[0].rules[0])"},
      {"jails: [{rules: [{regexp: [a]}]}]\n",
       "line 1: cannot unmarshal !!seq into string (jails[0].rules[0].regexp)"},
      {"jails: [{rules: [{max_retries: x}]}]\n",
       "line 1: cannot unmarshal !!str `x` into int64 (jails[0].rules[0].max_retries)"},
      {"jails: [{actions: x}]\n",
       "line 1: cannot unmarshal !!str `x` into list of actions (jails[0].actions)"},
      {"jails: [{actions: [[]]}]\n",
       "line 1: cannot unmarshal !!seq into mapping (jails[0].actions[0])"},
      {"jails: [{actions: [{ban_command: {a: b}}]}]\n",
       "line 1: cannot unmarshal !!map into string (jails[0].actions[0].ban_command)"},
      {"jails: [{use_action: [a]}]\n",
       "line 1: cannot unmarshal !!seq into string (jails[0].use_action)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadError(c.text), "yaml: unmarshal errors:\n  " + c.want) << c.text;
  }
}

TEST(ReadingRulesTest, SyntaxErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a: 1\nb: 'unclosed\n", "yaml: line 3: found unexpected end of stream"},
      {"- a\nb: 1\n", "yaml: line 2: did not find expected '-' indicator"},
      {"key: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: 1\nb: @x\n", "yaml: line 2: found character that cannot start any token"},
      {"a: 1\n\nb: \xff\n", "yaml: line 3: invalid leading UTF-8 octet (0xff)"},
      {"a: 1\nb: x\x01\n", "yaml: line 2: control characters are not allowed (0x01)"},
      {"a: 1\nb: \xc3\n", "yaml: line 2: invalid trailing UTF-8 octet (0x0a)"},
      {std::string("a: 1\nb: x\0y\n", 12),
       "yaml: line 2: control characters are not allowed (0x00)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadError(c.text), c.want) << c.text;
  }
}

TEST(ReadingRulesTest, OnlyTheFirstDocumentIsRead) {
  Config config;
  ASSERT_EQ(Read("jails:\n  - name: first\n---\njails:\n  - name: second\n", config), "");
  ASSERT_EQ(config.Jails.size(), 1u);
  EXPECT_EQ(config.Jails[0]->Name, "first");
  // A broken second document is never read.
  ASSERT_EQ(Read("general: {debug: true}\n...\n--- [\n\xff: : {\n", config), "");
  EXPECT_TRUE(config.General.Debug);
  // An explicit first document.
  Config explicit_doc;
  ASSERT_EQ(Read("%YAML 1.1\n---\ngeneral: {debug: on}\n--- garbage: [\n", explicit_doc), "");
  EXPECT_TRUE(explicit_doc.General.Debug);
}

// ---------------------------------------------------------------------------------------
// Hostile input: every case ends in an error, quickly and in bounded memory.

TEST(BadInputTest, DeepNesting) {
  const std::string texts[] = {
      std::string(100000, '['),
      std::string(100000, '{'),
      [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "- ";
        return s + "x\n";
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{a: ";
        return s;
      }(),
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(ReadError(t), "yaml: line 1: nesting deeper than 1000 levels") << t.substr(0, 10);
  }
  // Deep nesting below the limit, under an ignored key, is fine.
  EXPECT_EQ(ReadError("x: " + std::string(999, '[') + std::string(999, ']') + "\n"), "");
}

TEST(BadInputTest, LongMergeChain) {
  std::string text = "a0: &a0 {name: x}\n";
  for (int i = 1; i <= 1100; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" +
            std::to_string(i - 1) + "}\n";
  }
  text += "jails: [*a1100]\n";
  EXPECT_EQ(ReadError(text), "yaml: line 100: merge keys nested deeper than 1000 levels");
}

TEST(BadInputTest, AliasBombs) {
  // The classic one: nine levels of nine aliases, a billion strings once expanded.
  std::string lol = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    lol += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) lol += (k ? ", " : "") + prev;
    lol += "]\n";
  }
  // Under an unknown key it is never expanded.
  EXPECT_EQ(ReadError(lol + "other: *l9\n"), "");
  // Where a list of texts is expected, its items are refused without expanding them.
  const std::string err = ReadError(lol + "general:\n  whitelist: *l9\n");
  EXPECT_EQ(err.rfind("yaml: unmarshal errors:\n  line 9: cannot unmarshal !!seq into string "
                      "(general.whitelist[0])",
                      0),
            0u)
      << err;

  // Jails that share a large list: expansion is capped by the number of nodes...
  std::string wide = "p: &p [";
  for (int i = 0; i < 2000; ++i) wide += (i ? ", " : "") + std::string("path");
  wide += "]\nj: &j {name: x, log_paths: *p}\njails: [";
  for (int i = 0; i < 2000; ++i) wide += (i ? ", " : "") + std::string("*j");
  wide += "]\n";
  EXPECT_EQ(ReadError(wide),
            "yaml: line 1: document too large: more than 1000000 nodes after expanding aliases");

  // ...and by the amount of text copied.
  std::string big = "t: &t " + std::string(1 << 20, 'x') + "\nj: &j {name: *t, find_time: *t}\n";
  big += "jails: [";
  for (int i = 0; i < 40; ++i) big += (i ? ", " : "") + std::string("*j");
  big += "]\n";
  EXPECT_EQ(ReadError(big),
            "yaml: line 1: document too large: more than 33554432 bytes of text after expanding "
            "aliases");
}

TEST(BadInputTest, BinaryGarbage) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::string text(4096, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    EXPECT_NE(ReadError(text), "") << round;
  }
}

TEST(BadInputTest, TooLargeText) {
  EXPECT_EQ(ReadError(std::string((8 << 20) + 1, ' ')),
            "yaml: input is larger than the limit of 8388608 bytes");
}

TEST(BadInputTest, TooManyNodes) {
  std::string text = "x: [";
  for (int i = 0; i < 1'000'001; ++i) text += "a,";
  text += "]\n";
  EXPECT_EQ(ReadError(text), "yaml: line 1: document has more than 1000000 nodes");
}

// ---------------------------------------------------------------------------------------
// LoadConfig: the main file, include files and validation.

constexpr char kJailTemplate[] = R"(  - name: {}
    enabled: true
    max_retries: 3
    log_paths: [/var/log/x]
    rules:
      - regexp: 'from (?P<ip>\S+)'
      - regexp: 'again (?P<ip>\S+)'
    actions:
      - name: a
)";

std::string JailYaml(const std::string& name) {
  return fmt::format(fmt::runtime(kJailTemplate), name);
}

// FileLogger is process-wide and lives as long as the process: point it once at one log
// file, which each test empties.
struct SharedLog {
  SharedLog() {
    path = dir.Path("test.log");
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    logger::SetupForTest(fd);
  }
  TempDir dir;
  std::string path;
  int fd = -1;
};

SharedLog& TestLog() {
  static SharedLog log;
  return log;
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = TestLog().path;
    log_fd_ = TestLog().fd;
    ASSERT_GE(log_fd_, 0);
    ASSERT_EQ(ftruncate(log_fd_, 0), 0);
  }

  std::vector<std::string> LogLines() { return StripHeaders(ReadFileOrEmpty(log_path_)); }

  // A main file with one jail "main" and the given include pattern.
  std::string WriteMain(const std::string& include_dir) {
    std::string text =
        "general:\n  include_dir: '" + include_dir + "'\njails:\n" + JailYaml("main");
    return dir_.Write("main.yaml", text);
  }

  static std::vector<std::string> Names(const Config& c) {
    std::vector<std::string> names;
    for (const auto& j : c.Jails) names.push_back(j->Name);
    return names;
  }

  TempDir dir_;
  std::string log_path_;
  int log_fd_ = -1;
};

TEST_F(LoadConfigTest, LoadsAndValidatesTheMainFile) {
  const std::string main = dir_.Write("main.yaml", "jails:\n" + JailYaml("sshd"));
  auto result = LoadConfig(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Config& c = **result;
  ASSERT_EQ(c.Jails.size(), 1u);
  EXPECT_EQ(c.Jails[0]->FindTime, 10min);  // validation ran
  EXPECT_EQ(LogLines(), std::vector<std::string>{"[LOADER] Loaded main config: " + main});
}

TEST_F(LoadConfigTest, MainFileErrors) {
  const std::string missing = dir_.Path("missing.yaml");
  EXPECT_EQ(LoadConfig(missing).error().message(),
            "could not read main config: open " + missing + ": no such file or directory");
  EXPECT_EQ(LoadConfig(dir_.path()).error().message(),
            "could not read main config: read " + dir_.path() + ": is a directory");

  const std::string broken = dir_.Write("broken.yaml", "jails:\n  - name: [\n");
  EXPECT_EQ(LoadConfig(broken).error().message(),
            "main config syntax error: yaml: line 3: did not find expected node content");
  const std::string quoted =
      dir_.Write("quoted.yaml", "jails:\n  - name: a\n    enabled: 'true'\n");
  EXPECT_EQ(LoadConfig(quoted).error().message(),
            "main config syntax error: yaml: unmarshal errors:\n  line 3: cannot unmarshal "
            "!!str `true` into bool (jails[0].enabled)");
  const std::string empty_entry = dir_.Write("entry.yaml", "jails:\n  -\n");
  EXPECT_EQ(LoadConfig(empty_entry).error().message(),
            "main config syntax error: yaml: unmarshal errors:\n  line 2: empty entry in the "
            "list of jails: a jail must be a mapping (jails[0])");
  // Nothing is logged for a main file that fails.
  EXPECT_TRUE(LogLines().empty());

  // Validation errors come back unchanged, after the main file was logged as loaded.
  const std::string empty = dir_.Write("empty.yaml", "# nothing here\n");
  EXPECT_EQ(LoadConfig(empty).error().message(), "no enabled jails found");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"[LOADER] Loaded main config: " + empty});
}

TEST_F(LoadConfigTest, HugeMainFileIsUnreadable) {
  const std::string huge = dir_.Path("huge.yaml");
  {
    std::string chunk(1 << 20, '#');
    chunk.back() = '\n';
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(write(fd, chunk.data(), chunk.size()), 1 << 20);
    close(fd);
  }
  EXPECT_EQ(LoadConfig(huge).error().message(),
            "could not read main config: read " + huge +
                ": file is larger than the limit of 8388608 bytes");
}

TEST_F(LoadConfigTest, IncludesMergeInByteOrder) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  for (const char* name : {"a", "B", "10", "9"}) {
    dir_.Write(std::string("inc/") + name + ".yaml",
               "jails:\n" + JailYaml(std::string("j") + name));
  }
  dir_.Write("inc/two.yaml", "jails:\n" + JailYaml("t1") + JailYaml("t2"));
  dir_.Write("inc/none.yaml", "# no jails\n");
  dir_.Write("inc/notes.txt", "not yaml: [");
  const std::string main = WriteMain(inc + "/*.yaml");

  auto result = LoadConfig(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Names(**result),
            (std::vector<std::string>{"main", "j10", "j9", "jB", "ja", "t1", "t2"}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[LOADER] Loaded main config: " + main,
                            " [LOADER] Found 6 external config files in: " + inc + "/*.yaml",
                            "    Merging jail config: " + inc + "/10.yaml",
                            "DEBUG: Jail 'j10' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/9.yaml",
                            "DEBUG: Jail 'j9' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/B.yaml",
                            "DEBUG: Jail 'jB' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/a.yaml",
                            "DEBUG: Jail 'ja' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/none.yaml",
                            "    Merging jail config: " + inc + "/two.yaml",
                            "DEBUG: Jail 't1' loaded. Rules count: 2",
                            "DEBUG: Jail 't2' loaded. Rules count: 2",
                        }));
  // The debug line carries its own line break: no empty record follows it.
  EXPECT_EQ(ReadFileOrEmpty(log_path_).find("\n\n"), std::string::npos);
}

TEST_F(LoadConfigTest, BrokenIncludesAreSkipped) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((inc + "/1-dir.yaml").c_str(), 0755), 0);
  dir_.Write("inc/2-syntax.yaml", "jails:\n" + JailYaml("bad1") + "  - name: [\n");
  dir_.Write("inc/3-mismatch.yaml", "jails:\n" + JailYaml("bad2") + "  - enabled: 'yes'\n");
  dir_.Write("inc/4-good.yaml", "jails:\n" + JailYaml("good"));
  const std::string main = WriteMain(inc + "/*.yaml");

  auto result = LoadConfig(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Names(**result), (std::vector<std::string>{"main", "good"}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Found 4 external config files in: " + inc + "/*.yaml",
                "    Merging jail config: " + inc + "/1-dir.yaml",
                " [LOADER] Skipping unreadable file " + inc + "/1-dir.yaml: read " + inc +
                    "/1-dir.yaml: is a directory",
                "    Merging jail config: " + inc + "/2-syntax.yaml",
                "  [LOADER] Syntax error in " + inc +
                    "/2-syntax.yaml: yaml: line 12: did not find expected node content",
                "    Merging jail config: " + inc + "/3-mismatch.yaml",
                "  [LOADER] Syntax error in " + inc + "/3-mismatch.yaml: yaml: unmarshal errors:",
                "  line 11: cannot unmarshal !!str `yes` into bool (jails[1].enabled)",
                "    Merging jail config: " + inc + "/4-good.yaml",
                "DEBUG: Jail 'good' loaded. Rules count: 2",
            }));
}

TEST_F(LoadConfigTest, UnreadableIncludeFiles) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  // A link that points nowhere is a match, and cannot be opened.
  ASSERT_EQ(symlink("/nonexistent/x.yaml", (inc + "/a-dangling.yaml").c_str()), 0);
  // A FIFO without a writer reads as empty instead of blocking the start-up.
  ASSERT_EQ(mkfifo((inc + "/b-fifo.yaml").c_str(), 0644), 0);
  dir_.Write("inc/c.yaml", "jails:\n" + JailYaml("c"));
  const std::string main = WriteMain(inc + "/*.yaml");
  auto result = LoadConfig(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Names(**result), (std::vector<std::string>{"main", "c"}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Found 3 external config files in: " + inc + "/*.yaml",
                "    Merging jail config: " + inc + "/a-dangling.yaml",
                " [LOADER] Skipping unreadable file " + inc + "/a-dangling.yaml: open " + inc +
                    "/a-dangling.yaml: no such file or directory",
                "    Merging jail config: " + inc + "/b-fifo.yaml",
                "    Merging jail config: " + inc + "/c.yaml",
                "DEBUG: Jail 'c' loaded. Rules count: 2",
            }));
}

TEST_F(LoadConfigTest, IncludeFileWithoutPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string secret = dir_.Write("secret.yaml", "jails:\n" + JailYaml("s"));
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  const std::string main = WriteMain(secret);
  auto result = LoadConfig(main);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(LogLines().at(3), " [LOADER] Skipping unreadable file " + secret + ": open " + secret +
                                  ": permission denied");
}

TEST_F(LoadConfigTest, IncludePatternEdgeCases) {
  // A directory named without a wildcard is its own single match, and is unreadable.
  const std::string sub = dir_.Path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string main = WriteMain(sub);
  ASSERT_TRUE(LoadConfig(main).ok());
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Found 1 external config files in: " + sub,
                "    Merging jail config: " + sub,
                " [LOADER] Skipping unreadable file " + sub + ": read " + sub + ": is a directory",
            }));

  ASSERT_EQ(ftruncate(log_fd_, 0), 0);
  main = WriteMain(sub + "/*.yaml");
  ASSERT_TRUE(LoadConfig(main).ok());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[LOADER] Loaded main config: " + main,
                            " [LOADER] Found 0 external config files in: " + sub + "/*.yaml",
                        }));

  ASSERT_EQ(ftruncate(log_fd_, 0), 0);
  main = WriteMain(sub + "/[a-");
  auto result = LoadConfig(main);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)->Jails.size(), 1u);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Error globbing include_dir '" + sub + "/[a-': syntax error in pattern",
            }));
}

TEST_F(LoadConfigTest, IncludeGeneralSectionIsIgnored) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  const std::string nested = dir_.Path("nested");
  ASSERT_EQ(mkdir(nested.c_str(), 0755), 0);
  dir_.Write("nested/n.yaml", "jails:\n" + JailYaml("nested"));
  dir_.Write("inc/x.yaml",
             "general:\n  debug: true\n  whitelist: [1.2.3.4]\n  include_dir: " + nested +
                 "/*.yaml\ndefinitions:\n  d: {name: d}\njails:\n" + JailYaml("x"));
  const std::string main = WriteMain(inc + "/*.yaml");
  auto result = LoadConfig(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Config& c = **result;
  EXPECT_EQ(Names(c), (std::vector<std::string>{"main", "x"}));
  EXPECT_FALSE(c.General.Debug);
  EXPECT_TRUE(c.General.Whitelist.empty());
  EXPECT_EQ(c.General.IncludeDir, inc + "/*.yaml");
  EXPECT_TRUE(c.Definitions.empty());
}

TEST_F(LoadConfigTest, DuplicateNamesAcrossFilesFailValidation) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  dir_.Write("inc/dup.yaml", "jails:\n" + JailYaml("main"));
  EXPECT_EQ(LoadConfig(WriteMain(inc + "/*.yaml")).error().message(), "duplicate jail name: main");
  // A pattern that also matches the main file merges its jails a second time.
  ASSERT_EQ(unlink(dir_.Path("inc/dup.yaml").c_str()), 0);
  EXPECT_EQ(LoadConfig(WriteMain(dir_.path() + "/*.yaml")).error().message(),
            "duplicate jail name: main");
}

}  // namespace
}  // namespace tavrind::config
