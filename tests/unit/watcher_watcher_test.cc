#include "watcher/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "watcher_support.h"

namespace tavrind::watcher {
namespace {

using testing::AppendFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

class WatcherTest : public ::testing::Test {
 protected:
  TempDir dir_;
  CapturedLog log_;
};

TEST(SkippedSuffixTest, ByteExactSuffixesOnTheWholePath) {
  struct Case {
    const char* path;
    bool skipped;
  } cases[] = {
      {"app.error.log", true},        {"x.errr.log", true},       {".error.log", true},
      {"/var/log/a.error.log", true}, {"app.error.log.1", false}, {"app.ERROR.log", false},
      {"/var/log/error.log", false},  {"error.log", false},       {"errr.log", false},
      {"app.err.log", false},         {"app.log", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasSkippedSuffix(c.path), c.skipped) << c.path;
}

TEST_F(WatcherTest, ExpansionFiltersSuffixesKeepsEverythingElseAndLogsEachPath) {
  for (const char* name :
       {"app.error.log", "x.errr.log", "app.error.log.1", "app.ERROR.log", "b.log.gz"}) {
    dir_.Write(name, "");
  }
  std::filesystem::create_directory(dir_.Path("sub.d"));
  auto w = NewLogWatcher({dir_.Path("*")});
  const std::vector<std::string> expected = {dir_.Path("app.ERROR.log"),
                                             dir_.Path("app.error.log.1"), dir_.Path("b.log.gz"),
                                             dir_.Path("sub.d")};
  EXPECT_EQ(w->FollowedPaths(), expected);
  std::vector<std::string> logged;
  for (const std::string& p : expected) logged.push_back("  Watching file: " + p);
  EXPECT_EQ(log_.Lines(), logged);
}

TEST_F(WatcherTest, UnclosedBracketIsLoggedAndTheOtherPatternsStillWork) {
  const std::string a = dir_.Write("a.log", "old\n");
  const std::string bad = dir_.Path("[ab.log");
  auto w = NewLogWatcher({bad, a});
  EXPECT_THAT(log_.Lines(), ElementsAre(" Error globbing path " + bad + ": syntax error in pattern",
                                        "  Watching file: " + a));
  Collector c(*w);
  w->Start();
  AppendFile(a, "new\n");
  ASSERT_TRUE(c.WaitForCount(1));
  EXPECT_EQ(c.Events()[0].Text, "new");
  EXPECT_EQ(c.Events()[0].Filename, a);
  w->Stop();
}

TEST_F(WatcherTest, NothingMatchedGivesAnEmptyWatcherWithoutMessages) {
  const std::string missing = dir_.Path("missing.log");
  auto w = NewLogWatcher({missing, dir_.Path("*.nothing")});
  EXPECT_THAT(w->FollowedPaths(), IsEmpty());
  w->Start();
  // A plain path missing at start stays unfollowed, even once it exists.
  AppendFile(missing, "late\n");
  w->Stop();
  EXPECT_EQ(w->Lines.size(), 0u);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(WatcherTest, FileMatchedTwiceIsDeliveredTwice) {
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a, dir_.Path("*.log")});
  EXPECT_THAT(w->FollowedPaths(), ElementsAre(a, a));
  Collector c(*w);
  w->Start();
  AppendFile(a, "once\n");
  ASSERT_TRUE(c.WaitForCount(2));
  for (const LogEvent& e : c.Events()) {
    EXPECT_EQ(e.Text, "once");
    EXPECT_EQ(e.Filename, a);
  }
  w->Stop();
  EXPECT_EQ(c.Count(), 2u);
}

TEST_F(WatcherTest, FollowsFromTheEndAndKeepsLinesWrittenBeforeStart) {
  const std::string a = dir_.Write("a.log", "present 1\npresent 2\n");
  auto w = NewLogWatcher({a});
  AppendFile(a, "before start\n");
  Collector c(*w);
  w->Start();
  AppendFile(a, "after start\n");
  ASSERT_TRUE(c.WaitForCount(2));
  w->Stop();
  EXPECT_THAT(c.Texts(), ElementsAre("before start", "after start"));
}

TEST_F(WatcherTest, CarriageReturnsStayAndPartialLinesArriveInTwoParts) {
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  Collector c(*w);
  w->Start();
  AppendFile(a, "one\r\ntwo\r\n");
  ASSERT_TRUE(c.WaitForCount(2));
  AppendFile(a, "first part");
  ASSERT_TRUE(c.WaitForCount(3));
  AppendFile(a, " rest\n\n");
  ASSERT_TRUE(c.WaitForCount(5));
  w->Stop();
  EXPECT_THAT(c.Texts(), ElementsAre("one\r", "two\r", "first part", " rest", ""));
}

TEST_F(WatcherTest, LinesOfSeveralMegabytesArriveWhole) {
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  Collector c(*w);
  w->Start();
  std::string big1(3 * 1024 * 1024 + 17, 'x');
  std::string big2(5 * 1024 * 1024, 'y');
  big1[12345] = 'z';
  // One write, so no read can end in the middle of a line.
  AppendFile(a, "short\n" + big1 + "\n" + big2 + "\nafter\n");
  ASSERT_TRUE(c.WaitForCount(4));
  w->Stop();
  const std::vector<std::string> texts = c.Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "short");
  EXPECT_TRUE(texts[1] == big1) << texts[1].size();
  EXPECT_TRUE(texts[2] == big2) << texts[2].size();
  EXPECT_EQ(texts[3], "after");
}

TEST_F(WatcherTest, LineOverTheCapIsCutAndItsRestSkippedWithOneMessage) {
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  std::string exact(kMaxLineBytes, 'e');
  std::string over(kMaxLineBytes + 100000, 'o');
  over[kMaxLineBytes - 1] = 'L';  // the last byte kept
  over[kMaxLineBytes] = 'F';      // the first byte skipped
  // Written before Start, so that every read finds whole lines.
  AppendFile(a, "short\n" + exact + "\n" + over + "\nafter\n" + over + "\nend\n");
  Collector c(*w);
  w->Start();
  ASSERT_TRUE(c.WaitForCount(6));
  w->Stop();
  const std::vector<std::string> texts = c.Texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "short");
  EXPECT_TRUE(texts[1] == exact) << texts[1].size();
  EXPECT_EQ(texts[2].size(), kMaxLineBytes);
  EXPECT_TRUE(texts[2] == over.substr(0, kMaxLineBytes));
  EXPECT_EQ(texts[3], "after");
  EXPECT_EQ(texts[4].size(), kMaxLineBytes);
  EXPECT_EQ(texts[5], "end");
  EXPECT_THAT(log_.Lines(),
              ElementsAre("  Watching file: " + a,
                          "Log watcher: a line in " + a +
                              " is longer than 16 MiB; its first 16 MiB are read as the line and "
                              "the rest of it is skipped"));
}

