// tavrind-check as a process: the example jails against their test lines, the warnings and
// errors of a configuration, replays, and a replay against the real daemon on the same lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

using nlohmann::json;

using Outcome = ProgramOutcome;

// Runs tavrind-check with `args`; the cache database is one that does not exist, so only
// the configured whitelist applies.
Outcome Check(std::vector<std::string> args) {
  // The temporary directory is fresh and nothing is written into it, so the file named by
  // -cache-db never exists and no cached entry can affect a verdict.
  TempDir io;
  // The program path and the cache option go in front of the caller's arguments, so each test
  // passes only its own flags.
  args.insert(args.begin(), {TAVRIND_CHECK_PATH, "-cache-db", io.Path("no-cache.db")});
  return RunProgram(std::move(args));
}

// Paths point into the source tree, so the tests read the example configurations as shipped rather
// than copies in the build directory.
std::string Example(const std::string& name) {
  return std::string(TAVRIND_SOURCE_DIR) + "/examples/jails/" + name;
}

// Collects the test lines of all four example jails into one list; each case carries its own
// configuration name, jail, line text, expected address and the file and line it came from.
std::vector<ExampleCase> ExampleCases() {
  std::vector<ExampleCase> cases;
  for (const char* name : {"sshd", "web", "postfix", "dovecot"}) {
    for (ExampleCase& c : ReadExampleCases(name)) cases.push_back(std::move(c));
  }
  return cases;
}

TEST(CheckExamplesTest, EveryExampleLineIsJudgedAsItsCaseSays) {
  const std::vector<ExampleCase> cases = ExampleCases();
  // A lower bound on the number of cases keeps the loop below from passing with next to nothing
  // checked if the example files lose their test lines.
  ASSERT_GE(cases.size(), 25u);
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line_number));
    // Naming the jail with -jail limits the verdict to that one jail, which is why exactly one
    // entry is expected under "jails".
    const Outcome o =
        Check({"-config", Example(c.name + ".yaml"), "-jail", c.jail, "-line", c.text, "-json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json j = json::parse(o.out);
    EXPECT_EQ(j["line"], c.text);
    ASSERT_EQ(j["jails"].size(), 1u);
    const json& verdict = j["jails"][0];
    EXPECT_EQ(verdict["jail"], c.jail);
    // An ip of "-" marks a line that must not count as a strike. Any other result passes, whatever
    // the reason the line was not counted.
    if (c.ip == "-") {
      EXPECT_NE(verdict["result"], "counts") << verdict.dump();
    } else {
      EXPECT_EQ(verdict["result"], "counts") << verdict.dump();
      EXPECT_EQ(verdict["ip"], c.ip);
    }
  }
}

