// Decoding text into the records: the reading rules of each kind of field, duplicate keys,
// merge keys, mismatches collected with their lines and places, and the expansion budgets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/decoder.h"
#include "config_support.h"

namespace tavrind::config {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Reading rules, one table per kind of field.

TEST(ReadingRulesTest, Booleans) {
  struct Case {
    std::string value;
    bool want;
  };
  // Every accepted spelling is y, yes, true or on, or n, no, false or off, in all-lower,
  // capitalised or all-upper form. Null, ~ and an empty value leave the field false.
  const Case cases[] = {
      {"y", true},     {"Y", true},      {"yes", true},    {"Yes", true},    {"YES", true},
      {"true", true},  {"True", true},   {"TRUE", true},   {"on", true},     {"On", true},
      {"ON", true},    {"n", false},     {"N", false},     {"no", false},    {"No", false},
      {"NO", false},   {"false", false}, {"False", false}, {"FALSE", false}, {"off", false},
      {"Off", false},  {"OFF", false},   {"~", false},     {"null", false},  {"", false},
      {"NULL", false}, {"Null", false},
  };
  // Each case decodes into a fresh Config, so a value left by an earlier case cannot hide a
  // failure. The size check guards the index read on the next line.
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
  // A leading 0 means octal, so 010 is 8. The 0o, 0x and 0b prefixes take a sign and underscores,
  // so 0x_1_0 is 16. Floating-point forms are truncated toward zero: 2.9 gives 2, -2.9 gives -2,
  // and 1e-400 underflows to 0.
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
  // Integer field values land in MaxRetries; a null or empty value leaves it at 0.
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
  // Anything outside the int64 range is refused under its own tag, whether decimal, hex or float.
  // 9223372036854775808 is one past the maximum, and 9223372036854775807.0 is refused even though
  // the equal integer is accepted. A lone underscore and .inf stay strings.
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
  // The text field keeps a plain scalar's source text unconverted: 0x10 is not turned into 16, and
  // 1.50 keeps its zero. Quotes, escapes, block scalars and the !!str tag are resolved. An
  // unquoted null, ~ or nothing gives the empty string, but a quoted '~' stays ~. The | block
  // keeps its final newline, while >- folds lines and strips it.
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
  // Only scalars are accepted here; a sequence or map is a mismatch even for a text field.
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
  // A value with units is read as a duration even when quoted, so 1h30m is 5400 s, which is
  // 5,400,000,000,000 ns. A bare number counts nanoseconds and is truncated like the integer
  // fields, so 2.7 gives 2 ns.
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
  // A quoted bare number is refused, unlike a quoted duration. 1d fails because no day unit is
  // accepted, and 1e30 nanoseconds is past the range of the count.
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
  // Each scalar item becomes its text: 10 becomes "10", and ~ or '' become empty. Repeated items
  // are kept. A null or empty value for the whole field gives an empty list.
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
  // A single scalar is not wrapped into a one-item list; it is a mismatch.
  EXPECT_EQ(ReadError(JailWith("log_paths", "/var/log/x")),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `/var/log/x` into list of "
            "strings (jails[0].log_paths)");
  EXPECT_EQ(ReadError(JailWith("ignore_strings", "{a: b}")),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into list of strings "
            "(jails[0].ignore_strings)");
}

// ---------------------------------------------------------------------------------------
// Sections, duplicate keys and merge keys.

TEST(ReadingRulesTest, RepeatBansSection) {
  Config config;
  // Jail k anchors its section and jail l aliases it, so both read factor 2. Jail m's empty value
  // is null.
  ASSERT_EQ(Read("jails:\n  - name: j\n    repeat_bans:\n      factor: 1.5\n"
                 "      max_ban_time: 168h\n      forget_after: 24h\n      across_jails: yes\n"
                 "  - name: k\n    repeat_bans: &r\n      factor: 2\n"
                 "  - name: l\n    repeat_bans: *r\n"
                 "  - name: m\n    repeat_bans:\n",
                 config),
            "");
  ASSERT_EQ(config.Jails.size(), 4u);
  ASSERT_TRUE(config.Jails[0]->RepeatBans);
  EXPECT_EQ(config.Jails[0]->RepeatBans->Factor, 1.5);
  EXPECT_EQ(config.Jails[0]->RepeatBans->MaxBanTimeStr, "168h");
  EXPECT_EQ(config.Jails[0]->RepeatBans->ForgetAfterStr, "24h");
  EXPECT_TRUE(config.Jails[0]->RepeatBans->AcrossJails);
  ASSERT_TRUE(config.Jails[1]->RepeatBans);
  EXPECT_EQ(config.Jails[1]->RepeatBans->Factor, 2);
  ASSERT_TRUE(config.Jails[2]->RepeatBans);
  EXPECT_EQ(config.Jails[2]->RepeatBans->Factor, 2);
  EXPECT_FALSE(config.Jails[3]->RepeatBans);  // null: as if absent
  struct Bad {
    std::string value, shown;
  } bad[] = {{"'2'", "!!str `2`"}, {"two", "!!str `two`"}, {"1e999", "!!float `1e999`"}};
  for (const Bad& b : bad) {
    EXPECT_EQ(ReadError("jails:\n  - name: j\n    repeat_bans:\n      factor: " + b.value + "\n"),
              "yaml: unmarshal errors:\n  line 4: cannot unmarshal " + b.shown +
                  " into float64 (jails[0].repeat_bans.factor)")
        << b.value;
  }
}

TEST(DecoderTest, EmptyDocumentsSetNothing) {
  // These texts are empty, comment-only, a bare document start, a null root, and a start followed
  // by an end marker. None of them may touch the defaults.
  const std::string texts[] = {"",      "\n\n", "# only a comment\n  # another\n",
                               "---\n", "~\n",  "---\n...\n"};
  for (const std::string& t : texts) {
    Config config;
    EXPECT_EQ(Read(t, config), "") << t;
    EXPECT_TRUE(config.Jails.empty());
    EXPECT_FALSE(config.General.Debug);
  }
}

TEST(DecoderTest, DuplicateKeysApplyInOrder) {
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
  // Lists are replaced rather than appended: only the second whitelist survives.
  EXPECT_EQ(config.General.Whitelist, (std::vector<std::string>{"c"}));
  EXPECT_EQ(config.General.IncludeDir, "x");
  // Definitions are merged across the two sections by key, but a repeated key replaces that
  // definition's whole value.
  ASSERT_EQ(config.Definitions.size(), 2u);
  EXPECT_EQ(config.Definitions["one"].Name, "");  // a definition is replaced whole
  EXPECT_EQ(config.Definitions["one"].BanCommand, "b");
  EXPECT_EQ(config.Definitions["two"].Name, "second");
  // A repeated jails key replaces the whole list, so only kept remains.
  ASSERT_EQ(config.Jails.size(), 1u);
  const Jail& j = *config.Jails[0];
  EXPECT_EQ(j.Name, "kept");
  // Within one mapping the last of a repeated key wins. A later null or empty string resets the
  // field instead of being skipped. Inside a flow mapping, regexp: d likewise overrides regexp: c.
  EXPECT_FALSE(j.Enabled);
  EXPECT_EQ(j.LogPaths, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(j.MaxRetries, 0);
  EXPECT_EQ(j.FindTimeStr, "");
  ASSERT_EQ(j.Rules.size(), 2u);
  EXPECT_EQ(j.Rules[1].Regexp, "d");
}

TEST(DecoderTest, AnchorsAliasesAndMergeKeys) {
  Config config;
  // Anchors under unknown keys (x-...) only serve as merge sources. An alias may stand for a list,
  // a mapping or a plain scalar, and a merge key may take one mapping or a sequence of them.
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

  // Jail three merges x-chain, which itself merges x-base, and takes its name through an alias to
  // a scalar.
  const Jail& three = *config.Jails[2];
  EXPECT_EQ(three.Name, "shared");
  EXPECT_EQ(three.UseAction, "chained");
  EXPECT_EQ(three.MaxRetries, 5);  // merged through a merged mapping

  // A merge key placed after other keys still applies, and a merged flow map needs no anchor. The
  // rules anchor defined inside jail four is reused whole by jail five.
  EXPECT_EQ(config.Jails[3]->BanTimeStr, "3h");
  ASSERT_EQ(config.Jails[4]->Rules.size(), 1u);
  EXPECT_EQ(config.Jails[4]->Rules[0].Regexp, "r1");
  EXPECT_EQ(config.Jails[4]->LogPaths.size(), 2u);
}

TEST(DecoderTest, MergeKeyErrors) {
  // A scalar merge value, or a sequence holding anything but mappings, is refused with the merge
  // key's line and no field path.
  EXPECT_EQ(ReadError("jails:\n  - <<: 5\n    name: a\n"),
            "yaml: unmarshal errors:\n  line 2: map merge requires map or sequence of maps as "
            "the value");
  EXPECT_EQ(ReadError("x: &a {b: 1}\njails:\n  - <<: [*a, [1]]\n"),
            "yaml: unmarshal errors:\n  line 3: map merge requires map or sequence of maps as "
            "the value");
  // A quoted "<<" is an ordinary (unknown) key.
  Config config;
  ASSERT_EQ(Read("x: &a {name: merged}\njails:\n  - '<<': *a\n", config), "");
  // The name stays empty, showing the aliased mapping was not merged.
  EXPECT_EQ(config.Jails[0]->Name, "");
}

// ---------------------------------------------------------------------------------------
// Mismatches.

TEST(MismatchTest, MismatchesAreCollectedWithLines) {
  // Decoding continues past each mismatch, so all eight are reported in source order with their
  // lines. rules[0] is read after its jail's errors, the null jail entry does not stop the list,
  // and jail fine is still checked.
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

TEST(MismatchTest, ManyMismatchesAreCountedNotAllListed) {
  std::string text = "jails:\n";
  for (int i = 0; i < 80; ++i) text += "  - enabled: 'x'\n";
  const std::string err = ReadError(text);
  EXPECT_NE(err.find("\n  line 51: cannot unmarshal"), std::string::npos);
  EXPECT_EQ(err.find("\n  line 52: cannot unmarshal"), std::string::npos);
  EXPECT_NE(err.find("\n  ... and 30 more"), std::string::npos) << err;
}

TEST(MismatchTest, EmptyJailEntriesAreRejectedWithTheirLine) {
  EXPECT_EQ(ReadError("jails:\n  - name: a\n  -\n"),
            "yaml: unmarshal errors:\n  line 3: empty entry in the list of jails: a jail must be "
            "a mapping (jails[1])");
  // In a flow sequence the null entry is reported on the line of the jails key itself.
  EXPECT_EQ(ReadError("jails: [~]\n"),
            "yaml: unmarshal errors:\n  line 1: empty entry in the list of jails: a jail must be "
            "a mapping (jails[0])");
  // Only a null entry counts as empty. A quoted empty string is a string and gets the ordinary
  // mapping mismatch.
  EXPECT_EQ(ReadError("jails:\n  - \"\"\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `` into mapping "
            "(jails[0])");
}

TEST(MismatchTest, WrongShapesAtEveryLevel) {
  struct Case {
    std::string text;
    std::string want;  // the one mismatch line
  };
  // Each text has exactly one mismatch. The path names the field at each depth and is absent at
  // the root. For a sequence used as a key under definitions, the path stops at definitions.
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
  // Every message shares the same heading, so each case gives only its single mismatch line.
  for (const Case& c : cases) {
    EXPECT_EQ(ReadError(c.text), "yaml: unmarshal errors:\n  " + c.want) << c.text;
  }
}

// ---------------------------------------------------------------------------------------
// Hostile input: aliases and merge keys expand within the budgets.

TEST(DecoderBadInputTest, LongMergeChain) {
  std::string text = "a0: &a0 {name: x}\n";
  // Each anchor a1 to a1100 merges the one before it. Reaching a0 from a1100 takes 1100 nested
  // merges, beyond the 1000 levels in the expected error.
  for (int i = 1; i <= 1100; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" +
            std::to_string(i - 1) + "}\n";
  }
  text += "jails: [*a1100]\n";
  EXPECT_EQ(ReadError(text), "yaml: line 100: merge keys nested deeper than 1000 levels");
}

TEST(DecoderBadInputTest, AliasBombs) {
  // The classic one: nine levels of nine aliases, a billion strings once expanded.
  std::string lol = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each l<i> lists l<i-1> nine times, so l9 expands to nine to the tenth power, 3,486,784,401
  // strings.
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
  // 2000 jails each carrying the 2000-item path list come to about four million nodes, four times
  // the limit.
  EXPECT_EQ(ReadError(wide),
            "yaml: line 1: document too large: more than 1000000 nodes after expanding aliases");

  // ...and by the amount of text copied.
  std::string big = "t: &t " + std::string(1 << 20, 'x') + "\nj: &j {name: *t, find_time: *t}\n";
  big += "jails: [";
  for (int i = 0; i < 40; ++i) big += (i ? ", " : "") + std::string("*j");
  big += "]\n";
  // The scalar t is 1 << 20 = 1,048,576 bytes, and each of the 40 jails copies it twice. That is
  // about 80 MiB against the 33,554,432-byte limit, which the 33rd copy already passes.
  EXPECT_EQ(ReadError(big),
            "yaml: line 1: document too large: more than 33554432 bytes of text after expanding "
            "aliases");
}

}  // namespace
}  // namespace tavrind::config
