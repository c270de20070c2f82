// tavrind-check -status's reading of the daemon's log, on any bytes: it must not crash, and
// every jail and address it lists must come from the text (never from a line it
// misread across a block boundary or a half record).
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "check/status.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int fd = memfd_create("log", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  auto status = tavrind::check::ReadLog(fd, size, "log");
  close(fd);
  if (!status.ok()) Fail("reading an in-memory log failed: " + status.error().message());
  for (const auto& jail : status->jails) {
    if (text.find("[" + jail.name + "] ") == std::string_view::npos) {
      Fail("jail " + Quoted(jail.name) + " is not in the text");
    }
    for (const auto& ban : jail.bans) {
      if (text.find(" Banning " + ban.address + " for " + ban.duration) == std::string_view::npos) {
        Fail("ban of " + Quoted(ban.address) + " is not in the text");
      }
      if (ban.failed_commands < 0 || ban.failed_commands > ban.ban_commands ||
          (ban.failed_commands == 0) != (ban.ban_commands == 0)) {
        Fail("ban of " + Quoted(ban.address) + " has " + std::to_string(ban.failed_commands) +
             " of " + std::to_string(ban.ban_commands) + " commands failed");
      }
    }
  }
  tavrind::check::StatusText(*status, "", 0);
  tavrind::check::StatusJson(*status, "", 0)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
