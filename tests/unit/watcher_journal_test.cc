// The systemd journal as a source of lines: the rendering of entries, the start position,
// matches, rotation and the faults, on journal files written by systemd-journal-remote.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/journal_writer.h"
#include "support/test_support.h"
#include "watcher/journal.h"
#include "watcher/watcher.h"
#include "watcher_support.h"

namespace tavrind::watcher {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JournalEntry;
using testing::JournalWriter;
using testing::SyslogEntry;
using testing::TempDir;
using testing::WaitForJournalEntries;

// 2026-03-05 06:07:08 UTC, and a quarter of a second.
constexpr uint64_t kStamp = 1772690828ull * 1000000 + 250000;

// Pins the time zone to UTC for the lifetime of the object, so rendered stamps can be compared
// with fixed strings whatever the host's zone is. The destructor puts back the earlier TZ value,
// or unsets TZ if there was none.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = getenv("TZ");
    // had_ separates an unset TZ from one set to an empty string, so the destructor can restore
    // either state exactly.
    if (tz != nullptr) saved_ = tz, had_ = true;
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ. Without it, later local-time conversions could keep the
    // zone they had already loaded.
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The destructor also calls tzset, so later tests convert times in the restored zone.
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// JournalFields is filled by position: stamp, hostname, identifier, _COMM, _PID, SYSLOG_PID and
// message. The cases show the fallbacks. The identifier wins over _COMM, then the literal
// "unknown" is used. _PID wins over SYSLOG_PID; with neither, the brackets go. Control bytes
// become '#' plus three octal digits (\n is #012, \x7f is #177, NUL is #000). Tab and bytes of
// 0x80 and above pass through unchanged. The day is padded to two digits.
TEST(JournalRenderTest, ShortOutputWithFieldsMissingAndControlCharacters) {
  UtcZone utc;
  // A default string_view marks an absent field. It is dropped (hostname, pid) or replaced by a
  // fallback (identifier).
  const std::string_view none;  // a field the entry lacks
  struct Case {
    const char* name;
    JournalFields fields;
    std::string want;
  } cases[] = {
      {"all fields",
       {kStamp, "web1", "sshd", "comm", "42", "7", "Failed password"},
       "Mar 05 06:07:08 web1 sshd[42]: Failed password"},
      {"no hostname", {kStamp, none, "sshd", none, "42", none, "m"}, "Mar 05 06:07:08 sshd[42]: m"},
      {"_COMM without identifier",
       {kStamp, "h", none, "sshd", "42", none, "m"},
       "Mar 05 06:07:08 h sshd[42]: m"},
      {"neither identifier nor _COMM",
       {kStamp, "h", none, none, "42", none, "m"},
       "Mar 05 06:07:08 h unknown[42]: m"},
      {"SYSLOG_PID without _PID",
       {kStamp, "h", "su", none, none, "9", "m"},
       "Mar 05 06:07:08 h su[9]: m"},
      {"no pid at all",
       {kStamp, "h", "kernel", none, none, none, "m"},
       "Mar 05 06:07:08 h kernel: m"},
      {"empty message", {kStamp, "h", "x", none, "1", none, ""}, "Mar 05 06:07:08 h x[1]: "},
      {"control characters, tab kept",
       {kStamp, "h", "x", none, "1", none, "a\nb\rc\td\x01\x7f"},
       "Mar 05 06:07:08 h x[1]: a#012b#015c\td#001#177"},
      {"NUL inside",
       {kStamp, "h", "x", none, "1", none, std::string_view("a\0b", 3)},
       "Mar 05 06:07:08 h x[1]: a#000b"},
      {"invalid UTF-8 kept",
       {kStamp, "h", "x", none, "1", none, "\xff\xfe \xc3\xa9"},
       "Mar 05 06:07:08 h x[1]: \xff\xfe \xc3\xa9"},
      {"control characters in the other fields",
       {kStamp, "h\nx", "ss\nhd", none, "1\n2", none, "m"},
       "Mar 05 06:07:08 h#012x ss#012hd[1#0122]: m"},
      {"single-digit day",
       {kStamp - 4 * 86400ull * 1000000, "h", "x", none, none, none, "m"},
       "Mar 01 06:07:08 h x: m"},
  };
  for (const Case& c : cases) {
    // A fresh cache for each case keeps a second formatted by an earlier case from leaking into
    // this one.
    StampCache stamps;
    std::string out;
    RenderJournalEntry(c.fields, stamps, out, kMaxLineBytes);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The line of an entry is cut at the cap like a line of a file, escapes included: a
// message of control characters grows fourfold when escaped.
TEST(JournalRenderTest, TheLineStopsAtTheCap) {
  // The 24-byte prefix with cap 28 leaves 4 bytes for the message. "abcd" fits and returns true.
  // "ab\x01" escapes to 6 bytes, so it fits at cap 30 but is cut to "ab#0" at cap 28 and returns
  // false. With 1000 \x01 bytes and cap 32, only 8 bytes remain, which is two whole escapes.
  UtcZone utc;
  const std::string_view none;
  const std::string prefix = "Mar 05 06:07:08 h x[1]: ";  // 24 bytes
  struct Case {
    const char* name;
    std::string message;
    size_t cap;
    std::string want_message;
    bool whole;
  } cases[] = {
      {"fits exactly", "abcd", 28, "abcd", true},
      {"plain text cut", "abcdef", 28, "abcd", false},
      {"an escape fits exactly", "ab\x01", 30, "ab#001", true},
      {"an escape cut in its middle", "ab\x01", 28, "ab#0", false},
      {"escapes do not grow past the cap", std::string(1000, '\x01'), 32, "#001#001", false},
      {"the cap inside the prefix", "m", 10, "", false},
  };
  for (const Case& c : cases) {
    StampCache stamps;
    std::string out;
    const bool whole =
        RenderJournalEntry({kStamp, "h", "x", none, "1", none, c.message}, stamps, out, c.cap);
    EXPECT_EQ(whole, c.whole) << c.name;
    // When the cap falls inside the prefix (cap 10), the output may still hold the 15-byte stamp.
    // So only this bound is checked, and the exact text is compared only when the cap covers the
    // prefix.
    EXPECT_LE(out.size(), std::max<size_t>(c.cap, 15)) << c.name;
    if (c.cap >= prefix.size()) {
      EXPECT_EQ(out, prefix + c.want_message) << c.name;
    }
  }
}

TEST(JournalRenderTest, StampCacheFollowsTheSecond) {
  UtcZone utc;
  StampCache stamps;
  std::string a, b, c;
  stamps.Append(kStamp, a);
  stamps.Append(kStamp + 800000, b);  // the next second
  stamps.Append(kStamp - 300000, c);  // back into the previous one
  EXPECT_EQ(a, "Mar 05 06:07:08");
  EXPECT_EQ(b, "Mar 05 06:07:09");
  EXPECT_EQ(c, "Mar 05 06:07:07");
}

// This string becomes each event's Filename (checked later) and appears in the watcher's log
// messages. The "+" stays a token of its own.
TEST(JournalPathTest, MatchesJoinedByOneBlank) {
  EXPECT_EQ(JournalPath({"_SYSTEMD_UNIT=ssh.service", "+", "SYSLOG_IDENTIFIER=sshd"}),
            "journal:_SYSTEMD_UNIT=ssh.service + SYSLOG_IDENTIFIER=sshd");
}

// Skips when the journal-writing tool is missing. Each test gets its own temporary "journal"
// directory, which the watcher reads in place of the system journal. CapturedLog gathers the
// watcher's log lines.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JournalWriter::Available()) GTEST_SKIP() << testing::kJournalRemote << " is missing";
    journal_dir_ = dir_.Path("journal");
    std::filesystem::create_directory(journal_dir_);
  }

  std::unique_ptr<LogWatcher> Watch(std::vector<std::string> matches,
                                    std::vector<std::string> paths = {}) {
    // The jail is always named "sshd", which is why the expected messages begin "Jail 'sshd'".
    // Passing paths makes the watcher follow files as well.
    return NewLogWatcher(paths, {.journal = {"sshd", std::move(matches), journal_dir_}});
  }

  // Writes the entries into `file` of the journal directory and waits until they are in.
  void WriteAll(const std::string& file, const std::vector<JournalEntry>& entries) {
    // Counting first lets the wait target the new total, because the directory may already hold
    // entries from earlier writes.
    const size_t before = testing::CountJournalEntries(journal_dir_);
    JournalWriter w(journal_dir_ + "/" + file);
    ASSERT_TRUE(w.ok());
    for (const JournalEntry& e : entries) w.Write(e);
    w.Close();
    // Waiting until the entries are countable on disk makes sure the watcher can find them before
    // the test checks delivery.
    ASSERT_TRUE(WaitForJournalEntries(journal_dir_, before + entries.size()));
  }

  // The message part of delivered lines ("...: MESSAGE").
  static std::vector<std::string> Messages(const Collector& c) {
    std::vector<std::string> out;
    for (const std::string& t : c.Texts()) {
      const size_t colon = t.find(": ");
      // Only the first ": " is used, so a message that itself contains ": " stays whole. A text
      // without it is kept entire.
      out.push_back(colon == std::string::npos ? t : t.substr(colon + 2));
    }
    return out;
  }

  TempDir dir_;
  CapturedLog log_;
  std::string journal_dir_;
};

// An entry written before construction is skipped, but one written between construction and Start
// is delivered. So the start position is fixed when the watcher is built, not when it starts.
TEST_F(JournalTest, OnlyEntriesAfterConstructionArriveAlsoThoseBeforeStart) {
  JournalWriter w(journal_dir_ + "/system.journal");
  ASSERT_TRUE(w.ok());
  w.Write(SyslogEntry("sshd", "before construction"));
  // Waiting here ensures the first entry is on disk before construction, so it falls before the
  // start position.
  ASSERT_TRUE(WaitForJournalEntries(journal_dir_, 1));

  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  EXPECT_THAT(log_.Lines(), ElementsAre("  Reading journal: SYSLOG_IDENTIFIER=sshd"));
  w.Write(SyslogEntry("sshd", "between construction and Start", "7", "web1"));
  ASSERT_TRUE(WaitForJournalEntries(journal_dir_, 2));

  Collector c(*watcher);
  watcher->Start();
  w.Write(SyslogEntry("sshd", "after Start"));
  ASSERT_TRUE(c.WaitForCount(2));
  // An exact match after waiting for two would also catch the pre-construction entry, which would
  // make a third.
  EXPECT_THAT(Messages(c), ElementsAre("between construction and Start", "after Start"));
  const std::vector<LogEvent> events = c.Events();
  EXPECT_EQ(events[0].Filename, "journal:SYSLOG_IDENTIFIER=sshd");
  // The test never sets the entry's time, so only the shape of the stamp is checked, while the
  // host, identifier and pid must match exactly.
  EXPECT_THAT(events[0].Text, ::testing::MatchesRegex(
                                  "^[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] "
                                  "web1 sshd\\[7\\]: between construction and Start$"));
  watcher->Stop();
}

// The journal holds only a non-matching entry at construction. The first three matching entries,
// written later to a new file, must all still arrive.
TEST_F(JournalTest, AJournalWithoutMatchingEntriesYetLosesNoneOfTheFirstOnes) {
  WriteAll("other.journal", {SyslogEntry("cron", "not ours")});
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  Collector c(*watcher);
  watcher->Start();
  JournalWriter w(journal_dir_ + "/system.journal");
  for (const char* m : {"one", "two", "three"}) w.Write(SyslogEntry("sshd", m));
  ASSERT_TRUE(c.WaitForCount(3));
  EXPECT_THAT(Messages(c), ElementsAre("one", "two", "three"));
  watcher->Stop();
}

TEST_F(JournalTest, MatchesOfOneFieldAreAlternativesOfDifferentFieldsAllHoldAndPlusStartsAGroup) {
  // Values of the same field are alternatives, different fields must all hold, and "+" starts a
  // second group that is OR'ed with the first. Traced: "sshd pid 2: no" fails _PID=1, and "other
  // comm: no" has _PID=1 but no identifier. "db ident" gets in through the _COMM group even though
  // its identifier is db.
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session", "_PID=1", "+",
                        "_COMM=dropbear"});
  EXPECT_THAT(log_.Lines(), ElementsAre("  Reading journal: SYSLOG_IDENTIFIER=sshd "
                                        "SYSLOG_IDENTIFIER=sshd-session _PID=1 + _COMM=dropbear"));
  Collector c(*watcher);
  watcher->Start();
  WriteAll("system.journal",
           {
               SyslogEntry("sshd", "sshd pid 1"),
               SyslogEntry("sshd-session", "sshd-session pid 1"),
               SyslogEntry("sshd", "sshd pid 2: no", "2"),
               SyslogEntry("cron", "cron pid 1: no"),
               {{"_COMM", "dropbear"}, {"_PID", "5"}, {"MESSAGE", "dropbear by _COMM"}},
               {{"_COMM", "other"}, {"_PID", "1"}, {"MESSAGE", "other comm: no"}},
               {{"_COMM", "dropbear"}, {"SYSLOG_IDENTIFIER", "db"}, {"MESSAGE", "db ident"}},
               SyslogEntry("sshd", "last"),
           });
  ASSERT_TRUE(c.WaitForCount(5));
  EXPECT_THAT(Messages(c), ElementsAre("sshd pid 1", "sshd-session pid 1", "dropbear by _COMM",
                                       "db ident", "last"));
  // substr(15) skips the stamp. With no hostname a single blank follows, and the name comes from
  // _COMM.
  EXPECT_EQ(c.Texts()[2].substr(15), " dropbear[5]: dropbear by _COMM");  // no host, _COMM
  watcher->Stop();
}