TEST_F(WatcherTest, LineOverTheCapWrittenWithoutItsEndIsSkippedUpToIt) {
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  Collector c(*w);
  AppendFile(a, std::string(kMaxLineBytes + 10, 'x'));
  w->Start();
  ASSERT_TRUE(c.WaitForCount(1));
  AppendFile(a, std::string(70000, 'y'));  // still the same line: skipped
  AppendFile(a, "yy\nnext\n");
  ASSERT_TRUE(c.WaitForCount(2));
  w->Stop();
  const std::vector<std::string> texts = c.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(texts[1], "next");
}

// A file whose reported size is 0 but which reads data (as /proc files do) can never be
// followed by its size; its follower ends with one message instead of reading it over and
// over.
TEST_F(WatcherTest, PseudoFileEndsItsFollowerWithOneMessage) {
  const std::string ok = dir_.Write("ok.log", "");
  auto w = NewLogWatcher({"/proc/version", ok});
  Collector c(*w);
  w->Start();
  AppendFile(ok, "real\n");
  ASSERT_TRUE(c.WaitForCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w->Stop();
  EXPECT_THAT(c.Texts(), ElementsAre("real"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("  Watching file: /proc/version",
                          "Log watcher: /proc/version reports a size of 0 yet has data to read; it "
                          "is not followed",
                          "  Watching file: " + ok));
}

// A name with a line break or another control character must not start a forged record.
TEST_F(WatcherTest, NamesWithControlCharactersAreLoggedEscaped) {
  dir_.Write("a.log\n2026-01-01 00:00:00 forged\x1b[2J.log", "");
  const std::string plain = dir_.Write("b \"q\" \\ \xC3\xA9.log", "");
  auto w = NewLogWatcher({dir_.Path("*")});
  EXPECT_THAT(log_.Lines(), ElementsAre("  Watching file: " + dir_.path() +
                                            "/a.log\\n2026-01-01 00:00:00 forged\\x1b[2J.log",
                                        "  Watching file: " + plain));
}

// Keeps the soft limit on descriptors at `soft` for its lifetime.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

// Descriptors below the limit are kept for the commands of bans: files that would take them
// are not opened, each with one message, and such a file, once it opens, is read from where
// its end was at start-up.
TEST_F(WatcherTest, FilesThatWouldTakeTheReservedDescriptorsAreReportedOnce) {
  constexpr int kFiles = 40;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(dir_.Write(std::to_string(100 + i) + ".log", "present\n"));
  }
  std::unique_ptr<LogWatcher> w;
  size_t opened = 0;
  {
    const int lowest_free = dup(0);
    close(lowest_free);
    // Room for a few files besides the reserve and the watcher's own descriptors.
    SoftDescriptorLimit limit(static_cast<rlim_t>(lowest_free + kReservedDescriptors + 12));
    w = NewLogWatcher({dir_.Path("*.log")});
    Collector c(*w);
    w->Start();
    for (int round = 0; round < 2; ++round) {
      for (const std::string& f : files) AppendFile(f, "more\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    opened = c.Count() / 2;
    w->Stop();
  }
  ASSERT_GE(opened, 5u);
  ASSERT_LT(opened, static_cast<size_t>(kFiles));
  std::vector<std::string> expected;
  for (const std::string& f : files) expected.push_back("  Watching file: " + f);
  for (size_t i = opened; i < files.size(); ++i) {
    expected.insert(expected.begin() + static_cast<ptrdiff_t>(2 * i - opened + 1),
                    "Log watcher: could not open " + files[i] + ": too many open files (" +
                        std::to_string(kReservedDescriptors) +
                        " descriptors are kept for commands)");
  }
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(WatcherTest, FileNotOpenedAtStartIsReadFromItsStartUpEndOnceItOpens) {
  const std::string a = dir_.Write("a.log", "");
  const std::string b = dir_.Write("b.log", "present at start-up\n");
  std::unique_ptr<LogWatcher> w;
  {
    const int lowest_free = dup(0);
    close(lowest_free);
    // Room for a.log alone: b.log is not opened.
    SoftDescriptorLimit limit(static_cast<rlim_t>(lowest_free + kReservedDescriptors + 1));
    w = NewLogWatcher({a, b});
  }
  Collector c(*w);
  w->Start();
  AppendFile(b, "after start-up\n");
  dir_.Write("c.log", "");  // a change in the directory: b.log is tried again
  AppendFile(a, "a\n");
  ASSERT_TRUE(c.WaitForCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  w->Stop();
  std::vector<std::string> texts = c.Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts, ElementsAre("a", "after start-up"));
}

// Drops the capabilities that let root read any file, for the calling thread (and the
// threads it starts), so that file modes count as they do for the daemon's usual files.
class DacOverrideDropped {
 public:
  DacOverrideDropped() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, reduced);
  }
  ~DacOverrideDropped() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

TEST_F(WatcherTest, UnreadableFileAndDirectoryYieldNothingWhileOthersFlow) {
  const std::string locked = dir_.Write("a-locked.log", "");
  const std::string sub = dir_.Path("b-dir.log");
  const std::string ok = dir_.Write("c-ok.log", "");
  std::filesystem::create_directory(sub);
  chmod(locked.c_str(), 0);
  std::unique_ptr<LogWatcher> w;
  {
    DacOverrideDropped dropped;
    w = NewLogWatcher({dir_.Path("*.log")});
  }
  EXPECT_THAT(w->FollowedPaths(), ElementsAre(locked, sub, ok));
  Collector c(*w);
  w->Start();
  chmod(locked.c_str(), 0644);  // it stays ended: a follower that gave up does not return
  AppendFile(locked, "hidden\n");
  AppendFile(ok, "seen\n");
  ASSERT_TRUE(c.WaitForCount(1));
  w->Stop();
  ASSERT_EQ(c.Count(), 1u);
  EXPECT_EQ(c.Events()[0].Filename, ok);
  EXPECT_THAT(log_.Lines(), ElementsAre("  Watching file: " + locked, "  Watching file: " + sub,
                                        "  Watching file: " + ok));
}

TEST_F(WatcherTest, DanglingLinkIsWaitedForAndItsFileReadFromTheStart) {
  std::filesystem::create_directory(dir_.Path("target"));
  const std::string link = dir_.Path("current.log");
  std::filesystem::create_symlink(dir_.Path("target/real.log"), link);
  auto w = NewLogWatcher({link});
  EXPECT_THAT(w->FollowedPaths(), ElementsAre(link));
  Collector c(*w);
  w->Start();
  AppendFile(dir_.Path("target/real.log"), "first\nsecond\n");
  ASSERT_TRUE(c.WaitForCount(2));
  w->Stop();
  EXPECT_THAT(c.Texts(), ElementsAre("first", "second"));
  EXPECT_EQ(c.Events()[0].Filename, link);
}

TEST_F(WatcherTest, RelativePatternKeepsRelativeFilename) {
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  dir_.Write("rel.log", "");
  auto w = NewLogWatcher({"rel*.log"});
  std::filesystem::current_path(old_cwd);
  Collector c(*w);
  w->Start();
  AppendFile(dir_.Path("rel.log"), "x\n");
  ASSERT_TRUE(c.WaitForCount(1));
  w->Stop();
  EXPECT_EQ(c.Events()[0].Filename, "rel.log");
}

TEST_F(WatcherTest, StopReturnsWhileTheConsumerIsBlocked) {
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  w->Start();
  // Nobody receives: the first batches fill Lines and the reading thread then waits to hand
  // over the next one.
  std::string chunk;
  for (int i = 0; i < 20000; ++i) chunk += "line " + std::to_string(i) + " of a blocked jail\n";
  AppendFile(a, chunk);
  ASSERT_TRUE(testing::WaitFor([&] { return w->Lines.size() == kLinesCapacity; }));
  w->Stop();
  // Lines stays open: what was handed over can still be taken, and nothing more comes.
  auto batch = w->Lines.TryReceive();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->front().Text, "line 0 of a blocked jail");
  for (size_t i = 1; i < kLinesCapacity; ++i) EXPECT_TRUE(w->Lines.TryReceive().has_value());
  EXPECT_FALSE(w->Lines.TryReceive().has_value());
  EXPECT_TRUE(w->Lines.TrySend({}));
}

TEST_F(WatcherTest, BatchesHoldTheLinesOfOneFileWithinTheSizeBound) {
  const std::string a = dir_.Write("a.log", "");
  const std::string b = dir_.Write("b.log", "");
  auto w = NewLogWatcher({a, b});
  std::vector<LineBatch> batches;
  std::string chunk;
  for (int i = 0; i < 10000; ++i) chunk += "line " + std::to_string(i) + "\n";
  AppendFile(a, chunk);
  AppendFile(b, chunk);
  w->Start();
  size_t lines = 0;
  while (lines < 20000) {
    auto batch = w->Lines.Receive();
    ASSERT_TRUE(batch.has_value());
    lines += batch->size();
    batches.push_back(std::move(*batch));
  }
  w->Stop();
  std::vector<int> next = {0, 0};
  for (const LineBatch& batch : batches) {
    size_t bytes = 0;
    for (const LogEvent& e : batch) {
      bytes += e.Text.size() + 1;
      EXPECT_EQ(e.Filename, batch.front().Filename);
      int& n = next[e.Filename == a ? 0 : 1];
      EXPECT_EQ(e.Text, "line " + std::to_string(n++));
    }
    EXPECT_LE(bytes, kMaxBatchBytes);
  }
}

TEST_F(WatcherTest, AFileReadInOneGoIsHandedOverInFullBatches) {
  // Lines that straddle reads: each read leaves room for the start of a line carried over
  // from the last one, so every batch but the last is full to within a line. (A read that
  // took no account of the carry handed over a full batch and then a batch of one line.)
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  const std::string line(99, 'x');
  std::string chunk;
  const size_t total = 20000;
  for (size_t i = 0; i < total; ++i) chunk += line + "\n";
  AppendFile(a, chunk);
  w->Start();
  std::vector<size_t> batch_bytes;
  size_t lines = 0;
  while (lines < total) {
    auto batch = w->Lines.Receive();
    ASSERT_TRUE(batch.has_value());
    lines += batch->size();
    batch_bytes.push_back(batch->size() * (line.size() + 1));
    w->Recycle(std::move(*batch));
  }
  w->Stop();
  ASSERT_GT(batch_bytes.size(), 2u);
  for (size_t i = 0; i + 1 < batch_bytes.size(); ++i) {
    EXPECT_GT(batch_bytes[i], kMaxBatchBytes - 2 * (line.size() + 1)) << "batch " << i;
  }
}

TEST_F(WatcherTest, WhileTheConsumerIsBehindTheReadingThreadPreparesTheOtherLinesToo) {
  // The consumer takes nothing until the channel is full: the batch that the reading thread
  // then holds has every line prepared, not only every second one.
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  std::atomic<int> calls{0};
  w->SetPrepare([&](LogEvent& e) {
    e.Match.ready = true;
    e.Match.rule = static_cast<int32_t>(e.Text.size());
    calls.fetch_add(1);
  });
  std::string chunk;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i);
    line.resize(99, '.');
    chunk += line + "\n";
  }
  AppendFile(a, chunk);
  w->Start();
  ASSERT_TRUE(testing::WaitFor([&] { return w->Lines.size() == kLinesCapacity; }));
  // Until the reading thread has finished with the batch it holds.
  int seen = -1;
  ASSERT_TRUE(testing::WaitFor([&] {
    const int now = calls.load();
    if (now == seen) return true;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return false;
  }));
  for (size_t n = 0; n <= kLinesCapacity; ++n) {
    auto batch = w->Lines.Receive();
    ASSERT_TRUE(batch.has_value());
    for (size_t i = 0; i < batch->size(); ++i) {
      const LogEvent& e = (*batch)[i];
      // The batches queued while there was room: every second line; the held one: all.
      EXPECT_EQ(e.Match.ready, n == kLinesCapacity || i % 2 == 1) << "batch " << n << " " << e.Text;
      if (e.Match.ready) EXPECT_EQ(e.Match.rule, static_cast<int32_t>(e.Text.size()));
    }
  }
  w->Stop();
}

