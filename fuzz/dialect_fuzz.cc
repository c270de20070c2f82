// The rule dialect and compilation: input is "<expression>\0<line>". Compiling must fail
// softly, never crash or take long; a compiled expression is searched in a fixed log line
// and in the fuzzed line, and any address it returns must be a part of that line.
#include <string>

#include "config/rule.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;

namespace {

constexpr std::string_view kFixedLine =
    "Dec 14 06:25:01 host sshd[1234]: Failed password for invalid user admin from "
    "203.0.113.7 port 52814 ssh2";

void CheckFind(const tavrind::config::CompiledRegexp& re, std::string_view pattern,
               std::string_view line) {
  const auto ip = re.FindIP(line);
  if (!ip || ip->empty()) return;
  const char* begin = line.data();
  const char* end = line.data() + line.size();
  if (ip->data() < begin || ip->data() + ip->size() > end) {
    Fail("FindIP of " + Quoted(pattern) + " returned text outside the line");
  }
  if (re.ip_group() == 0) Fail("an address without an ip group: " + Quoted(pattern));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [pattern, line] = tavrind::fuzz::SplitAtNul(tavrind::fuzz::AsText(data, size));
  const tavrind::config::DialectResult translated = tavrind::config::TranslateDialect(pattern);
  const tavrind::config::CompiledRegexp re(pattern);
  if (!re.ok()) {
    if (re.error().empty()) Fail("a failed compile without a message");
    return 0;
  }
  if (!translated.error.empty()) {
    Fail(Quoted(pattern) + " compiles though the dialect refuses it: " + translated.error);
  }
  CheckFind(re, pattern, kFixedLine);
  CheckFind(re, pattern, line);
  return 0;
}
