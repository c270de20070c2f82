#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/rule.h"
#include "support/test_support.h"

namespace tavrind::config {
namespace {

std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '(') + inner + std::string(depth, ')');
}

struct DialectCase {
  std::string pattern;
  std::string error;  // empty: compiles
  int ip_group = 0;
};

TEST(CompiledRegexpTest, Dialect) {
  const DialectCase cases[] = {
      {R"(from (?<ip>\S+) port)", "", 1},
      {R"(from (?P<ip>\S+) port)", "", 1},
      {R"((?P<user>\w+) (?<ip>\S+))", "", 2},
      {R"((?<ip>a)(?P<ip>b))", "", 1},
      {R"((?:x)(?i)(?i:y)(?<ip>z))", "", 1},
      {R"((?<IP>a))", "", 0},
      {"(?=a)", "invalid perl operator: (?="},
      {"(?!a)", "invalid perl operator: (?!"},
      {"(?<=a)b", "invalid perl operator: (?<"},
      {"(?<!a)b", "invalid perl operator: (?<"},
      {"(?>a)", "invalid perl operator: (?>"},
      {R"((a)\1)", "invalid escape sequence: \\1"},
      {"a++", "bad repetition operator: ++"},
      {R"(a\C)", "invalid escape sequence: \\C"},
      {"(?<ip\xC3\xA9>a)", "invalid named capture group: (?<ip\xC3\xA9>"},
      {"(?P<ip\xC3\xA9>a)", "invalid named capture group: (?P<ip\xC3\xA9>"},
      {"(?<a-b>a)", "invalid named capture group: (?<a-b>"},
      {"(?<>a)", "invalid named capture group: (?<>"},
      {"(?<ip", "invalid named capture group: (?<ip"},
      {"(abc", "missing ): (abc"},
      {"[abc", "missing ]: [abc"},
      {"a{1001}", "invalid repetition size: {1001}"},
      {"a\xFF", "invalid UTF-8"},
      {Nested(999, "(?i)(?P<ip>a)"), "", 1000},
      {Nested(1001, "a"), "expression nests too deeply"},
      {Nested(1000, "(?P<ip>a)"), "expression nests too deeply"},
      // Inside a class, after an escape and between \Q and \E, "(?<" is plain text.
      {R"([(?<x>])", "", 0},
      {R"([](?<x>])", "", 0},
      {R"([^](?<x>])", "", 0},
      {R"([[:alpha:](?<x>])", "", 0},
      {R"([\](?<x>])", "", 0},
      {R"(\Q(?<x>\E)", "", 0},
      {R"(\Q(?<x>)", "", 0},
      {R"(\(?<x>)", "", 0},
      {R"([\C])", "invalid escape sequence: \\C"},
      {R"(\Q\C\E(?<ip>a))", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 80));
    CompiledRegexp re(c.pattern);
    EXPECT_EQ(re.error(), c.error);
    EXPECT_EQ(re.ok(), c.error.empty());
    if (re.ok()) {
      EXPECT_EQ(re.ip_group(), c.ip_group);
    }
  }
}

