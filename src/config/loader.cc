/*
 * Reads and decodes the main configuration file, then, when include_dir is set, expands it as a
 * pattern and appends the jails of each matching file; LoadConfig then validates the result. A
 * failing main file ends the load, while an include file that cannot be read or decoded is skipped
 * with a message. Each include file is decoded into its own Config and only its jails are kept.
 * Log lines, unknown keys and notices go into one LoadReport, the caller's or a local one that is
 * thrown away.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/os_error.h"
#include "base/pattern.h"
#include "base/unique_fd.h"
#include "config/yaml_tree.h"

namespace tavrind::config {
namespace {

// Reads a whole configuration file, at most kMaxFileBytes. Errors are the operating
// system's ("open <path>: <reason>", "read <path>: <reason>").
base::Result<std::string> ReadConfigFile(const std::string& path) {
  // O_NONBLOCK only so that opening a FIFO does not wait for a writer; reads block as usual.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::OsError("open", path, errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Restores blocking reads for ReadToEnd; when F_GETFL fails the descriptor stays non-blocking.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  const base::ReadToEndResult read = base::ReadToEnd(fd.get(), &data, kMaxFileBytes);
  if (read.error != 0) return base::OsError("read", path, read.error);
  if (read.too_large) {
    return base::Error(
        fmt::format("read {}: file is larger than the limit of {} bytes", path, kMaxFileBytes));
  }
  return data;
}

// Records one file that became part of the configuration, with its unknown keys.
void Report(LoadReport& report, const std::string& file, std::vector<UnknownKey>& unknown) {
  // ReadConfigText leaves the file name empty, so it is filled in here; the entries are moved out
  // of `unknown`.
  report.files.push_back(file);
  for (UnknownKey& key : unknown) {
    key.file = file;
    report.unknown_keys.push_back(std::move(key));
  }
}

template <typename... Args>
void Message(LoadReport& report, fmt::format_string<Args...> format, Args&&... args) {
  report.messages.push_back(fmt::format(format, std::forward<Args>(args)...));
}

void MergeIncludes(Config& config, LoadReport& report) {
  const std::string& pattern = config.General.IncludeDir;
  base::Result<std::vector<std::string>> matches = base::ExpandPattern(pattern);
  if (!matches.ok()) {
    // A pattern error ends only the merge: the main file's jails stay and loading goes on.
    Message(report, " [LOADER] Error globbing include_dir '{}': {}", pattern, matches.error());
    return;
  }
  Message(report, " [LOADER] Found {} external config files in: {}", matches->size(), pattern);
  for (const std::string& file : *matches) {
    Message(report, "    Merging jail config: {}", file);
    base::Result<std::string> text = ReadConfigFile(file);
    if (!text.ok()) {
      Message(report, " [LOADER] Skipping unreadable file {}: {}", file, text.error());
      continue;
    }
    Config included;
    std::vector<UnknownKey> unknown;
    if (base::Status err =
            ReadConfigText(*text, included, report.want_unknown_keys ? &unknown : nullptr);
        !err.ok()) {
      Message(report, "  [LOADER] Syntax error in {}: {}", file, err.error());
      continue;
    }
    // Reached only after a clean decode, so a skipped file is absent from both files and
    // unknown_keys.
    Report(report, file, unknown);
    for (const std::unique_ptr<Jail>& jail : included.Jails) {
      Message(report, "DEBUG: Jail '{}' loaded. Rules count: {}\n", jail->Name, jail->Rules.size());
    }
    // The records move by pointer: their addresses stay what they were.
    for (std::unique_ptr<Jail>& jail : included.Jails) config.Jails.push_back(std::move(jail));
  }
}

// Where loading reports when the caller wants no report.
LoadReport Dropped() {
  LoadReport report;
  // Keeps ReadConfigText from collecting keys that nobody will read.
  report.want_unknown_keys = false;
  return report;
}

}  // namespace

base::Result<std::unique_ptr<Config>> ReadConfigFiles(const std::string& path, LoadReport* out) {
  LoadReport dropped = Dropped();
  LoadReport& report = out ? *out : dropped;
  auto config = std::make_unique<Config>();
  base::Result<std::string> text = ReadConfigFile(path);
  if (!text.ok()) return text.error().Wrap("could not read main config");
  std::vector<UnknownKey> unknown;
  if (base::Status err =
          ReadConfigText(*text, *config, report.want_unknown_keys ? &unknown : nullptr);
      !err.ok()) {
    return err.error().Wrap("main config syntax error");
  }
  Report(report, path, unknown);
  Message(report, "[LOADER] Loaded main config: {}", path);
  // Included jails are appended after the main file's own, in the order the pattern returned the
  // files.
  if (!config->General.IncludeDir.empty()) MergeIncludes(*config, report);
  return config;
}

base::Result<std::unique_ptr<Config>> LoadConfig(const std::string& path, LoadReport* out) {
  LoadReport dropped = Dropped();
  LoadReport& report = out ? *out : dropped;
  base::Result<std::unique_ptr<Config>> config = ReadConfigFiles(path, &report);
  if (!config.ok()) return config;
  // Validation errors are returned without a prefix, unlike the read and decode errors of
  // ReadConfigFiles.
  if (base::Status err = (*config)->Validate(&report.notices); !err.ok()) return err.error();
  return config;
}

}  // namespace tavrind::config
