// The shipped example jails, loaded as the daemon loads them, against their test lines:
// each line must give exactly the expected address (or none) through the real analyzer.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "analyzer/analyzer.h"
#include "base/unique_fd.h"
#include "config/loader.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::analyzer {
namespace {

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
      // Every strike bans at once, so each line shows what it would count; per address, so
      // the event names the captured address rather than its network.
      jail->MaxRetries = 1;
      jail->IPv4Prefix = jail->IPv6Prefix = 0;
      for (auto& rule : jail->Rules) rule.MaxRetries = 1;
      jails[jail->Name] = jail.get();
    }
    const std::vector<testing::ExampleCase> cases =
        testing::ReadExampleCases(entry.path().stem().string());
    EXPECT_FALSE(cases.empty());
    for (const testing::ExampleCase& c : cases) {
      SCOPED_TRACE(c.file + ":" + std::to_string(c.line_number));
      ASSERT_TRUE(jails.count(c.jail)) << "no jail " << c.jail;
      auto analyzer = NewAnalyzer(*jails[c.jail], {});
      analyzer->ProcessLine(c.text, "/var/log/test.log");
      auto event = analyzer->BanEvents.TryReceive();
      if (c.ip == "-") {
        EXPECT_FALSE(event.has_value()) << "counted " << event->IP << " in: " << c.text;
      } else {
        ASSERT_TRUE(event.has_value()) << "no address in: " << c.text;
        EXPECT_EQ(event->IP, c.ip) << c.text;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tavrind::analyzer
