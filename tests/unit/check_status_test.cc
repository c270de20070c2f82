// Reading the daemon's log back (-status): the order of ban, unban and "already banned"
// records, records that only look like records, starts that failed, and the backward
// search for the last start across the reader's block boundaries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/status.h"
#include "support/test_support.h"

namespace tavrind::check {
namespace {

using tavrind::testing::TempDir;

// "2026/12/14 10:00:SS <message>\n"
std::string R(int second, const std::string& message) {
  // Holds the 20 characters of the "YYYY/MM/DD HH:MM:SS " header plus the terminator. second is
  // split into minutes and seconds, so 75 gives "10:01:15".
  char header[32];
  snprintf(header, sizeof header, "2026/12/14 10:%02d:%02d ", second / 60, second % 60);
  return header + message + "\n";
}

// The four records of a start that succeeded. A start whose records stop short of "Config loaded"
// counts as a failed start, as FailedStartsAreSkippedBackToTheRunningOne shows.
std::string Start(int second) {
  return R(second, "========================================") +
         R(second, "... Tavrin Starting...") + R(second, " Log File Fixed: /x/tavrind.log") +
         R(second, " Config loaded. Enabled Jails: 1");
}

// A ban writes two records: the ban with its duration d, then the BAN TRIGGERED record. The reader
// must not take the second record for another ban.
std::string Banning(int second, const std::string& jail, const std::string& ip,
                    const std::string& d = "1h0m0s") {
  return R(second, "🔒 [" + jail + "] Banning " + ip + " for " + d) +
         R(second, "🔒 [BAN TRIGGERED] IP: " + ip + " | Jail: " + jail +
                       " | LogFile: /x/in.log | Reason: \"fail from " + ip + "\"");
}

std::string Unbanning(int second, const std::string& jail, const std::string& ip) {
  return R(second, "🔓 [" + jail + "] Unbanning " + ip);
}

std::string Already(int second, const std::string& ip) {
  return R(second, " IP " + ip + " is already banned. Ignoring.");
}

// One command of a ban or unban, and its failure as the executor writes it.
std::string Exec(int second, const std::string& jail, const std::string& kind) {
  // The command record names the jail and the kind of command but no address, so the reader ties
  // it to that jail's latest ban.
  return R(second, " [EXEC] [" + jail + "] " + kind + " (a): nft add element 'x'");
}
// The failure's output runs onto a line with no header before the "Execution failed" record, which
// exercises headerless continuation lines.
std::string ExecFailed(int second) {
  return R(second, "exit status 1 | Output: no such set") + "second line of output\n" +
         R(second, "    Execution failed: exit status 1");
}
std::string TemplateError(int second) {
  return R(second, "Error parsing command: template: cmd:1:2: function \"Nope\" not defined");
}
// The record written when no ban command succeeded; unlike the command records, it names the
// address.
std::string BanFailed(int second, const std::string& jail, const std::string& ip) {
  return R(second, "⚠️ [" + jail + "] Ban of " + ip +
                       " failed: every ban command failed, so it is not banned; its next "
                       "strike tries again");
}

// Compared whole by EXPECT_EQ; the operator<< below lets gtest print a mismatch.
struct Listed {
  std::string jail, address, since;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.jail << " " << l.address << " " << l.since;
}

// Flattens the status into one row per ban, in jail order and then ban order. A ban whose start
// time is unknown reads "?".
std::vector<Listed> List(const LogStatus& s) {
  std::vector<Listed> out;
  for (const JailBans& j : s.jails) {
    for (const ActiveBan& b : j.bans) {
      out.push_back({j.name, b.address, b.since ? FormatLogTime(*b.since) : "?"});
    }
  }
  return out;
}

// Write returns the file's path. On error an empty status is returned, so the case fails on its
// expectations instead of dereferencing an error.
LogStatus Read(const TempDir& dir, const std::string& log) {
  auto s = ReadLogStatus(dir.Write("tavrind.log", log));
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : LogStatus{};
}

// Every case follows one successful start at second 0, so all its records belong to the last run.
TEST(StatusTest, BanRecordsInLogOrder) {
  const struct {
    const char* name;
    std::string records;
    std::vector<Listed> want;
  } cases[] = {
      {"a ban and its unban", Banning(1, "j", "1.1.1.1") + Unbanning(5, "j", "1.1.1.1"), {}},
      {"a repeat while banned is ignored: the first ban holds",
       Banning(1, "j", "1.1.1.1") + Banning(2, "j", "1.1.1.1") + Already(2, "1.1.1.1"),
       {{"j", "1.1.1.1", "2026/12/14 10:00:01"}}},
      {"a repeat logged before the unban of the first takes effect after it",
       Banning(1, "j", "1.1.1.1") + Banning(8, "j", "1.1.1.1") + Unbanning(9, "j", "1.1.1.1"),
       {{"j", "1.1.1.1", "2026/12/14 10:00:09"}}},
      {"... and is lifted by the next unban",
       Banning(1, "j", "1.1.1.1") + Banning(8, "j", "1.1.1.1") + Unbanning(9, "j", "1.1.1.1") +
           Unbanning(20, "j", "1.1.1.1"),
       {}},
      {"an unban of a ban never seen changes nothing", Unbanning(3, "j", "1.1.1.1"), {}},
      {"jails ban independently",
       Banning(1, "a", "1.1.1.1") + Banning(2, "b", "1.1.1.1") + Unbanning(3, "a", "1.1.1.1"),
       {{"b", "1.1.1.1", "2026/12/14 10:00:02"}}},
      {"the listing keeps the order of the bans",
       Banning(1, "j", "9.9.9.9") + Banning(2, "j", "1.1.1.1"),
       {{"j", "9.9.9.9", "2026/12/14 10:00:01"}, {"j", "1.1.1.1", "2026/12/14 10:00:02"}}},
      {"an address text with ' for ' in it keeps the last as the duration's",
       Banning(1, "j", "x for 2h0m0s y"),
       {{"j", "x for 2h0m0s y", "2026/12/14 10:00:01"}}},
      {"the ban-triggered record is not a ban even when its address says so",
       R(1, "🔒 [BAN TRIGGERED] IP: 6.6.6.6] Banning 7.7.7.7 for 1h0m0s"),
       {}},
      {"a continuation line without a header is no record",
       R(1, "exit status 1 | Output: a") + "🔒 [j] Banning 6.6.6.6 for 1h0m0s\n" +
           " 2026/12/14 10:00:01 🔒 [j] Banning 6.6.6.7 for 1h0m0s\n",
       {}},
      {"a record in the middle of a line is no record",
       R(1,
         "[DEBUG] [j] Strike recorded for 1.1.1.1. Count: 1/5. Line: x\r"
         "2026/12/14 10:00:01 🔒 [j] Banning 6.6.6.6 for 1h0m0s"),
       {}},
      {"a duration that is not one makes no ban", R(1, "🔒 [j] Banning 6.6.6.6 for ever"), {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const LogStatus s = Read(dir, Start(0) + c.records);
    EXPECT_EQ(List(s), c.want) << c.name;
    // Every case must still find that start, whatever its records contain.
    ASSERT_TRUE(s.start) << c.name;
    EXPECT_EQ(FormatLogTime(*s.start), "2026/12/14 10:00:00");
  }
}

// A ban whose commands all failed is no ban; one whose commands partly failed is listed
// with the count. The executor's records name no address: a command is the jail's latest
// ban's, and its failure that of the last command.
TEST(StatusTest, FailedAndPartlyFailedBans) {
  const struct {
    const char* name;
    std::string records;
    std::vector<std::string> want;  // "<jail> <address> <since, s> <failed>/<commands>"
  } cases[] = {
      {"every command failed: not listed",
       Banning(1, "j", "1.1.1.1") + Exec(1, "j", "ban") + ExecFailed(1) + Exec(1, "j", "ban") +
           ExecFailed(1) + BanFailed(1, "j", "1.1.1.1"),
       {}},
      {"the next attempt after a failed one is listed, without the failures",
       Banning(1, "j", "1.1.1.1") + Exec(1, "j", "ban") + ExecFailed(1) +
           BanFailed(1, "j", "1.1.1.1") + Banning(5, "j", "1.1.1.1") + Exec(5, "j", "ban"),
       {"j 1.1.1.1 5 0/0"}},
      {"a failed attempt that waited for an unban",
       Banning(1, "j", "1.1.1.1") + Banning(8, "j", "1.1.1.1") + Unbanning(9, "j", "1.1.1.1") +
           Exec(9, "j", "unban") + Exec(9, "j", "ban") + ExecFailed(9) +
           BanFailed(9, "j", "1.1.1.1"),
       {}},
      {"a failed fleet ban",
       R(1, "🔒 [j] Banning 1.1.1.1 for 59m58s (fleet ban from web2)") + Exec(1, "j", "ban") +
           ExecFailed(1) +
           R(1,
             "⚠️ [j] Ban of 1.1.1.1 failed: every ban command failed, so it is not banned "
             "(fleet ban from web2)"),
       {}},
      {"a failure record of a ban never seen changes nothing",
       Banning(1, "j", "2.2.2.2") + BanFailed(2, "j", "1.1.1.1"),
       {"j 2.2.2.2 1 0/0"}},
      {"one of two commands failed",
       Banning(1, "j", "1.1.1.1") + Exec(1, "j", "ban") + ExecFailed(1) + Exec(1, "j", "ban"),
       {"j 1.1.1.1 1 1/2"}},
      {"a template error is a failed command",
       Banning(1, "j", "1.1.1.1") + TemplateError(1) + Exec(1, "j", "ban"),
       {"j 1.1.1.1 1 1/2"}},
      {"a log without failure records: every command failed and the ban stands",
       Banning(1, "j", "1.1.1.1") + Exec(1, "j", "ban") + ExecFailed(1),
       {"j 1.1.1.1 1 1/1"}},
      {"an unban's failure is not the ban's logged meanwhile",
       Banning(1, "j", "2.2.2.2") + Exec(1, "j", "ban") + Unbanning(5, "j", "2.2.2.2") +
           Exec(5, "j", "unban") + Banning(5, "j", "1.1.1.1") + ExecFailed(5) + Exec(5, "j", "ban"),
       {"j 1.1.1.1 5 0/0"}},
      {"another jail's ban between a command and its failure",
       Banning(1, "a", "1.1.1.1") + Exec(1, "a", "ban") + Banning(1, "b", "2.2.2.2") +
           ExecFailed(1) + Exec(1, "a", "ban") + Exec(1, "b", "ban"),
       {"a 1.1.1.1 1 1/2", "b 2.2.2.2 1 0/0"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const LogStatus s = Read(dir, Start(0) + c.records);
    std::vector<std::string> got;
    for (const JailBans& j : s.jails) {
      for (const ActiveBan& b : j.bans) {
        // A ban's time is shown relative to the run's start, so a ban at second 5 prints 5.
        got.push_back(fmt::format("{} {} {} {}/{}", j.name, b.address, *b.since - *s.start,
                                  b.failed_commands, b.ban_commands));
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The mark in the listing and in the JSON; nothing of it for a ban without failures.
TEST(StatusTest, PartlyFailedBanIsMarked) {
  // Three bans: the first has one failed command out of two, the second none failed out of one,
  // the third two failed out of three.
  TempDir dir;
  const LogStatus s =
      Read(dir, Start(0) + Banning(1, "j", "1.1.1.1") + Exec(1, "j", "ban") + ExecFailed(1) +
                    Exec(1, "j", "ban") + Banning(2, "j", "2.2.2.2") + Exec(2, "j", "ban") +
                    Banning(3, "j", "3.3.3.3") + Exec(3, "j", "ban") + ExecFailed(3) +
                    Exec(3, "j", "ban") + ExecFailed(3) + Exec(3, "j", "ban"));
  const std::string text = StatusText(s, "", 0);
  EXPECT_NE(text.find("  1.1.1.1  since 2026/12/14 10:00:01  for 1h0m0s  1 of 2 ban commands "
                      "failed  left about "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  2.2.2.2  since 2026/12/14 10:00:02  for 1h0m0s  left about "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  3.3.3.3  since 2026/12/14 10:00:03  for 1h0m0s  2 of 3 ban commands "
                      "failed  left about "),
            std::string::npos)
      << text;
  const auto json = StatusJson(s, "", 0);
  EXPECT_EQ(json["jails"][0]["bans"][0]["ban_commands"], 2);
  EXPECT_EQ(json["jails"][0]["bans"][0]["failed_ban_commands"], 1);
  // A ban without failed commands has neither count key in its JSON object.
  EXPECT_FALSE(json["jails"][0]["bans"][1].contains("ban_commands"));
  EXPECT_FALSE(json["jails"][0]["bans"][1].contains("failed_ban_commands"));
  EXPECT_EQ(json["jails"][0]["bans"][2]["failed_ban_commands"], 2);
}

// A ban from another server of the fleet is listed with that server's name; a local ban
// logged while it holds the address ("already banned") leaves the mark alone.
TEST(StatusTest, FleetBansAreMarked) {
  TempDir dir;
  const std::string log =
      Start(0) + R(1, "🔒 [j] Banning 1.1.1.1 for 59m58s (fleet ban from web2)") +
      R(1, "🔒 [BAN TRIGGERED] IP: 1.1.1.1 | Jail: j | LogFile: fleet:web2 | Reason: \"x\"") +
      Banning(2, "j", "1.1.1.1") + Already(2, "1.1.1.1") + Banning(3, "j", "2.2.2.2");
  const LogStatus s = Read(dir, log);
  ASSERT_EQ(s.jails.size(), 1u);
  ASSERT_EQ(s.jails[0].bans.size(), 2u);
  EXPECT_EQ(s.jails[0].bans[0].address, "1.1.1.1");
  // The duration is the fleet record's, not the "1h0m0s" of the later local ban. The "already
  // banned" record leaves fleet_host set.
  EXPECT_EQ(s.jails[0].bans[0].duration, "59m58s");
  EXPECT_EQ(s.jails[0].bans[0].fleet_host, "web2");
  EXPECT_EQ(s.jails[0].bans[1].fleet_host, "");
  const std::string text = StatusText(s, "", 0);
  EXPECT_NE(text.find("  1.1.1.1  since 2026/12/14 10:00:01  for 59m58s  fleet ban from web2"),
            std::string::npos)
      << text;
  // The fleet mark must not spill onto the next ban's line.
  EXPECT_EQ(text.find("2.2.2.2  since 2026/12/14 10:00:03  for 1h0m0s  fleet"), std::string::npos)
      << text;
  const auto json = StatusJson(s, "", 0);
  EXPECT_EQ(json["jails"][0]["bans"][0]["fleet_host"], "web2");
  EXPECT_FALSE(json["jails"][0]["bans"][1].contains("fleet_host"));
}

// Records longer than the blocks the log is read in: a ban of an "address" of 5 MiB (a
// rule's ip group may take a whole line) is read whole; a line longer than any record is
// skipped whole, never read in part.
TEST(StatusTest, LongRecords) {
  TempDir dir;
  // 5u << 20 is 5 MiB of one character, standing for an ip group that took a whole line.
  const std::string huge(5u << 20, 'a');
  // A 21 MiB line, longer than any record is read. The " for 1h0m0s " inside it must not yield a
  // ban with a partial address, so only the first and third bans are listed.
  const std::string over = "x for 1h0m0s " + std::string(21u << 20, 'b') + " y";
  const LogStatus s = Read(dir, Start(0) + Banning(1, "j", huge) + Banning(2, "j", over, "2h0m0s") +
                                    Banning(3, "j", "3.3.3.3"));
  ASSERT_EQ(s.jails.size(), 1u);
  ASSERT_EQ(s.jails[0].bans.size(), 2u);
  EXPECT_EQ(s.jails[0].bans[0].address, huge);
  EXPECT_EQ(s.jails[0].bans[1].address, "3.3.3.3");
}

// The largest dates and durations the log can hold: the time left is capped, never
// overflowed (found by the fuzz target).
TEST(StatusTest, FarDatesAndLongestDurations) {
  TempDir dir;
  const LogStatus s =
      Read(dir,
           "9999/12/31 23:59:59 🔒 [j] Banning 1.1.1.1 for 2562047h47m16.854775807s\n"
           "0000/01/01 00:00:00 🔒 [j] Banning 2.2.2.2 for -2562047h47m16.854775808s\n");
  ASSERT_EQ(List(s).size(), 2u);
  const std::string text = StatusText(s, "", 0);
  // The time left is capped at the longest duration and shown in whole seconds, as 2562047h47m16s.
  EXPECT_NE(text.find("  1.1.1.1  since 9999/12/31 23:59:59  for 2562047h47m16.854775807s  left "
                      "about 2562047h47m16s\n"),
            std::string::npos)
      << text;
  // Only checks that building and dumping the JSON completes.
  StatusJson(s, "", 0).dump();
}

// Without its start (rotated or truncated), the log still tells what came after; an address
// reported already banned was banned before the first record.
TEST(StatusTest, NoStartInTheLog) {
  TempDir dir;
  // "ial line" is the tail of a cut line with no header, and it must be passed over.
  const LogStatus s =
      Read(dir, "ial line\n" + Banning(1, "j", "1.1.1.1") + Banning(2, "j", "2.2.2.2") +
                    Already(2, "2.2.2.2") + Unbanning(3, "j", "3.3.3.3"));
  EXPECT_FALSE(s.start);
  EXPECT_EQ(FormatLogTime(*s.first_record), "2026/12/14 10:00:01");
  EXPECT_EQ(List(s),
            (std::vector<Listed>{{"j", "1.1.1.1", "2026/12/14 10:00:01"}, {"j", "2.2.2.2", "?"}}));
  EXPECT_NE(StatusText(s, "", 100).find("  2.2.2.2  since before the log begins  for 1h0m0s\n"),
            std::string::npos)
      << StatusText(s, "", 100);
}

TEST(StatusTest, OnlyTheLastRunCounts) {
  TempDir dir;
  const LogStatus s =
      Read(dir, Start(0) + Banning(1, "j", "1.1.1.1") + R(2, "Stopping tavrind...") + Start(10) +
                    Banning(11, "j", "2.2.2.2"));
  EXPECT_EQ(List(s), (std::vector<Listed>{{"j", "2.2.2.2", "2026/12/14 10:00:11"}}));
  // The only stop record belongs to the first run, so the last run has none.
  EXPECT_FALSE(s.stop);
  EXPECT_EQ(FormatLogTime(*s.start), "2026/12/14 10:00:10");
  const std::string text = StatusText(s, "", 0);
  // Compares everything after the last line that begins with "stop".
  EXPECT_EQ(text.substr(text.rfind("\nstop") + 1),
            "stop: none logged, yet no daemon runs (it ended without a stop): bans in force "
            "stay in force in the firewall, but the daemon will not lift them\n");
}

TEST(StatusTest, FailedStartsAreSkippedBackToTheRunningOne) {
  TempDir dir;
  // help writes the first three records of a start and nothing more; broken adds the config error.
  // Both count as failed starts after the running start at second 0, whose ban stays listed along
  // with the ban at second 7.
  const std::string help = R(5, "========================================") +
                           R(5, "... Tavrin Starting...") + R(5, " Log File Fixed: /x");
  const std::string broken = help + R(6, " Error loading config: no enabled jails found");
  const LogStatus s = Read(dir, Start(0) + Banning(1, "j", "1.1.1.1") + help + broken +
                                    Banning(7, "j", "2.2.2.2") + R(9, "Stopping tavrind..."));
  EXPECT_EQ(List(s).size(), 2u);
  EXPECT_EQ(FormatLogTime(*s.start), "2026/12/14 10:00:00");
  ASSERT_EQ(s.failed_starts.size(), 2u);
  EXPECT_EQ(s.failed_starts[1].reason, "Error loading config: no enabled jails found");
  ASSERT_TRUE(s.stop);
  const std::string text = StatusText(s, "", 0);
  // Picks out the final line by searching for the newline before the last one.
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
            "stopped 2026/12/14 10:00:09: bans in force stay in force in the firewall, but the "
            "daemon will not lift them\n");

  // Only failed starts: no run is known.
  const LogStatus only = Read(dir, help + broken);
  EXPECT_FALSE(only.start);
  // Both failed starts are still counted.
  EXPECT_EQ(only.failed_starts.size(), 2u);
}

// The last start is found however it lies against the blocks that are read backwards
// (1 MiB each, overlapping by a little more than a start record), and the run before it is
// never listed.
TEST(StatusTest, LastStartAcrossBlockBoundaries) {
  const std::string filler =
      R(30, "[DEBUG] [j] Strike recorded for 5.5.5.5. Count: 1/9. Line: " + std::string(100, 'x'));
  // The first run is padded past 64 KiB so it lies beyond the last block read. Its ban must never
  // be listed.
  std::string before = Start(0) + Banning(1, "j", "1.1.1.1");
  while (before.size() < (64u << 10)) before += filler;
  const std::string second = Start(40) + Banning(41, "j", "2.2.2.2");
  // The offset of the "Starting" record, the second record of the start, within second. The
  // separator line before it is not the position being measured.
  const size_t start_at = second.find("2026/12/14 10:00:40 ... Tavrin Starting...");
  ASSERT_NE(start_at, std::string::npos);
  TempDir dir;
  // Moves that record across the 1 MiB boundary, up to 50 bytes each way, writing one file per
  // offset.
  for (long d = -50; d <= 50; ++d) {
    // The second run's start record begins 1 MiB + d bytes before the end of the file.
    const size_t tail = static_cast<size_t>((1L << 20) + d) - (second.size() - start_at);
    std::string padding;
    while (padding.size() + 2 * filler.size() < tail) padding += filler;
    // One 'p' line, newline included, brings the padding to exactly tail bytes.
    padding += std::string(tail - padding.size() - 1, 'p') + "\n";
    const LogStatus s = Read(dir, before + second + padding);
    // On failure, the offset d is printed.
    EXPECT_EQ(List(s), (std::vector<Listed>{{"j", "2.2.2.2", "2026/12/14 10:00:41"}})) << d;
  }
}

}  // namespace
}  // namespace tavrind::check
