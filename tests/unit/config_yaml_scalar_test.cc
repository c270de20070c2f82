// What a plain scalar resolves to: the null words, the boolean words, the number forms with
// their ranges, and the tag named in messages. Direct tables of the plain functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "config/yaml_scalar.h"

namespace tavrind::config {
namespace {

// The empty string, "~", and "null" in lower, capitalised or all-upper form are null. Mixed case
// such as "nULL", other words, a space, "0" and "false" are not.
TEST(YamlScalarTest, NullWords) {
  struct Case {
    std::string text;
    bool null;
  };
  const Case cases[] = {
      {"", true},     {"~", true},     {"null", true},  {"Null", true},
      {"NULL", true}, {"nULL", false}, {"none", false}, {" ", false},
      {"~~", false},  {"nil", false},  {"0", false},    {"false", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNullWord(c.text), c.null) << c.text;
}

// y, yes, true and on give true, and n, no, false and off give false, each in lower, capitalised
// or all-upper case. Anything else gives nullopt, including t, digits, the empty string, "~",
// mixed case and a trailing space.
TEST(YamlScalarTest, BooleanWords) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"y", true},           {"Y", true},         {"yes", true},
      {"Yes", true},         {"YES", true},       {"true", true},
      {"True", true},        {"TRUE", true},      {"on", true},
      {"On", true},          {"ON", true},        {"n", false},
      {"N", false},          {"no", false},       {"No", false},
      {"NO", false},         {"false", false},    {"False", false},
      {"FALSE", false},      {"off", false},      {"Off", false},
      {"OFF", false},        {"t", std::nullopt}, {"tRUE", std::nullopt},
      {"yES", std::nullopt}, {"1", std::nullopt}, {"0", std::nullopt},
      {"", std::nullopt},    {"~", std::nullopt}, {"yes ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BoolWord(c.text), c.want) << c.text;
}

TEST(YamlScalarTest, Numbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr NumberForm kInt = NumberForm::kInteger;
  constexpr NumberForm kFloat = NumberForm::kFloat;
  constexpr NumberForm kNone = NumberForm::kNone;
  struct Case {
    std::string text;
    NumberForm form;
    bool in_range;
    int64_t value;
  };
  const Case cases[] = {
      {"3", kInt, true, 3},
      {"-1", kInt, true, -1},
      {"+7", kInt, true, 7},
      {"0", kInt, true, 0},
      {"010", kInt, true, 8},
      {"-010", kInt, true, -8},
      {"0o17", kInt, true, 15},
      {"0x10", kInt, true, 16},
      {"0XfF", kInt, true, 255},
      {"-0x10", kInt, true, -16},
      {"0b101", kInt, true, 5},
      {"+0b11", kInt, true, 3},
      {"1_000", kInt, true, 1000},
      {"0x_1_0", kInt, true, 16},
      {"9223372036854775807", kInt, true, kMax},
      {"-9223372036854775808", kInt, true, kMin},
      {"0x7fffffffffffffff", kInt, true, kMax},
      {"9223372036854775808", kInt, false, 0},
      {"-9223372036854775809", kInt, false, 0},
      {"0x10000000000000000", kInt, false, 0},
      {"08", kFloat, true, 8},  // not octal: a decimal number in floating-point form
      {"2.9", kFloat, true, 2},
      {"-2.9", kFloat, true, -2},
      {"1e3", kFloat, true, 1000},
      {"1.5e1", kFloat, true, 15},
      {"1E+2", kFloat, true, 100},
      {".5", kFloat, true, 0},
      {"7.", kFloat, true, 7},
      {"1e-400", kFloat, true, 0},
      {"1e30", kFloat, false, 0},
      {"9223372036854775807.0", kFloat, false, 0},
      {"1e400", kFloat, false, 0},
      {"", kNone, false, 0},
      {"_", kNone, false, 0},
      {"+", kNone, false, 0},
      {".", kNone, false, 0},
      {"e5", kNone, false, 0},
      {"1e", kNone, false, 0},
      {"1.2.3", kNone, false, 0},
      {"0b2", kNone, false, 0},
      {"0x", kNone, false, 0},
      {".inf", kNone, false, 0},
      {".nan", kNone, false, 0},
      {"five", kNone, false, 0},
      {"1 2", kNone, false, 0},
  };
  for (const Case& c : cases) {
    const Number n = ParseNumber(c.text);
    EXPECT_EQ(n.form, c.form) << c.text;
    EXPECT_EQ(n.in_range, c.in_range) << c.text;
    // The value is compared only for in-range cases, since out-of-range results carry no checked
    // value.
    if (c.in_range) EXPECT_EQ(n.value, c.value) << c.text;
  }
}

// Null words give !!null and boolean words give !!bool. The number form alone decides !!int or
// !!float, so the out-of-range 9223372036854775808 is still !!int and 1e30 is !!float. Malformed
// numbers such as 0b2 and .inf, and all other words, give !!str.
TEST(YamlScalarTest, PlainTags) {
  struct Case {
    std::string text;
    std::string tag;
  };
  const Case cases[] = {
      {"", "!!null"},     {"~", "!!null"},     {"NULL", "!!null"}, {"yes", "!!bool"},
      {"OFF", "!!bool"},  {"5", "!!int"},      {"0x10", "!!int"},  {"9223372036854775808", "!!int"},
      {"1.5", "!!float"}, {"1e30", "!!float"}, {"08", "!!float"},  {"0b2", "!!str"},
      {"t", "!!str"},     {".inf", "!!str"},   {"hello", "!!str"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainTag(c.text), c.tag) << c.text;
}

}  // namespace
}  // namespace tavrind::config
