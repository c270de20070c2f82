// Log rotation while a writer keeps appending: every line must arrive exactly once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "watcher/watcher.h"
#include "watcher_support.h"

namespace tavrind::watcher {
namespace {

using testing::TempDir;

enum class Mode { kRenameRecreate, kCopyTruncate, kDeleteRecreate, kSymlinkSwitch };

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::kRenameRecreate:
      return "RenameRecreate";
    case Mode::kCopyTruncate:
      return "CopyTruncate";
    case Mode::kDeleteRecreate:
      return "DeleteRecreate";
    case Mode::kSymlinkSwitch:
      return "SymlinkSwitch";
  }
  return "?";
}

// Each written line is "L<n>;". A read that met the end of the file in the middle of a
// line delivers the part as a line of its own; joining parts up to the ';' restores the
// written lines.
std::vector<std::string> WrittenLines(const std::vector<LogEvent>& events) {
  std::vector<std::string> lines;
  std::string part;
  for (const LogEvent& e : events) {
    part += e.Text;
    if (!part.empty() && part.back() == ';') {
      lines.push_back(part);
      part.clear();
    }
  }
  return lines;
}

// Counts the written lines delivered so far, looking at each event once.
class Progress {
 public:
  explicit Progress(const Collector& c) : c_(c) {}
  int Lines() {
    for (const LogEvent& e : c_.EventsFrom(seen_)) {
      ++seen_;
      part_ += e.Text;
      if (!part_.empty() && part_.back() == ';') {
        ++lines_;
        part_.clear();
      }
    }
    return lines_;
  }
  bool WaitFor(int n) {
    return testing::WaitFor([&] { return Lines() >= n; }, std::chrono::seconds(60));
  }

 private:
  const Collector& c_;
  size_t seen_ = 0;
  int lines_ = 0;
  std::string part_;
};

