// The decimal number scanner shared by YAML numbers, durations and tavrind-check.
#include <gtest/gtest.h>

#include <string>

#include "base/number.h"

namespace tavrind::base {
namespace {

// ScanDecimal takes no sign and needs a digit on at least one side of the point. "7.m" consumes
// "7." (size 2), "1.2.3" stops before the second point (size 3), and "." or "..5" consume nothing.
// Leading zeros are kept, as in "007".
TEST(NumberTest, ScanDecimalReadsTheLongestNumberAtTheStart) {
  struct Case {
    std::string text;
    std::string whole, fraction;
    bool point;
    size_t size;
  };
  const Case cases[] = {
      {"12ms", "12", "", false, 2}, {"1.5h", "1", "5", true, 3},  {".5s", "", "5", true, 2},
      {"7.m", "7", "", true, 2},    {"1.2.3", "1", "2", true, 3}, {"007", "007", "", false, 3},
      {".", "", "", false, 0},      {"", "", "", false, 0},       {"x1", "", "", false, 0},
      {"-1", "", "", false, 0},     {"..5", "", "", false, 0},
  };
  for (const Case& c : cases) {
    const Decimal d = ScanDecimal(c.text);
    EXPECT_EQ(d.size, c.size) << c.text;
    // When nothing is consumed, only the size is checked.
    if (c.size == 0) continue;
    EXPECT_EQ(d.whole, c.whole) << c.text;
    EXPECT_EQ(d.fraction, c.fraction) << c.text;
    EXPECT_EQ(d.point, c.point) << c.text;
  }
  // CountDigits counts only the leading run of digits, so the trailing 4 does not count.
  EXPECT_EQ(CountDigits("123abc4"), 3u);
  EXPECT_EQ(CountDigits("abc"), 0u);
}

// IsDecimal allows at most one sign; the scanned number must then cover all of the remaining text,
// with no exponent, underscore, unit or space.
TEST(NumberTest, IsDecimalTakesOnlyAWholeSignedNumber) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"600", true},  {"-30", true},  {"+1.5", true}, {".5", true},  {"7.", true},
      {"0", true},    {".", false},   {"", false},    {"-", false},  {"1.2.3", false},
      {"1e3", false}, {"10s", false}, {"+-1", false}, {" 1", false}, {"1_0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDecimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tavrind::base
