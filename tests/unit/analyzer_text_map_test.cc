#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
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

// Follows a list in order of use through inserts at the cap, renewals, erasures (one by one
// and filtered) and removals from the old end; at the end, drains it oldest first.
TEST(TextMapTest, KeepsTheOrderOfUseUnderItsCap) {
  constexpr size_t kCap = 300;
  TextMap<int> map;
  map.SetCapacity(kCap);
  std::list<int> model;  // oldest first; the key of value v is "k<v>"
  const auto key = [](int v) { return "k" + std::to_string(v); };
  const auto in_model = [&](int v) {
    return std::find(model.begin(), model.end(), v) != model.end();
  };
  std::mt19937 rng(7);
  int evictions = 0;
  for (int step = 0; step < 20000; ++step) {
    const int v = static_cast<int>(rng() % 1000);
    switch (rng() % 9) {
      case 0:
        EXPECT_EQ(map.Erase(key(v)), in_model(v));
        model.remove(v);
        break;
      case 2:
        if (step % 50 == 0) {
          const int mod = static_cast<int>(rng() % 7) + 2;
          EXPECT_EQ(map.EraseIf([&](const std::string&, int x) { return x % mod == 0; }),
                    model.remove_if([&](int x) { return x % mod == 0; }));
        }
        break;
      case 1: {
        // Remove from the old end while the value is even, at most 5.
        size_t want = 0;
        while (want < 5 && !model.empty() && model.front() % 2 == 0) {
          model.pop_front();
          ++want;
        }
        EXPECT_EQ(map.EraseOldestWhile([](int x) { return x % 2 == 0; }, 5), want);
        break;
      }
      default:
        if (int* found = map.FindAndRenew(key(v))) {
          ASSERT_TRUE(in_model(v));
          EXPECT_EQ(*found, v);
          model.remove(v);
          model.push_back(v);
        } else {
          ASSERT_FALSE(in_model(v));
          bool evicted = false;
          EXPECT_EQ(map.Insert(key(v), v, &evicted), v);
          EXPECT_EQ(evicted, model.size() == kCap);
          if (evicted) {
            model.pop_front();
            ++evictions;
          }
          model.push_back(v);
        }
    }
    ASSERT_EQ(map.size(), model.size());
  }
  EXPECT_GT(evictions, 100);
  std::list<int> drained;
  while (map.EraseOldestWhile(
             [&](int x) {
               drained.push_back(x);
               return true;
             },
             1) == 1) {
  }
  EXPECT_EQ(drained, model);
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace tavrind::analyzer