class Writer {
 public:
  explicit Writer(const std::string& file) { Reopen(file); }
  ~Writer() { close(fd_); }
  // Opens the file the service writes to next, as a service does after rotation.
  void Reopen(const std::string& file) {
    if (fd_ >= 0) close(fd_);
    fd_ = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  // One line in one write, as loggers do.
  void Line(const std::string& text) {
    const std::string line = text + "\n";
    ASSERT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class RotationTest : public ::testing::TestWithParam<Mode> {
 protected:
  TempDir dir_;
  CapturedLog log_;
};

TEST_P(RotationTest, NoLineLostOrRepeatedWhileAWriterAppends) {
  constexpr int kLines = 20000;
  constexpr int kEvery = 1000;
  constexpr int kLate = 3;  // lines that reach the old file after rotation
  const Mode mode = GetParam();
  const std::string path = dir_.Path("app.log");
  std::string data = path;  // the file the writer writes to
  if (mode == Mode::kSymlinkSwitch) {
    data = dir_.Path("data.0");
    testing::WriteFile(data, "before\n");
    std::filesystem::create_symlink("data.0", path);
  } else {
    testing::WriteFile(path, "before\n");
  }
  auto w = NewLogWatcher({path});
  Collector c(*w);
  w->Start();
  Writer writer(data);
  Progress progress(c);

  int n = 0;
  auto next = [&] { writer.Line("L" + std::to_string(n++) + ";"); };
  for (int generation = 1; n < kLines; ++generation) {
    while (n < generation * kEvery) next();
    // Following by path can only see a file that is under the path when it looks: with
    // two rotations between two looks the middle file would be skipped, and copy-truncate
    // throws away what was not read before the truncation. Rotations are hours apart in
    // practice, so the reader gets close (copy-truncate: all the way) before each one, and
    // the writer goes on writing while the rotation happens.
    const int caught_up = mode == Mode::kCopyTruncate ? n : n - 200;
    ASSERT_TRUE(progress.WaitFor(caught_up));
    const std::string old_name = path + "." + std::to_string(generation);
    switch (mode) {
      case Mode::kRenameRecreate: {
        std::filesystem::rename(path, old_name);
        for (int i = 0; i < kLate; ++i) next();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        // The service reopens its log only a little later.
        for (int i = 0; i < kLate; ++i) next();
        writer.Reopen(path);
        break;
      }
      case Mode::kCopyTruncate: {
        testing::WriteFile(old_name, testing::ReadFileOrEmpty(path));
        ASSERT_EQ(ftruncate(writer.fd(), 0), 0);
        // Truncation is seen as the file being shorter than the read position, so the
        // writer lets the reader notice it before the file grows past that point again.
        next();
        ASSERT_TRUE(progress.WaitFor(n));
        break;
      }
      case Mode::kDeleteRecreate: {
        ASSERT_EQ(unlink(path.c_str()), 0);
        for (int i = 0; i < kLate; ++i) next();
        writer.Reopen(path);
        break;
      }
      case Mode::kSymlinkSwitch: {
        const std::string fresh = "data." + std::to_string(generation);
        Writer next_writer(dir_.Path(fresh));
        std::filesystem::create_symlink(fresh, path + ".tmp");
        std::filesystem::rename(path + ".tmp", path);
        for (int i = 0; i < kLate; ++i) next();
        writer.Reopen(dir_.Path(fresh));
        break;
      }
    }
  }
  writer.Line("END;");
  EXPECT_TRUE(progress.WaitFor(n + 1));
  w->Stop();

  std::map<std::string, int> seen;
  for (const std::string& line : WrittenLines(c.Events())) ++seen[line];
  std::vector<int> lost, repeated;
  for (int i = 0; i < n; ++i) {
    const int count = seen["L" + std::to_string(i) + ";"];
    if (count == 0) lost.push_back(i);
    if (count > 1) repeated.push_back(i);
  }
  EXPECT_THAT(lost, ::testing::IsEmpty());
  EXPECT_THAT(repeated, ::testing::IsEmpty());
  EXPECT_EQ(seen["END;"], 1);
  EXPECT_EQ(seen.size(), static_cast<size_t>(n + 1));
}

INSTANTIATE_TEST_SUITE_P(Modes, RotationTest,
                         ::testing::Values(Mode::kRenameRecreate, Mode::kCopyTruncate,
                                           Mode::kDeleteRecreate, Mode::kSymlinkSwitch),
                         ModeName);

// A consumer that can stop taking batches, as the line consumer does while a jail's ban
// commands run: the watcher's reading thread then waits to hand over its next batch.
class PausableCollector {
 public:
  explicit PausableCollector(LogWatcher& w) : w_(w), thread_([this] { Loop(); }) {}
  ~PausableCollector() {
    Resume();
    w_.Lines.Close();
    thread_.join();
  }
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    resumed_.notify_all();
  }
  std::vector<LogEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until the written lines delivered include every one of `texts`.
  bool WaitForLines(size_t n) const {
    return testing::WaitFor([&] { return WrittenLines(Events()).size() >= n; },
                            std::chrono::seconds(30));
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        resumed_.wait(lock, [&] { return !paused_; });
      }
      auto batch = w_.Lines.Receive();
      if (!batch) return;
      std::lock_guard lock(mu_);
      for (LogEvent& e : *batch) events_.push_back(std::move(e));
    }
  }

  LogWatcher& w_;
  mutable std::mutex mu_;
  std::condition_variable resumed_;
  bool paused_ = false;
  std::vector<LogEvent> events_;
  std::thread thread_;
};

// Numbered lines "<prefix><n>;" padded to about 100 bytes.
std::string NumberedLines(const std::string& prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = prefix + std::to_string(i) + ";";
    out += std::string(100 - line.size(), '.') + line + "\n";
  }
  return out;
}

// Whether this process holds the file (by inode) open.
bool HeldOpen(const std::string& file) {
  struct stat want;
  if (stat(file.c_str(), &want) != 0) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
      return true;
    }
  }
  return false;
}