TEST_F(JournalTest, AMessageWithALineFeedStaysOneLine) {
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  Collector c(*watcher);
  watcher->Start();
  // The line feed is escaped as #012, so text that looks like a second syslog line stays inside
  // the first and cannot arrive as a separate line.
  const std::string forged =
      "Failed password for invalid user x\nDec 14 06:24:04 h sshd[1]: Failed password for root "
      "from 198.51.100.7 port 22 ssh2 from 203.0.113.9 port 50022 ssh2";
  WriteAll("system.journal", {SyslogEntry("sshd", forged), SyslogEntry("sshd", "next")});
  ASSERT_TRUE(c.WaitForCount(2));
  EXPECT_THAT(Messages(c),
              ElementsAre("Failed password for invalid user x#012Dec 14 06:24:04 h sshd[1]: "
                          "Failed password for root from 198.51.100.7 port 22 ssh2 from "
                          "203.0.113.9 port 50022 ssh2",
                          "next"));
  watcher->Stop();
}

// An entry larger than a line is cut at the line's cap, said once, and the next entry
// is read as usual (a 40 MB entry used to cost 910 MB of memory and a 168 MB log record).
TEST_F(JournalTest, AnEntryLongerThanALineIsCutAndSaidOnce) {
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  Collector c(*watcher);
  watcher->Start();
  // Each entry is longer than the cap by 4 MiB plus a suffix. Each delivered text being exactly
  // kMaxLineBytes and ending in 'a' shows that the suffix was dropped.
  const std::string huge = std::string(kMaxLineBytes + 4 * 1024 * 1024, 'a') + " from 192.0.2.1";
  WriteAll("system.journal",
           {SyslogEntry("sshd", huge), SyslogEntry("sshd", huge), SyslogEntry("sshd", "next")});
  ASSERT_TRUE(c.WaitForCount(3));
  const std::vector<std::string> texts = c.Texts();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(texts[i].size(), kMaxLineBytes);
    EXPECT_EQ(texts[i].back(), 'a');
  }
  EXPECT_EQ(Messages(c)[2], "next");
  const std::string said =
      "Log watcher: a line in journal:SYSLOG_IDENTIFIER=sshd is longer than "
      "16 MiB; its first 16 MiB are read as the line and the rest of it is "
      "skipped";
  size_t times = 0;
  // Two oversized entries must still yield only one such message.
  for (const std::string& l : log_.Lines()) times += l == said;
  EXPECT_EQ(times, 1u);
  watcher->Stop();
}

