// The document graph: syntax errors with their lines, the first document only, anchors and
// the budgets against hostile text, seen through ReadConfigText.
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

TEST(YamlTreeTest, SyntaxErrorsNameTheLine) {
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

TEST(YamlTreeTest, OnlyTheFirstDocumentIsRead) {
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

TEST(YamlTreeTest, AnchorErrors) {
  EXPECT_EQ(ReadError("a: 1\njails: *missing\n"),
            "yaml: line 2: unknown anchor 'missing' referenced");
  EXPECT_EQ(ReadError("a: &x\n  - *x\n"), "yaml: line 2: anchor 'x' value contains itself");
  // A later anchor of the same name replaces the earlier one from there on.
  Config config;
  ASSERT_EQ(Read("x: &n first\ny: &n second\njails:\n  - name: *n\n", config), "");
  EXPECT_EQ(config.Jails[0]->Name, "second");
}

// ---------------------------------------------------------------------------------------
// Hostile input: every case ends in an error, quickly and in bounded memory.

TEST(YamlTreeBadInputTest, DeepNesting) {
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

TEST(YamlTreeBadInputTest, TooManyNodes) {
  std::string text = "x: [";
  for (int i = 0; i < 1'000'001; ++i) text += "a,";
  text += "]\n";
  EXPECT_EQ(ReadError(text), "yaml: line 1: document has more than 1000000 nodes");
}

TEST(YamlTreeBadInputTest, BinaryGarbage) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::string text(4096, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    EXPECT_NE(ReadError(text), "") << round;
  }
}

TEST(YamlTreeBadInputTest, TooLargeText) {
  EXPECT_EQ(ReadError(std::string((8 << 20) + 1, ' ')),
            "yaml: input is larger than the limit of 8388608 bytes");
}

}  // namespace
}  // namespace tavrind::config
