#include "check/load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "base/duration.h"
#include "base/io.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "config/rule.h"
#include "logger/logger.h"
#include "watcher/watcher.h"

namespace tavrind::check {
namespace {

// The records written to `fd` since it was created, headers removed.
std::vector<std::string> ReadRecords(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  (void)base::ReadToEnd(fd, &text);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes; lines without it continue a record.
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
        line[16] == ':') {
      line.erase(0, 20);
    }
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

bool IsBareNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.') {
      return false;
    }
  }
  return digit;
}

}  // namespace

Loaded Load(const std::string& path) {
  Loaded out;
  // The loader writes its progress and the include files' problems to the daemon's log;
  // collect them in an anonymous file to show them. Without one, they are dropped.
  base::UniqueFd log(::memfd_create("tavrind-check-log", MFD_CLOEXEC));
  if (log) logger::SetupForTest(log.get());

  base::Result<std::unique_ptr<config::Config>> read = config::ReadConfigFiles(path, &out.report);
  if (!read.ok()) {
    out.error = read.error();
  } else {
    out.config = std::move(read.value());
    out.error = out.config->Validate(&out.notices);
  }

  if (log) out.loader_messages = ReadRecords(log.get());
  // Nothing else the tool runs may write to the daemon's log: point it at nothing.
  static const base::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  logger::SetupForTest(null_fd.get());
  return out;
}

std::vector<Warning> Lint(const config::Config& config, const config::LoadReport& report) {
  std::vector<Warning> out;
  for (const config::UnknownKey& key : report.unknown_keys) {
    out.push_back({fmt::format("{}:{}", key.file, key.line),
                   fmt::format("unknown key {} is ignored with everything under it", key.key)});
  }
  for (const auto& jail_ptr : config.Jails) {
    if (!jail_ptr) continue;
    const config::Jail& jail = *jail_ptr;
    const std::string where = fmt::format("jail '{}'", jail.Name);
    for (const auto& [key, text] :
         {std::pair<const char*, const std::string&>{"find_time", jail.FindTimeStr},
          {"ban_time", jail.BanTimeStr}}) {
      if (IsBareNumber(text) && !base::ParseDuration(text).ok()) {
        out.push_back({where, fmt::format("{} '{}' has no unit and fails validation; write "
                                          "'{}s' for seconds or '{}m' for minutes",
                                          key, text, text, text)});
      }
    }
    for (size_t r = 0; r < jail.Rules.size(); ++r) {
      if (!jail.Rules[r].Regexp.empty() && !config::HasAnchor(jail.Rules[r].Regexp)) {
        out.push_back({where, fmt::format("rule #{} is not anchored (no ^, $, \\A or \\z): it "
                                          "matches anywhere in a line, text planted by a "
                                          "client included",
                                          r + 1)});
      }
    }
    if (!jail.Enabled) continue;                  // disabled jails open no file
    std::map<std::string, size_t> first_pattern;  // file -> 1-based pattern number
    const std::vector<watcher::PatternMatch> matches = watcher::ExpandLogPaths(jail.LogPaths);
    for (size_t p = 0; p < matches.size(); ++p) {
      const watcher::PatternMatch& m = matches[p];
      const std::string pattern = base::Quote(m.pattern);
      if (!m.error.ok()) {
        out.push_back({where, fmt::format("log_paths pattern {} is malformed ({}) and skipped",
                                          pattern, m.error.error())});
        continue;
      }
      if (m.files.empty()) {
        out.push_back({where, m.skipped.empty()
                                  ? fmt::format("log_paths pattern {} matches no file now", pattern)
                                  : fmt::format("log_paths pattern {} matches only files whose "
                                                "suffix is never followed (.error.log, .errr.log)",
                                                pattern)});
      }
      for (const std::string& file : m.files) {
        auto [it, fresh] = first_pattern.emplace(file, p + 1);
        if (!fresh) {
          out.push_back(
              {where, fmt::format("{} is matched by log_paths patterns #{} and #{}: it is "
                                  "followed twice and each of its lines counts twice",
                                  base::Quote(file), it->second, p + 1)});
        }
      }
    }
  }
  return out;
}

}  // namespace tavrind::check