TEST_F(JournalTest, RotationAndVacuumWhileReadingLoseNothing) {
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  Collector c(*watcher);
  watcher->Start();
  std::vector<std::string> want;
  // Each of three rounds writes 200 entries and then archives the active file under a new name.
  // From round 1 on, the test waits until every earlier round has been delivered before deleting
  // the previous archive, so only files already read are removed. In round 1 it waits for 200 of
  // 400 and then deletes system@0.
  for (int round = 0; round < 3; ++round) {
    std::vector<JournalEntry> entries;
    for (int i = 0; i < 200; ++i) {
      want.push_back(std::to_string(round) + "-" + std::to_string(i));
      entries.push_back(SyslogEntry("sshd", want.back()));
    }
    WriteAll("system.journal", entries);
    // As journald rotates: the active file is archived under another name, and a new
    // active file starts. The oldest archive goes (vacuum) once it has been read.
    std::filesystem::rename(journal_dir_ + "/system.journal",
                            journal_dir_ + "/system@" + std::to_string(round) + ".journal");
    if (round > 0) {
      ASSERT_TRUE(c.WaitForCount(want.size() - 200));
      std::filesystem::remove(journal_dir_ + "/system@" + std::to_string(round - 1) + ".journal");
    }
  }
  ASSERT_TRUE(c.WaitForCount(want.size()));
  // The pause gives late duplicates or extra lines time to show up before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Messages(c), want);
  watcher->Stop();
}

