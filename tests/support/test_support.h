// Helpers shared by the tests: temporary directories, files, and running the daemon.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavrind::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string& name) const;
  // Writes (replaces) a file under the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
void AppendFile(const std::string& path, const std::string& content);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The log file's lines with their "YYYY/MM/DD HH:MM:SS " headers removed (lines without a
// header are kept as they are).
std::vector<std::string> StripHeaders(const std::string& log_text);

}  // namespace tavrind::testing
