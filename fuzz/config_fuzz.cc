// Configuration text, from bytes: the YAML reading rules and then validation, as start-up
// runs them on the main file. Neither may crash, hang or throw; either gives an error
// value with a message. Validation prints notices on standard output, which the
// initialiser sends to /dev/null once so the fuzzer's own output stays readable.
#include <fcntl.h>
#include <unistd.h>

#include "config/config.h"
#include "config/loader.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrind::config::Config config;
  if (auto err = tavrind::config::ReadConfigText(tavrind::fuzz::AsText(data, size), config);
      !err.ok()) {
    if (err.error().message().empty()) Fail("reader error without a message");
    return 0;
  }
  if (auto err = config.Validate(); !err.ok()) {
    if (err.error().message().empty()) Fail("validation error without a message");
    return 0;
  }
  // A valid configuration has the defaults filled in.
  for (const auto& jail : config.Jails) {
    if (jail->MaxRetries == 0 || jail->Rules.empty() || jail->Actions.empty()) {
      Fail("a validated jail without retries, rules or actions");
    }
  }
  return 0;
}