TEST(CheckExamplesTest, EveryExampleConfigurationLoadsWithoutWarningsButMissingFiles) {
  for (const char* name : {"sshd.yaml", "web.yaml", "postfix.yaml", "dovecot.yaml"}) {
    SCOPED_TRACE(name);
    const Outcome o = Check({"-config", Example(name)});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    // rfind with position 0 only finds the prefix at the very start, so this checks that the
    // output begins with the summary line.
    EXPECT_EQ(o.out.rfind("Configuration " + Example(name) + " loads: ", 0), 0u) << o.out;
    EXPECT_EQ(o.out.find("unknown key"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("not anchored"), std::string::npos) << o.out;
    // A jail section after the first line shows that at least one jail was printed beyond the
    // summary.
    EXPECT_NE(o.out.find("\nJail "), std::string::npos);
  }
}

TEST(CheckExamplesTest, LineModeExplainsEachEnabledJailInText) {
  const Outcome o = Check(
      {"-config", Example("web.yaml"), "-line",
       R"(203.0.113.9 - - [14/Dec/2026:06:24:04 +0000] "GET /robots.txt HTTP/1.1" 404 1 "-" "x")"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Without -jail, every enabled jail is judged. The summary says one jail was judged and none
  // counted the line; the nginx row names the second ignore string as the reason.
  EXPECT_EQ(o.out.rfind("Line counts as a strike in 0 of 1 jail\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("nginx  ignored  -        ignore string #2 \"\\\"GET /robots.txt \""),
            std::string::npos)
      << o.out;
}

class CheckConfigTest : public ::testing::Test {
 protected:
  // The jail spells max_retry, a key the loader ignores, so max retries falls back to 3. a.log is
  // reachable through two patterns and missing.log through none. The unban command inserts the log
  // line. Each of these produces one of the warnings checked below, and find_time can be passed
  // without a unit to reach the loading error.
  std::string Config(const std::string& jail_extra, const std::string& find_time = "10m") {
    return dir.Write("tavrind.yaml",
                     "general:\n  whitelist: ['203.0.113.50']\njails:\n  - name: ssh\n"
                     "    enabled: true\n    max_retry: 2\n    find_time: " +
                         find_time + "\n    log_paths: ['" + dir.Path("a.log") + "', '" +
                         dir.Path("*.log") + "', '" + dir.Path("missing.log") +
                         "']\n    rules:\n      - regexp: 'fail from (?P<ip>\\S+)'\n" + jail_extra +
                         "    actions:\n      - name: rec\n        ban_command: 'ban {{.IP}}'\n"
                         "        unban_command: 'unban {{.IP}} {{.LogLine}}'\n");
  }
  TempDir dir;
};

TEST_F(CheckConfigTest, WarnsAboutWhatTheDaemonIgnoresSilently) {
  // a.log must exist before the check so both the literal path and *.log match it, which gives the
  // duplicate-match warning; missing.log is left absent.
  dir.Write("a.log", "");
  const std::string path = Config("");
  const Outcome o = Check({"-config", path});
  ASSERT_EQ(o.status, 0) << o.err;
  // Five warnings: the unknown key, the unanchored rule, the log line in unban_command, the
  // pattern matching nothing, and the file matched twice. The defaulted settings and the file
  // mapping are further lines checked in the list below.
  EXPECT_EQ(o.out.rfind("Configuration " + path + " loads: 1 jail (1 enabled), 5 warnings\n", 0),
            0u)
      << o.out;
  for (const std::string& expected : std::vector<std::string>{
           path + ":6  unknown key jails[0].max_retry is ignored with everything under it",
           "rule #1 is not anchored",
           "action #1 (rec) unban_command inserts the log line: a line over 128 KiB cannot be "
           "passed to sh",
           "log_paths pattern \"" + dir.Path("missing.log") + "\" matches no file now",
           "\"" + dir.Path("a.log") + "\" is matched by log_paths patterns #1 and #2",
           "MaxRetries was 0. Defaulting to 3.", "max retries  3", "find time    10m0s",
           "ban time     1h0m0s", dir.Path("a.log") + "  -> " + dir.Path("a.log")}) {
    EXPECT_NE(o.out.find(expected), std::string::npos) << expected << "\n" << o.out;
  }
}

TEST_F(CheckConfigTest, ShowsWhetherEachJailFollowsFilesTheJournalOrNothing) {
  const std::string journal = dir.Path("journal");
  // The expected text is searched with its trailing line feed, so SYSLOG_IDENTIFIER=sshd must end
  // its output line. How the '+' and _COMM=x parts are shown is not checked.
  const std::string path = Config("    journal_matches: [SYSLOG_IDENTIFIER=sshd, '+', _COMM=x]\n");
  struct Case {
    const char* name;
    bool file;
    bool journal_dir;
    std::string follows;
    bool warned;
  } cases[] = {
      {"no file, a journal", false, true,
       "follows          the systemd journal (fallback: no log_paths pattern matches a file)",
       false},
      {"no file, no journal", false, false,
       "follows          nothing: no log_paths pattern matches a file, and the systemd journal "
       "cannot be read here (no journal directory (" +
           journal + "))",
       true},
      {"a file", true, false,
       "follows          files (the journal is the fallback, unused while a log_paths file "
       "exists)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts by removing the log file and the journal directory, so no state from the
    // previous case is left. Removing a missing path is not an error here.
    std::filesystem::remove(dir.Path("a.log"));
    std::filesystem::remove(journal);
    if (c.file) dir.Write("a.log", "");
    if (c.journal_dir) std::filesystem::create_directory(journal);
    // -journal-dir points the check at a directory the test controls, so whether a journal exists
    // depends only on the case.
    const Outcome o = Check({"-config", path, "-journal-dir", journal});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("journal matches  SYSLOG_IDENTIFIER=sshd\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  " + c.follows + "\n"), std::string::npos) << o.out;
    // The search has a single space after "follows", so it does not match the aligned table row.
    // It finds only the separate warning, which appears only when neither a file nor a journal can
    // be followed.
    EXPECT_EQ(o.out.find("follows nothing: ") != std::string::npos, c.warned) << o.out;
  }
}

TEST_F(CheckConfigTest, ShowsActionTimeouts) {
  dir.Write("a.log", "");
  const std::string path =
      dir.Write("timeouts.yaml",
                "jails:\n  - name: ssh\n    enabled: true\n    log_paths: ['" + dir.Path("a.log") +
                    "']\n    rules:\n      - regexp: '^fail from (?P<ip>\\S+)$'\n"
                    "    actions:\n      - name: nft\n        ban_command: 'nft {{.IP}}'\n"
                    "        timeout: 90s\n      - name: log\n        ban_command: 'true'\n");
  const Outcome o = Check({"-config", path});
  ASSERT_EQ(o.status, 0) << o.err;
  // The 90s timeout is printed as 1m30s. The action without a timeout shows only its name, aligned
  // under the first action's name.
  EXPECT_NE(o.out.find("  actions      nft  timeout 1m30s\n               log\n"),
            std::string::npos)
      << o.out;
}

// The fleet settings are shown without their secrets, and a key file others may read
// fails the check as it fails the daemon.
TEST_F(CheckConfigTest, FleetSettingsAndTheKeyFilesPermissions) {
  const std::string secret = "a key nobody may see, 32 bytes or more";
  const std::string key = dir.Write("fleet.key", secret);
  // Owner-only mode lets the first load succeed; the same file is opened up to 0644 further down
  // to reach the failing case.
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  const std::string path = dir.Write(
      "fleet.yaml", "general:\n  fleet:\n    redis: 10.0.0.5:6379\n    key_file: " + key +
                        "\n    host_name: web1\njails:\n  - name: ssh\n    enabled: true\n"
                        "    fleet: true\n    log_paths: ['" +
                        dir.Path("a.log") +
                        "']\n"
                        "    rules:\n      - regexp: 'fail from (?P<ip>\\S+)'\n"
                        "    actions:\n      - name: rec\n        ban_command: 'ban {{.IP}}'\n");
  const Outcome o = Check({"-config", path});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const std::string& expected : std::vector<std::string>{
           "fleet      redis 10.0.0.5:6379, host name web1, prefix tavrind\n",
           "key file " + key + " (owner only, " + std::to_string(secret.size()) + " bytes)\n",
           "no password\n", "fleet        publishes its bans and applies the fleet's\n"}) {
    EXPECT_NE(o.out.find(expected), std::string::npos) << expected << "\n" << o.out;
  }
  // The secret's length is shown, but its text must appear nowhere in the output.
  EXPECT_EQ(o.out.find(secret), std::string::npos);

  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  const Outcome open = Check({"-config", path});
  EXPECT_EQ(open.status, 1);
  // The error line begins with a space and must be the very start of the output. Status 1 matches
  // what the daemon's own load would fail with.
  EXPECT_EQ(open.out.rfind(" Error loading config: general has invalid fleet.key_file '" + key +
                               "': mode 0644 lets group or others read it (chmod 600)\n",
                           0),
            0u)
      << open.out;
}

TEST_F(CheckConfigTest, ALoadingErrorIsTheDaemonsMessageAndStatusOne) {
  // find_time '600' has no unit. The output must start with the daemon's loading error and also
  // carry the check's own hint about the missing unit.
  const Outcome o = Check({"-config", Config("", "600")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.rfind(" Error loading config: jail 'ssh' has invalid find_time '600': time: "
                        "missing unit in duration \"600\"\n",
                        0),
            0u)
      << o.out;
  EXPECT_NE(o.out.find("find_time '600' has no unit"), std::string::npos) << o.out;

  const Outcome missing = Check({"-config", dir.Path("nothing.yaml")});
  EXPECT_EQ(missing.status, 1);
  // A configuration that cannot be read gives exactly one line on standard output and nothing
  // else.
  EXPECT_EQ(missing.out, " Error loading config: could not read main config: open " +
                             dir.Path("nothing.yaml") + ": no such file or directory\n");
}

TEST_F(CheckConfigTest, CommandLineErrors) {
  const std::string path = Config("");
  struct {
    std::vector<std::string> args;
    int status;
    // Usage errors end with status 2, and errors found after loading end with status 1. Only the
    // first line of standard error is compared, and standard output must stay empty in every case.
    std::string first_line;
  } cases[] = {
      {{"-config", path, "-replay", "x", "-line", "y"}, 2, "-replay and -line exclude each other"},
      {{"-config", path, "-json"}, 2, "-json needs -replay or -line"},
      {{"-config", path, "extra"}, 2, "unexpected argument: extra"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-json=maybe"}, 2, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"-config", path, "-jail", "web", "-line", "x"}, 1, "no jail named 'web' (jails: ssh)"},
      {{"-config", path, "-replay", dir.Path("none.log")},
       1,
       "cannot replay: open " + dir.Path("none.log") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    const Outcome o = Check(c.args);
    EXPECT_EQ(o.status, c.status) << c.first_line;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    EXPECT_EQ(o.out, "");
  }
  // -h exits with 0 and prints the flag list on standard error, not standard output.
  const Outcome help = Check({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -replay string\n"), std::string::npos) << help.err;
}

TEST_F(CheckConfigTest, ReplayCountsEveryScreenAndRendersTheCommands) {
  dir.Write("a.log", "");
  // CRON is the only ignore string, so just the line beginning with CRON is ignored before the
  // rule is tried.
  const std::string path = Config("    ignore_strings: ['CRON']\n");
  std::string log;
  for (const char* ip : {"45.1.1.1", "45.1.1.1", "10.0.0.1", "203.0.113.50", "45.1.1.1", "45.1.1.1",
                         "::1", "45.2.2.2"}) {
    log += std::string("fail from ") + ip + "\n";
  }
  log += "CRON fail from 45.2.2.2\nnothing here\nfail from \n";
  // The last line has no line feed and still counts, which gives 12 lines. Its trailing " it's"
  // puts a single quote into the text the commands could receive.
  log += "fail from 45.3.3.3 it's";  // no final line feed: still a line
  const std::string log_path = dir.Write("replay.log", log);
  const Outcome o = Check({"-config", path, "-replay", log_path, "-json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const json j = json::parse(o.out);
  EXPECT_EQ(j["lines"], 12);
  const json& r = j["jails"][0];
  EXPECT_EQ(r["ignored"], 1);
  EXPECT_EQ(r["no_match"], 2);  // "nothing here" and "fail from " (\S+ needs a byte)
  EXPECT_EQ(r["no_address"], 0);
  EXPECT_EQ(r["local"], 2);
  EXPECT_EQ(r["whitelisted"], 1);
  EXPECT_EQ(r["already_banned"], 1);
  EXPECT_EQ(r["strikes"], 5);
  // The rule matched 9 lines: the eight plain "fail from" lines and the last one. The ignored CRON
  // line never reaches the rule.
  EXPECT_EQ(r["rules"][0]["matched"], 9);
  EXPECT_EQ(r["ignore_strings"][0]["lines"], 1);
  ASSERT_EQ(r["bans"].size(), 1u);
  const json& ban = r["bans"][0];
  EXPECT_EQ(ban["ip"], "45.1.1.1");
  EXPECT_EQ(ban["line"], 5);
  EXPECT_EQ(ban["strikes"], 3);
  EXPECT_EQ(ban["log_path"], log_path);
  EXPECT_EQ(ban["ban_commands"][0]["command"], "ban '45.1.1.1'");
  EXPECT_EQ(ban["unban_commands"][0]["command"], "unban '45.1.1.1' 'fail from 45.1.1.1'");

  // The same replay without -json gives the text report. Its counts must agree with the JSON ones
  // above.
  const Outcome text = Check({"-config", path, "-replay", log_path});
  ASSERT_EQ(text.status, 0);
  EXPECT_EQ(text.out.rfind("Replay of " + log_path +
                               ": 12 lines through 1 jail: 1 ban would be "
                               "raised (no command was run; ",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("  jail  ignored  no match  no address  banned  local  whitelisted  "
                          "strikes  bans\n"
                          "  ssh         1         2           0       1      2            1  "
                          "      5     1\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("      ban (rec):    ban '45.1.1.1'\n"
                          "      unban (rec):  unban '45.1.1.1' 'fail from 45.1.1.1'\n"),
            std::string::npos)
      << text.out;
}

// tavrind-check reads a capture as the daemon does: what another spelling reads as, the
// drops of a name and of an ambiguous spelling, and a ban under the canonical text.
TEST_F(CheckConfigTest, LineAndReplayReadEveryCaptureAsTheDaemonDoes) {
  dir.Write("a.log", "");
  const std::string path = Config("");
  const struct {
    std::string capture;
    std::string row;  // the table row after the jail's name
  } lines[] = {
      {"2001:DB8::7",
       "counts  2001:DB8::7 (read as 2001:db8::7)  rule #1: a strike; a ban after 3 "
       "strikes"},
      {"203.0.113.050",
       "whitelisted  203.0.113.050 (read as 203.0.113.40 or 203.0.113.50)  rule "
       "#1, then dropped: whitelisted"},
      {"localhost",
       "not an address  localhost  rule #1, then dropped: not an IP address (a name "
       "is never banned)"},
      {"45.1.1.010",
       "ambiguous  45.1.1.010 (read as 45.1.1.8 or 45.1.1.10)  rule #1, then "
       "dropped: an ambiguous address, parsers read it differently"},
  };
  for (const auto& l : lines) {
    const Outcome o = Check({"-config", path, "-line", "fail from " + l.capture});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("  ssh   " + l.row), std::string::npos) << o.out;
  }
  // An IPv4-mapped IPv6 capture keeps its own text as "ip" and is reported under the plain IPv4
  // address, the key a ban would use.
  json j = json::parse(Check({"-config", path, "-json", "-line", "fail from ::ffff:45.1.1.1"}).out);
  EXPECT_EQ(j["jails"][0]["ip"], "::ffff:45.1.1.1");
  EXPECT_EQ(j["jails"][0]["address"], "45.1.1.1");
  j = json::parse(Check({"-config", path, "-json", "-line", "fail from 45.1.1.010"}).out);
  EXPECT_EQ(j["jails"][0]["result"], "ambiguous");
  EXPECT_EQ(j["jails"][0]["readings"], json::array({"45.1.1.8", "45.1.1.10"}));

  const std::string log_path = dir.Write(
      "replay.log",
      "fail from 45.1.1.1\nfail from localhost\nfail from 045.1.1.1\nfail from 0x2d.1.1.1\n"
      "fail from ::ffff:45.1.1.1\n");
  const Outcome text = Check({"-config", path, "-replay", log_path});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  jail  ignored  no match  no address  not an address  banned  local  "
                          "whitelisted  ambiguous  strikes  bans\n"
                          "  ssh         0         0           0               1       0      0  "
                          "          0          1        3     1\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("    45.1.1.1  at line 5, rule #1, 3 strikes\n"
                          "      ban (rec):    ban '45.1.1.1'\n"),
            std::string::npos)
      << text.out;
  j = json::parse(Check({"-config", path, "-json", "-replay", log_path}).out);
  EXPECT_EQ(j["jails"][0]["not_an_address"], 1);
  EXPECT_EQ(j["jails"][0]["ambiguous"], 1);
}

// The same lines through the real daemon and through a replay ban the same addresses.
TEST(CheckAgainstDaemonTest, ReplayBansTheAddressesTheDaemonBans) {
  TempDir dir;
  const std::string log = dir.Write("auth.log", "");
  const std::string bans = dir.Path("bans");
  const std::string action =
      "    actions:\n      - name: rec\n        ban_command: 'echo "
      "{{.JailName}} {{.IP}} >> " +
      bans + "'\n";
  // Two jails follow the same file. "auth" ignores CRON lines and needs 3 strikes, or 2 for the
  // "Invalid user" rule. "wide" matches only lines ending in "port 22" and needs 4. Both record a
  // ban as "jail address" in one file.
  const std::string config = dir.Write(
      "tavrind.yaml",
      "general:\n  whitelist: ['45.0.0.9']\njails:\n"
      "  - name: auth\n    enabled: true\n    log_paths: ['" +
          log +
          "']\n"
          "    ignore_strings: ['CRON']\n    max_retries: 3\n    rules:\n"
          "      - regexp: '^sshd: Failed password for \\S+ from (?P<ip>\\S+) port'\n"
          "      - regexp: '^sshd: Invalid user \\S+ from (?P<ip>\\S+)$'\n        max_retries: "
          "2\n" +
          action + "  - name: wide\n    enabled: true\n    log_paths: ['" + log +
          "']\n"
          "    max_retries: 4\n    rules:\n      - regexp: 'from (?P<ip>[0-9.]+) port 22$'\n" +
          action);

  // A fixed seed gives the same 400 lines on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> addresses = {"45.0.0.1",  "45.0.0.2",    "45.0.0.3", "45.0.0.4",
                                              "45.0.0.5",  "45.0.0.6",    "45.0.0.9", "10.1.1.1",
                                              "127.0.0.1", "192.168.7.7", "185.7.7.7"};
  std::string lines;
  for (int i = 0; i < 400; ++i) {
    const std::string& ip = addresses[rng() % addresses.size()];
    // About a third of the lines use port 22, the only port the "wide" jail's rule accepts.
    const std::string port = rng() % 3 == 0 ? "22" : std::to_string(1000 + rng() % 9000);
    switch (rng() % 5) {
      case 0:
        lines += "sshd: Invalid user x from " + ip + "\n";
        break;
      case 1:
        // This line ends in " CRON", so "auth" ignores it and "wide" never matches it, since its
        // rule needs "port 22" at the end of the line.
        lines += "sshd: Failed password for root from " + ip + " port " + port + " CRON\n";
        break;
      case 2:
        lines += "sshd: Accepted password for root from " + ip + " port " + port + "\n";
        break;
      default:
        lines += "sshd: Failed password for root from " + ip + " port " + port + "\n";
        break;
    }
  }
  // Last, an address that both jails ban: once its bans are in, every earlier one is.
  for (int i = 0; i < 4; ++i) lines += "sshd: Failed password for x from 45.9.9.9 port 22\n";
  const std::string replay_log = dir.Write("replay.log", lines);

  const Outcome replay = Check({"-config", config, "-replay", replay_log, "-json"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  std::set<std::string> replayed;
  const json result = json::parse(replay.out);
  for (const json& jail : result["jails"]) {
    for (const json& ban : jail["bans"]) {
      // The key has the same "jail address" form as the lines the ban command appends, so the two
      // sets can be compared directly.
      replayed.insert(jail["jail"].get<std::string>() + " " + ban["ip"].get<std::string>());
    }
  }
  // At least eight bans are expected from the random lines with this seed, so the comparison below
  // checks more than the final address.
  EXPECT_GE(replayed.size(), 8u);
  EXPECT_TRUE(replayed.count("auth 45.9.9.9") && replayed.count("wide 45.9.9.9"));
  EXPECT_FALSE(replayed.count("auth 45.0.0.9") || replayed.count("wide 10.1.1.1"));

  TempDir run;
  // The daemon is started only after the replay, and the lines are appended once it reports
  // running. The watcher opens files at their end, so lines written earlier would not be read.
  DaemonProcess daemon(run.path(), {"-config", config});
  ASSERT_TRUE(daemon.WaitForLog("tavrind is running...")) << daemon.Log() << daemon.Stdout();
  AppendFile(log, lines);
  ASSERT_TRUE(WaitFor([&] {
    const std::string b = ReadFileOrEmpty(bans);
    return b.find("auth 45.9.9.9\n") != std::string::npos &&
           b.find("wide 45.9.9.9\n") != std::string::npos;
  })) << ReadFileOrEmpty(bans);
  std::set<std::string> banned;
  std::istringstream in(ReadFileOrEmpty(bans));
  for (std::string line; std::getline(in, line);) banned.insert(line);
  // Comparing sets ignores the order in which the daemon's actions finished. Any missing or extra
  // ban shows as a difference.
  EXPECT_EQ(banned, replayed);
}

}  // namespace
}  // namespace tavrind::testing
