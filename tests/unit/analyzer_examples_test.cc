// The shipped example jails, loaded as the daemon loads them, against their test lines:
// each line must give exactly the expected address (or none) through the real analyzer.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "analyzer/analyzer.h"
#include "base/unique_fd.h"
#include "config/loader.h"
#include "logger/logger.h"

namespace tavrind::analyzer {
namespace {

struct Case {
  std::string file;
  int line_number;
  std::string jail;
  std::string expected_ip;  // "-" when the line must not count
  std::string line;
};

std::vector<Case> ReadCases(const std::filesystem::path& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty() || text[0] == '#') continue;
    size_t tab1 = text.find('\t'), tab2 = text.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      ADD_FAILURE() << path << ":" << number << ": not jail<TAB>ip<TAB>line";
      continue;
    }
    std::string line = text.substr(tab2 + 1);
    if (line.ends_with("\\r")) line.replace(line.size() - 2, 2, "\r");
    cases.push_back({path.filename().string(), number, text.substr(0, tab1),
                     text.substr(tab1 + 1, tab2 - tab1 - 1), line});
  }
  return cases;
}

class ExampleJailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    null_ = base::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    logger::SetupForTest(null_.get());
  }
  base::UniqueFd null_;
};

TEST_F(ExampleJailsTest, EveryTestLineGivesItsAddress) {
  const std::filesystem::path examples = std::filesystem::path(TAVRIND_SOURCE_DIR) / "examples";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(examples / "jails")) {
    if (entry.path().extension() != ".yaml") continue;
    SCOPED_TRACE(entry.path().string());
    auto loaded = config::LoadConfig(entry.path().string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    std::map<std::string, config::Jail*> jails;
    for (auto& jail : loaded.value()->Jails) {
      // Every strike bans at once, so each line shows what it would count.
      jail->MaxRetries = 1;
      for (auto& rule : jail->Rules) rule.MaxRetries = 1;
      jails[jail->Name] = jail.get();
    }
    auto cases =
        ReadCases(examples / "jails" / "testdata" / (entry.path().stem().string() + ".cases"));
    EXPECT_FALSE(cases.empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file + ":" + std::to_string(c.line_number));
      ASSERT_TRUE(jails.count(c.jail)) << "no jail " << c.jail;
      auto analyzer = NewAnalyzer(*jails[c.jail], {});
      analyzer->ProcessLine(c.line, "/var/log/test.log");
      auto event = analyzer->BanEvents.TryReceive();
      if (c.expected_ip == "-") {
        EXPECT_FALSE(event.has_value()) << "counted " << event->IP << " in: " << c.line;
      } else {
        ASSERT_TRUE(event.has_value()) << "no address in: " << c.line;
        EXPECT_EQ(event->IP, c.expected_ip) << c.line;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tavrind::analyzer
