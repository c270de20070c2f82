#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"

namespace tavrind::base {
namespace {

struct QuoteCase {
  std::string text;
  std::string want;
};

TEST(QuoteTest, QuotesLikePercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"Failed password for root from 1.2.3.4", R"("Failed password for root from 1.2.3.4")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"'single'", R"("'single'")"},
      // The named escapes.
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      // Other control bytes as \xNN.
      {std::string("\0", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII stays as it is: letters, marks, numbers, symbols, punctuation.
      {"\u263a", "\"\u263a\""},
      {"caf\u00e9 \u0434\u0430 \u4e2d\u6587", "\"caf\u00e9 \u0434\u0430 \u4e2d\u6587\""},
      {"e\u0301", "\"e\u0301\""},
      {"\u0663\u00bd", "\"\u0663\u00bd\""},
      {"\u00ab\u2014\u00bb\u20ac", "\"\u00ab\u2014\u00bb\u20ac\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // the replacement character itself is a symbol
      // Not printable: C1 controls, spaces other than U+0020, format characters, line
      // and paragraph separators, private use, unassigned.
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u202e", R"("\u202e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000E0001", R"("\U000e0001")"},
      // Bytes that are not valid UTF-8, one \xNN each: stray, truncated, overlong,
      // surrogate, beyond U+10FFFF.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\x80", R"("\x80")"},
      {"\xe2\x98", R"("\xe2\x98")"},
      {"\xe2\x98x", R"("\xe2\x98x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      // An invalid byte does not swallow the valid character after it.
      {"\xc3\u00e9", "\"\\xc3\u00e9\""},
      {"\xe2\x98\u263a", "\"\\xe2\\x98\u263a\""},
      {"\u00e9\xff\u00e9", "\"\u00e9\\xff\u00e9\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.text), c.want) << c.text;
  }
}

// The other forms share Quote's loop; each row shows where they part from it: quotes,
// '"' and '\', named escapes, printable and invalid non-ASCII.
TEST(QuoteTest, OtherFormsOfEscaping) {
  struct {
    std::string text;
    std::string printable;
    std::string ascii;
    std::string control;
  } cases[] = {
      {"plain text", "plain text", R"("plain text")", "plain text"},
      {"say \"hi\" C:\\d", "say \"hi\" C:\\d", R"("say \"hi\" C:\\d")", "say \"hi\" C:\\d"},
      {"a\tb\nc\x7f", R"(a\tb\nc\x7f)", R"("a\x09b\x0ac\x7f")", R"(a\x09b\x0ac\x7f)"},
      {"\u00e9\u200b", "\u00e9\\u200b", R"("\xc3\xa9\xe2\x80\x8b")", "\u00e9\u200b"},
      {"\xff\x01", R"(\xff\x01)", R"("\xff\x01")", "\xff\\x01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.text), c.printable) << c.text;
    EXPECT_EQ(QuoteAscii(c.text), c.ascii) << c.text;
    EXPECT_EQ(EscapeControlBytes(c.text), c.control) << c.text;
  }
}

}  // namespace
}  // namespace tavrind::base
