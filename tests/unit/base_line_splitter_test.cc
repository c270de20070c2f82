/*
 * Tests LineSplitter, which takes text in arbitrary pieces and hands each line, without its line
 * feed, to a callback along with a cut flag. A line longer than the cap is delivered at once as
 * its first cap bytes marked cut, and the rest up to the next line feed is skipped. Flush delivers
 * a final unended line. Reset drops a partial line and any skip. A callback that returns false
 * stops Feed, which then returns false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/line_splitter.h"

namespace tavrind::base {
namespace {

struct Case {
  const char* name;
  size_t cap;
  std::vector<std::string> pieces;  // fed in turn, then flushed
  std::vector<std::string> lines;   // as delivered; a cut line ends in "|cut"
};

// keep always returns true, so every Feed and the Flush must also return true.
std::vector<std::string> Split(const Case& c) {
  LineSplitter splitter(c.cap);
  std::vector<std::string> out;
  auto keep = [&](std::string_view line, bool cut) {
    out.push_back(std::string(line) + (cut ? "|cut" : ""));
    return true;
  };
  for (const std::string& piece : c.pieces) EXPECT_TRUE(splitter.Feed(piece, keep));
  EXPECT_TRUE(splitter.Flush(keep));
  return out;
}

TEST(LineSplitterTest, CutsPiecesIntoLines) {
  // With cap 2 and pieces "abc", "de", "f\nxy\n": "ab" goes out cut when 'c' arrives, "c", "de"
  // and "f" are skipped, and "xy" exactly fills the cap, so it is not cut.
  const Case cases[] = {
      {"one piece", 100, {"a\nbb\n"}, {"a", "bb"}},
      {"empty lines kept", 100, {"\n\na\n"}, {"", "", "a"}},
      {"a line across pieces", 100, {"ab", "c", "d\ne\n"}, {"abcd", "e"}},
      {"an unended line at the end", 100, {"a\nbc"}, {"a", "bc"}},
      {"a carriage return stays", 100, {"a\r\n"}, {"a\r"}},
      {"nothing", 100, {}, {}},
      {"exactly the cap", 3, {"abc\nd\n"}, {"abc", "d"}},
      {"over the cap in one piece", 3, {"abcdef\ng\n"}, {"abc|cut", "g"}},
      {"over the cap across pieces", 3, {"ab", "cd", "ef", "\ng\n"}, {"abc|cut", "g"}},
      {"cut line with no line feed yet", 3, {"abcdef"}, {"abc|cut"}},
      {"skip ends at the next line feed", 2, {"abc", "de", "f\nxy\n"}, {"ab|cut", "xy"}},
      {"a kept start fills the cap exactly", 4, {"ab", "cd\n"}, {"abcd"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c), c.lines) << c.name;
  }
}

// The callback returns true for the first line and false for the second, so "c" is never
// delivered.
TEST(LineSplitterTest, StopsWhenTheReceiverDoes) {
  LineSplitter splitter(100);
  int seen = 0;
  EXPECT_FALSE(splitter.Feed("a\nb\nc\n", [&](std::string_view, bool) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// The cut "ab" is delivered during the first Feed, before any line feed arrives. Reset then
// discards the skip, and the second Reset discards the pending "x".
TEST(LineSplitterTest, ResetForgetsTheUnendedLineAndTheSkip) {
  LineSplitter splitter(2);
  std::vector<std::string> out;
  auto keep = [&](std::string_view line, bool) {
    out.emplace_back(line);
    return true;
  };
  EXPECT_TRUE(splitter.Feed("abcdef", keep));  // cut, now skipping
  splitter.Reset();
  EXPECT_TRUE(splitter.Feed("x", keep));
  splitter.Reset();
  EXPECT_TRUE(splitter.Feed("y\n", keep));
  EXPECT_EQ(out, (std::vector<std::string>{"ab", "y"}));
}

}  // namespace
}  // namespace tavrind::base
