/*
 * Checks the duration text parser and formatter against fixed tables. ParseDuration turns a signed
 * sum of number-and-unit components into a nanosecond count, or fails with an exact message.
 * FormatDuration prints a count in one fixed shape. Parsing accepts ns, us, both micro signs, ms,
 * s, m and h, a fraction on any component, and the full signed 64-bit range. It rejects any sum
 * that leaves that range, even one that would wrap back into it. The last test feeds formatted
 * text back into the parser, so the two must agree on every unit, including the micro sign the
 * formatter writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/duration.h"

namespace tavrind::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// These are the nanosecond bounds of a Duration. Formatted, they are 2562047h47m16.854775807s and
// -2562047h47m16.854775808s, so a whole 2562048h already overflows, as the error table shows.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ParseCase {
  std::string text;
  Duration want;
};

// The sign applies to the whole sum, not the first component: "-2m3.4s" is -(120s + 3.4s) =
// -123.4s. Components add in any order: "10.5s4m" is 240s + 10.5s = 250.5s.
TEST(ParseDurationTest, AcceptsValidTexts) {
  // A fraction scales by its unit: "1.5h" is 1.5 × 60 = 90 minutes, and "100.00100s" is 100.001s =
  // 100001ms. The negative bound has a magnitude one larger than the positive one, so
  // "-9223372036854775808ns" parses while the same digits without the sign fail below.
  const ParseCase cases[] = {
      // Zero, with or without sign, needs no unit.
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"-0s", Duration(0)},
      // Every unit, both micro signs included.
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      // Signs.
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      // Numbers with a point on either side.
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"1.5h", minutes(90)},
      // Components add up, in any order, repeats allowed.
      {"1h30m", minutes(90)},
      {"90m", minutes(90)},
      {"1m1m", minutes(2)},
      {"10.5s4m", seconds(250) + milliseconds(500)},
      {"-2m3.4s", -(seconds(123) + milliseconds(400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + seconds(14) + milliseconds(425)},
      // Fractions become whole nanoseconds, the remainder dropped.
      {"1.9ns", nanoseconds(1)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      // The extremes of a signed 64-bit count.
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-9223372036s854ms775us808ns", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
  };
  // ASSERT stops at the first rejected text, and its message is printed. Results are compared as
  // raw nanosecond counts.
  for (const ParseCase& c : cases) {
    const Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
};

// Each component of 2^63 nanoseconds fits the unsigned magnitude alone, but two of them total
// 2^64, which is zero in 64 bits. The parser must reject such a sum rather than report the wrapped
// value, with or without a sign.
TEST(ParseDurationTest, RejectsWithExactMessages) {
  // Three messages are possible. "invalid duration" covers text that starts with no number, an
  // overflow, or bytes outside printable ASCII. "missing unit" covers a number that ends the text
  // or runs into a second point: "1.2.3s" stops at the second point. "unknown unit" quotes the
  // bytes after the number up to the next digit or point: "1s-2s" gives "s-" because '-' is
  // neither. Only a bare, optionally signed "0" needs no unit, so "00" and "0.0" fail. A micro
  // sign without its 's' is an unknown two-byte unit.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"0.0", R"(time: missing unit in duration "0.0")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-1", R"(time: missing unit in duration "-1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1M", R"(time: unknown unit "M" in duration "1M")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1 m", R"(time: unknown unit " m" in duration "1 m")"},
      {"1m ", R"(time: unknown unit "m " in duration "1m ")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1hm", R"(time: unknown unit "hm" in duration "1hm")"},
      // Too large in total, in one component, or already in the digits.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
      {"2562047h47m16.854775807s1ns", R"(time: invalid duration "2562047h47m16.854775807s1ns")"},
      // Sums that would pass 2^64 and wrap around to a small value.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      {"9223372036854775808ns9223372036854775808ns1s",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns1s")"},
      {"9223372036854775.808us9223372036854775808ns",
       R"(time: invalid duration "9223372036854775.808us9223372036854775808ns")"},
      // Quoting: backslash before '"' and '\', every byte of control and non-ASCII
      // characters as \xNN.
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      {"1\\", R"(time: unknown unit "\\" in duration "1\\")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1d\n", R"(time: unknown unit "d\x0a" in duration "1d\x0a")"},
      {"1\x7f", R"(time: unknown unit "\x7f" in duration "1\x7f")"},
      {std::string("1s\0", 3), R"(time: unknown unit "s\x00" in duration "1s\x00")"},
  };
  // Each message quotes the whole input escaped as in the table, so comparing whole strings also
  // checks the quoting.
  for (const ErrorCase& c : cases) {
    const Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

struct FormatCase {
  Duration d;
  std::string want;
};

TEST(FormatDurationTest, PrintsTheFixedShape) {
  // Below one second, the largest of ns, µs (U+00B5) and ms with a nonzero integer part is used,
  // with trailing fraction zeros dropped: 1100ns is "1.1µs", 999999999ns is "999.999999ms". From
  // one second up, seconds always appear, and minutes and hours appear once reached, with zero
  // fields in between kept: 3601s is "1h0m1s". The fraction keeps its leading zeros, as in
  // "8m0.000000001s". The minimum prints its full 2^63 ns magnitude after one minus sign.
  const FormatCase cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(45), "45s"},
      {seconds(60), "1m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {hours(24), "24h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {-(minutes(1) + seconds(30)), "-1m30s"},
      {-nanoseconds(1), "-1ns"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(FormatDurationTest, PrintedFormParsesBack) {
  // The samples sit at boundaries. 999, 1000 and 1001 ns straddle the ns/µs switch. 59999999999ns
  // is 1ns under a minute, 3600000000000ns is exactly "1h0m0s", and 86399999999999ns is 1ns under
  // 24h. kMin+1 is the largest negative value whose magnitude also fits as a positive count.
  const int64_t samples[] = {
      0,    1,        999,           1000,           1001, 123456789,  -123456789, kMax,
      kMin, kMin + 1, 3600000000000, 86399999999999, -1,   1000000001, 59999999999};
  // The round trip depends on the parser accepting the U+00B5 micro sign that the formatter emits.
  for (int64_t n : samples) {
    const std::string text = FormatDuration(Duration(n));
    const Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
}  // namespace tavrind::base