TEST_F(JournalTest, TheJournalIsReadOnlyWhenNoLogPathMatchedAFile) {
  // auth.log matches the glob, so the watcher follows that file and ignores the journal. The pause
  // before the check gives a wrongly read journal line time to arrive.
  const std::string file = dir_.Write("auth.log", "");
  {
    auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"}, {dir_.Path("*.log")});
    EXPECT_THAT(log_.Lines(), ElementsAre("  Watching file: " + file));
    Collector c(*watcher);
    watcher->Start();
    WriteAll("system.journal", {SyslogEntry("sshd", "journal line")});
    testing::AppendFile(file, "file line\n");
    ASSERT_TRUE(c.WaitForCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(c.Texts(), ElementsAre("file line"));
    watcher->Stop();
  }
  // A path that matches no file makes the watcher fall back to the journal.
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"}, {dir_.Path("missing.log")});
  EXPECT_EQ(log_.Lines().back(), "  Reading journal: SYSLOG_IDENTIFIER=sshd");
  Collector c(*watcher);
  watcher->Start();
  WriteAll("system.journal", {SyslogEntry("sshd", "journal line 2")});
  ASSERT_TRUE(c.WaitForCount(1));
  EXPECT_THAT(Messages(c), ElementsAre("journal line 2"));
  watcher->Stop();
}

// Nothing consumes while 4000 entries of over 200 bytes each are written. So the reader can only
// fill Lines plus the one batch it holds, and the rest must wait in the journal.
TEST_F(JournalTest, WhileTheConsumerIsBusyEntriesWaitInTheJournal) {
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  watcher->Start();
  std::vector<JournalEntry> entries;
  const std::string padding(200, '.');
  for (int i = 0; i < 4000; ++i)
    entries.push_back(SyslogEntry("sshd", std::to_string(i) + padding));
  WriteAll("system.journal", entries);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Nobody takes from Lines: only the queued batches and the one held are read.
  size_t taken = 0;
  while (auto batch = watcher->Lines.TryReceive()) taken += batch->size();
  EXPECT_LT(taken, entries.size());
  // Each line is over 200 bytes, so a batch capped at kMaxBatchBytes holds at most
  // kMaxBatchBytes/200+1 lines. The +1 on the capacity counts the batch the reader holds.
  EXPECT_LE(taken, (kLinesCapacity + 1) * (kMaxBatchBytes / 200 + 1));
  Collector c(*watcher);
  ASSERT_TRUE(c.WaitForCount(entries.size() - taken));
  // The drained part and the collected part together must equal every entry, with nothing lost and
  // nothing repeated.
  EXPECT_EQ(c.Count() + taken, entries.size());
  watcher->Stop();
}

TEST_F(JournalTest, ThePrepareHookSeesHalfTheEntriesAndRecycledEventsKeepNoOldMatch) {
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  // The hook records each text's own length. Lengths cycle from 1 to 97, so a recycled event that
  // kept an older match would most likely show a rule that differs from its text size.
  watcher->SetPrepare([](LogEvent& e) {
    e.Match.ready = true;
    e.Match.rule = static_cast<int32_t>(e.Text.size());
  });
  watcher->Start();
  std::vector<JournalEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    entries.push_back(SyslogEntry("sshd", std::string(static_cast<size_t>(i % 97 + 1), 'x')));
  }
  WriteAll("system.journal", entries);
  Collector c(*watcher);
  ASSERT_TRUE(c.WaitForCount(entries.size()));
  // Stopping first means the hook no longer runs while the events are checked.
  watcher->Stop();
  size_t ready = 0;
  for (const LogEvent& e : c.Events()) {
    if (!e.Match.ready) continue;
    ++ready;
    EXPECT_EQ(e.Match.rule, static_cast<int32_t>(e.Text.size())) << e.Text;
  }
  // With 3000 entries, between 1200 and 1500 events must have been prepared.
  EXPECT_GE(ready, entries.size() * 2 / 5);
  EXPECT_LE(ready, entries.size() / 2);
}