TEST_F(WatcherTest, RecycledBatchesAreRefilledWithoutMixingLines) {
  // Lines of varying length, some far longer than a reused buffer may stay, some empty, some
  // split across reads: a batch refilled in place must carry exactly the new lines.
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  std::vector<std::string> expected;
  std::string chunk;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i);
    if (i % 7 == 0) line.append(static_cast<size_t>(i % 5000), 'x');
    if (i % 11 == 0) line.clear();
    expected.push_back(line);
    chunk += line + "\n";
  }
  AppendFile(a, chunk);
  w->Start();
  std::vector<std::string> got;
  while (got.size() < expected.size()) {
    auto batch = w->Lines.Receive();
    ASSERT_TRUE(batch.has_value());
    for (const LogEvent& e : *batch) {
      EXPECT_EQ(e.Filename, a);
      got.push_back(e.Text);
    }
    w->Recycle(std::move(*batch));
  }
  w->Stop();
  EXPECT_EQ(got, expected);
}

TEST_F(WatcherTest, ThePrepareHookSeesEverySecondLineOfABatchAndNoOtherLineLooksReady) {
  // Batches are recycled: a line not handed to the hook must never carry the match of the
  // line that filled its event in an earlier round.
  const std::string a = dir_.Write("a.log", "");
  auto w = NewLogWatcher({a});
  w->SetPrepare([](LogEvent& e) {
    e.Match.ready = true;
    e.Match.rule = static_cast<int32_t>(e.Text.size());
  });
  std::string chunk;
  const int kLines = 5000;
  for (int i = 0; i < kLines; ++i) chunk += "line " + std::to_string(i) + "\n";
  AppendFile(a, chunk);
  w->Start();
  int seen = 0;
  int prepared = 0;
  while (seen < kLines) {
    auto batch = w->Lines.Receive();
    ASSERT_TRUE(batch.has_value());
    for (size_t i = 0; i < batch->size(); ++i) {
      const LogEvent& e = (*batch)[i];
      EXPECT_EQ(e.Match.ready, i % 2 == 1) << e.Text;
      if (e.Match.ready) {
        EXPECT_EQ(e.Match.rule, static_cast<int32_t>(e.Text.size()));
        ++prepared;
      }
      ++seen;
    }
    w->Recycle(std::move(*batch));
  }
  w->Stop();
  EXPECT_GE(prepared, kLines / 2 - 50);  // about half, whatever the sizes of the batches
}

TEST_F(WatcherTest, WithoutInotifyFilesAreCheckedOnceASecond) {
  const std::string a = dir_.Write("a.log", "old\n");
  auto w = NewLogWatcher({a}, WatcherOptions{.use_inotify = false});
  Collector c(*w);
  w->Start();
  AppendFile(a, "one\n");
  ASSERT_TRUE(c.WaitForCount(1));
  std::filesystem::rename(a, a + ".1");
  AppendFile(a, "two\n");
  ASSERT_TRUE(c.WaitForCount(2));
  w->Stop();
  EXPECT_THAT(c.Texts(), ElementsAre("one", "two"));
}

}  // namespace
}  // namespace tavrind::watcher
