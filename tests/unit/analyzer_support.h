// Shared fixture of the analyzer tests: a jail, a fake clock and a captured log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "base/unique_fd.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::analyzer {

// The rule most tests use: its ip group takes the text between "from" and " port", so a line built
// by Line(ip) captures ip exactly as given.
inline constexpr char kSshRule[] = R"(Failed password for \S+ from (?P<ip>\S+) port)";

class AnalyzerTest : public ::testing::Test {
 protected:
  // Every test starts from a jail that bans on the third strike within ten minutes; tests change
  // jail_ before calling Make, which reads it then.
  void SetUp() override {
    jail_.Name = "sshd";
    jail_.Enabled = true;
    jail_.MaxRetries = 3;
    jail_.FindTime = std::chrono::minutes(10);
    jail_.Rules = {{kSshRule, 3}};
  }

  // Builds the analyzer from jail_ as it stands.
  Analyzer& Make(std::vector<std::string> whitelist = {}, bool debug = false) {
    // Assigning analyzer_ destroys the previous analyzer, so a reference returned by an earlier
    // Make must not be used after the next one.
    analyzer_ = NewAnalyzer(jail_, whitelist, general_trusted_, clock_);
    analyzer_->Debug = debug;
    return *analyzer_;
  }

  static std::string Line(const std::string& ip) {
    return "sshd[1]: Failed password for root from " + ip + " port 22 ssh2";
  }

  std::vector<std::string> LogLines() const { return log_.Lines(); }

  size_t RecordCount() {
    // Records is guarded by mu, taken here as a writer even for reading.
    base::WriteLock lock(analyzer_->mu);
    return analyzer_->Records.size();
  }

  std::optional<IPRecord> Record(const std::string& ip) {
    base::WriteLock lock(analyzer_->mu);
    const IPRecord* record = analyzer_->Records.Find(ip);
    if (record == nullptr) return std::nullopt;
    // A copy is returned so the record stays valid after the lock is released.
    return *record;
  }

  testing::CapturedLog log_;
  base::FakeClock clock_;
  config::Jail jail_;
  // Empty unless a test fills it before Make.
  std::vector<std::string> general_trusted_;  // general.trusted_networks
  std::unique_ptr<Analyzer> analyzer_;
};

}  // namespace tavrind::analyzer