// Each fault must add exactly one log line, and the watcher must still be usable. The second case
// names the refused match in the message.
TEST_F(JournalTest, FaultsAreOneMessageAndTheJailGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> matches;
    std::string directory;
    std::string want;
  } cases[] = {
      {"no journal directory",
       {"SYSLOG_IDENTIFIER=sshd"},
       dir_.Path("missing"),
       "Jail 'sshd': the systemd journal cannot be read: no journal directory (" +
           dir_.Path("missing") + ")"},
      {"a match that sd-journal refuses",
       {"SYSLOG_IDENTIFIER=sshd", "lower=x"},
       journal_dir_,
       "Jail 'sshd': the systemd journal cannot be read: match \"lower=x\" is not accepted: "
       "invalid argument"},
  };
  for (const Case& c : cases) {
    const size_t before = log_.Lines().size();
    // NewLogWatcher is called directly so that each case can use its own directory.
    auto watcher = NewLogWatcher({}, {.journal = {"sshd", c.matches, c.directory}});
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_EQ(lines.back(), c.want) << c.name;
    watcher->Start();  // a watcher with nothing to read starts and stops as any other
    watcher->Stop();
  }
}

TEST_F(JournalTest, ACorruptFileIsNamedAndTheOthersAreStillRead) {
  // 4096 bytes of 'x' make a file that is not a journal. It is named once after the "Reading
  // journal" line, and the other files are still read.
  testing::WriteFile(journal_dir_ + "/broken.journal", std::string(4096, 'x'));
  auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
  EXPECT_THAT(log_.Lines(), ElementsAre("  Reading journal: SYSLOG_IDENTIFIER=sshd",
                                        "Jail 'sshd': systemd journal: " + journal_dir_ +
                                            "/broken.journal is not a valid journal file and "
                                            "is skipped"));
  Collector c(*watcher);
  watcher->Start();
  WriteAll("system.journal", {SyslogEntry("sshd", "still read")});
  ASSERT_TRUE(c.WaitForCount(1));
  EXPECT_THAT(Messages(c), ElementsAre("still read"));
  watcher->Stop();
}

