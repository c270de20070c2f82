#include <gtest/gtest.h>

#include <map>
#include <string>

#include "analyzer/text_map.h"

namespace tavrind::analyzer {
namespace {

// Follows a std::map through inserts, erasures and filtered erasures across several growths.
TEST(TextMapTest, AgreesWithStdMap) {
  TextMap<int> map;
  std::map<std::string, int> model;
  EXPECT_EQ(map.Find("x"), nullptr);
  EXPECT_FALSE(map.Erase("x"));
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "k" + std::to_string(i * 7919 % 5003);
    EXPECT_EQ(map.Insert(key, i), model.emplace(key, i).first->second);
    if (i % 3 == 0) {
      const std::string gone = "k" + std::to_string(i / 2);
      EXPECT_EQ(map.Erase(gone), model.erase(gone) == 1);
    }
  }
  EXPECT_EQ(map.EraseIf([](const std::string&, int v) { return v % 5 == 0; }),
            std::erase_if(model, [](const auto& e) { return e.second % 5 == 0; }));
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [key, value] : model) {
    ASSERT_NE(map.Find(key), nullptr) << key;
    EXPECT_EQ(*map.Find(key), value);
  }
  size_t seen = 0;
  map.ForEach([&](const std::string& key, int value) {
    EXPECT_EQ(model.at(key), value);
    ++seen;
  });
  EXPECT_EQ(seen, model.size());
  // Keys are compared as whole byte strings, embedded NUL and empty text included.
  map.Insert(std::string("a\0b", 3), 1);
  map.Insert("", 2);
  EXPECT_EQ(map.Find("a"), nullptr);
  EXPECT_EQ(*map.Find(std::string("a\0b", 3)), 1);
  EXPECT_EQ(*map.Find(""), 2);
  map.Clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.Find(""), nullptr);
}

}  // namespace
}  // namespace tavrind::analyzer