// The written lines with a prefix, as the numbers after it, in delivery order.
std::vector<int> Numbers(const std::vector<std::string>& lines, char prefix) {
  std::vector<int> out;
  for (const std::string& line : lines) {
    const size_t at = line.find_first_not_of('.');
    if (at != std::string::npos && line[at] == prefix)
      out.push_back(std::stoi(line.substr(at + 1)));
  }
  return out;
}

std::vector<int> Range(int n) {
  std::vector<int> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = i;
  return out;
}

class PausedRotationTest : public ::testing::Test {
 protected:
  // Pauses the consumer and writes enough to fill Lines, so that the reading thread waits
  // to hand over a batch.
  void BlockTheReader(LogWatcher& w, PausableCollector& c, int filler) {
    c.Pause();
    testing::AppendFile(path_, NumberedLines("F", filler));
    ASSERT_TRUE(testing::WaitFor([&] { return w.Lines.size() == kLinesCapacity; }));
  }

  TempDir dir_;
  CapturedLog log_;
  const std::string path_ = dir_.Path("app.log");
};

// Two rotations while the reader waits for the consumer: the file in the middle, renamed
// away before the wait ends, is read as well, and the files are read in the order they
// appeared.
TEST_F(PausedRotationTest, TwoRenamesDuringAPauseLoseNoFile) {
  constexpr int kFiller = 6000;  // about 600 KB: more than Lines and one batch hold
  testing::WriteFile(path_, "before\n");
  auto w = NewLogWatcher({path_});
  PausableCollector c(*w);
  w->Start();
  BlockTheReader(*w, c, kFiller);
  std::filesystem::rename(path_, path_ + ".1");
  testing::WriteFile(path_, NumberedLines("M", 10));
  EXPECT_TRUE(testing::WaitFor([&] { return HeldOpen(path_); }))
      << "the new file was not opened during the wait";
  std::filesystem::rename(path_ + ".1", path_ + ".2");
  std::filesystem::rename(path_, path_ + ".1");
  testing::WriteFile(path_, NumberedLines("N", 10));
  c.Resume();
  EXPECT_TRUE(c.WaitForLines(kFiller + 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  w->Stop();
  const std::vector<std::string> lines = WrittenLines(c.Events());
  EXPECT_EQ(Numbers(lines, 'F'), Range(kFiller));
  EXPECT_EQ(Numbers(lines, 'M'), Range(10));
  EXPECT_EQ(Numbers(lines, 'N'), Range(10));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kFiller + 20));
  EXPECT_EQ(Numbers({lines[kFiller]}, 'M'), std::vector<int>{0});
  EXPECT_EQ(Numbers({lines[kFiller + 10]}, 'N'), std::vector<int>{0});
}

// Copy-truncate while the reader waits, and the file grows past the old read position
// before the wait ends: it is still read again from its start.
TEST_F(PausedRotationTest, CopyTruncateDuringAPauseIsReadFromTheStart) {
  constexpr int kFiller = 6000;
  constexpr int kNew = 9000;  // more than the filler: past any read position
  testing::WriteFile(path_, "");
  auto w = NewLogWatcher({path_});
  PausableCollector c(*w);
  w->Start();
  BlockTheReader(*w, c, kFiller);
  testing::WriteFile(path_ + ".1", testing::ReadFileOrEmpty(path_));
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  testing::AppendFile(path_, NumberedLines("N", kNew));
  c.Resume();
  EXPECT_TRUE(testing::WaitFor(
      [&] { return Numbers(WrittenLines(c.Events()), 'N').size() >= static_cast<size_t>(kNew); },
      std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  w->Stop();
  const std::vector<std::string> lines = WrittenLines(c.Events());
  EXPECT_EQ(Numbers(lines, 'N'), Range(kNew));
  // What was read before the truncation stays delivered, once, in order; the rest of the
  // old file was copied away unread.
  const std::vector<int> filler = Numbers(lines, 'F');
  EXPECT_GT(filler.size(), 0u);
  EXPECT_EQ(filler, Range(static_cast<int>(filler.size())));
}

}  // namespace
}  // namespace tavrind::watcher