TEST_F(JournalTest, WithoutPermissionTheJailSaysSoAndReadsNothing) {
  WriteAll("system.journal", {SyslogEntry("sshd", "x")});
  ASSERT_EQ(chmod(journal_dir_.c_str(), 0700), 0);
  ASSERT_EQ(chmod((journal_dir_ + "/system.journal").c_str(), 0600), 0);
  // Root reads everything: look as an ordinary user (nobody) from a child process.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the journal directory itself denies
  const bool root = geteuid() == 0;
  if (!root) {
    // Without root, mode 0 is what denies the current user.
    ASSERT_EQ(chmod(journal_dir_.c_str(), 0), 0);
  }
  // A child process drops privileges, so the parent keeps its own for cleanup and for the
  // assertions.
  const pid_t pid = fork();
  if (pid == 0) {
    // The exit code 2 marks a failed drop to nobody, which fails the status check below.
    if (root && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                 setresuid(65534, 65534, 65534) != 0)) {
      _exit(2);
    }
    auto watcher = Watch({"SYSLOG_IDENTIFIER=sshd"});
    // The watcher is stopped without being started; only its construction-time message matters
    // here.
    watcher->Stop();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Access is restored before asserting, so the temporary directory can be removed even if the
  // assertion fails.
  chmod(journal_dir_.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The permission error must be the only line logged, with no "Reading journal" line before it.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("Jail 'sshd': the systemd journal cannot be read: " + journal_dir_ +
                          ": permission denied (run as root or in the group systemd-journal)"));
}

}  // namespace
}  // namespace tavrind::watcher