TEST(CompiledRegexpTest, LiteralTextStaysLiteral) {
  struct Case {
    std::string pattern, matches, misses;
  } cases[] = {
      {R"([(?<x>]+$)", "<x>(?", "ab"},  {R"(^\Q(?<x>\E$)", "(?<x>", "x"},
      {R"(^\(?<x>$)", "<x>", "(?P<x>"}, {R"(^[]a]$)", "]", "b"},
      {R"(^\Qa\\E$)", "a\\", "a\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    CompiledRegexp re(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_TRUE(RE2::PartialMatch(c.matches, re.re()));
    EXPECT_FALSE(RE2::PartialMatch(c.misses, re.re()));
  }
}

TEST(TranslateDialectTest, RewritesOnlyNamedGroups) {
  EXPECT_EQ(TranslateDialect(R"((?<ip>a)[(?<b>]\Q(?<c>\E(?<=d))").pattern,
            R"((?P<ip>a)[(?<b>]\Q(?<c>\E(?<=d))");
}

struct FindCase {
  std::string pattern;
  std::string line;
  std::optional<std::string> ip;  // nullopt: no match
};

TEST(CompiledRegexpTest, FindIP) {
  const FindCase cases[] = {
      {R"(from (?<ip>\S+) port)", "Failed password for root from 1.2.3.4 port 22", "1.2.3.4"},
      {R"(from (?<ip>\S+) port)", "Accepted publickey for root", std::nullopt},
      {R"(from (?<ip>\S+) port)", "", std::nullopt},
      // Leftmost-first: the left alternative wins, not the longest match.
      {R"((?P<ip>a|ab))", "xab", "a"},
      {R"((?P<ip>\d+?)x?)", "123x", "1"},
      // The leftmost group named ip decides, even when it took no part in the match.
      {R"(a(?P<ip>\d+)|b(?P<ip>\d+))", "a12", "12"},
      {R"(a(?P<ip>\d+)|b(?P<ip>\d+))", "b34", ""},
      {R"(x(?P<ip>\d*)y)", "xy", ""},
      {R"((?P<ip>\d)?z)", "z", ""},
      // Invalid bytes match as U+FFFD and come back as the original bytes.
      {R"(from (?P<ip>\S+) port)", "from 1.2\xFF.3 port", "1.2\xFF.3"},
      {R"(from (?P<ip>\S+) port)", "\xC3\xA9 from a\xE2\x82 port", "a\xE2\x82"},
      {R"(^(?P<ip>.))", "\xED\xA0\x80", "\xED"},
      {R"((?P<ip>\x{FFFD}+))", "a\xFF\xFE\xC3\xA9", "\xFF\xFE"},
      {R"(^(?P<ip>..)$)", "\xC3\xA9\xFF", "\xC3\xA9\xFF"},
      {R"(^(?P<ip>.)$)", "\xC3\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.line);
    CompiledRegexp re(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    const auto got = re.FindIP(c.line);
    ASSERT_EQ(got.has_value(), c.ip.has_value());
    if (!got) continue;
    EXPECT_EQ(std::string(*got), *c.ip);
    if (!got->empty()) {
      // A view into the caller's line, not into a copy.
      EXPECT_GE(got->data(), c.line.data());
      EXPECT_LE(got->data() + got->size(), c.line.data() + c.line.size());
    }
  }
}

TEST(CompiledRegexpTest, FindIPBeyondManyGroups) {
  std::string pattern;
  std::string line;
  for (int i = 0; i < 20; ++i) {
    pattern += "(x)";
    line += "x";
  }
  pattern += " (?<ip>\\S+)";
  line += " 5.6.7.8";
  CompiledRegexp re(pattern);
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_EQ(re.ip_group(), 21);
  EXPECT_EQ(re.FindIP(line), std::optional<std::string_view>("5.6.7.8"));
}

TEST(HasAnchorTest, FindsAnyAnchorButNotClassNegationsOrEscapes) {
  struct {
    const char* re;
    bool anchored;
  } cases[] = {
      {"^x (?P<ip>\\S+)", true},
      {"x (?P<ip>\\S+)$", true},
      {"\\Ax", true},
      {"x\\z", true},
      {"(?m)a|^b", true},
      {"[^a]x", false},
      {"a\\^b\\$c", false},
      {"\\\\^", true},
      {"fail from (?P<ip>\\S+)", false},
      {"[^\"]* (?P<ip>[^ ]+)", false},
      // Read as the dialect reads them: inside a class or a \Q...\E text, ^ and $ are
      // plain characters.
      {"[$^]x", false},
      {"[]^]x", false},
      {"[[:alpha:]^]x", false},
      {"\\Q^a$\\Ex", false},
      {"\\Q^a\\E$", true},
      {"[a-z]+$", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasAnchor(c.re), c.anchored) << c.re;
}

// Long lines with invalid bytes throughout: the capture must come back as exactly the
// original bytes wherever it lies, also far from the start of the line.
TEST(CompiledRegexpTest, FindIPMapsCapturesBackInLongInvalidLines) {
  std::string mixed;
  for (int i = 0; i < 3000; ++i)
    mixed += i % 3 == 0 ? "a\xFF" : (i % 3 == 1 ? "\xC3\xA9" : "\xFE\xFF");
  struct Case {
    std::string line;
    std::string ip;
  } cases[] = {
      {mixed + " from 1.2\xFE.3 port", "1.2\xFE.3"},
      {std::string(5000, '\xFF') + " from \xC3\xA9\xFF\xE2\x82 port", "\xC3\xA9\xFF\xE2\x82"},
      {"from " + mixed + " port", mixed},
      {" from 9.9.9.9 port " + mixed, "9.9.9.9"},
  };
  CompiledRegexp re(R"(from (?P<ip>\S+) port)");
  ASSERT_TRUE(re.ok()) << re.error();
  for (const Case& c : cases) {
    const MatchText text(c.line);
    const auto got = re.FindIP(text);
    ASSERT_TRUE(got.has_value()) << c.line.size();
    EXPECT_TRUE(*got == c.ip) << got->size() << " bytes, expected " << c.ip.size();
    EXPECT_EQ(re.FindIP(c.line), got);  // the same from the plain line
  }
}

// A line of invalid bytes costs a copy about three times its size, not an offset table of
// eight bytes per byte of the copy.
TEST(CompiledRegexpTest, InvalidLineCostsLittleMoreThanItsCopy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep freed memory";
#endif
  const std::string line = std::string(20 << 20, '\xFF') + " from 1.2.3.4 port";
  CompiledRegexp re(R"(from (?P<ip>\S+) port)");
  ASSERT_TRUE(re.ok()) << re.error();
  const long before = testing::ProcStatusKib(getpid(), "VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_EQ(re.FindIP(line), std::optional<std::string_view>("1.2.3.4"));
  const long grown_mib = (testing::ProcStatusKib(getpid(), "VmHWM") - before) / 1024;
  EXPECT_LT(grown_mib, 100) << "peak grew by " << grown_mib << " MiB for a 20 MiB line";
}

}  // namespace
}  // namespace tavrind::config
