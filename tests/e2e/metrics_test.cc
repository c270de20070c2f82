// general.metrics_file with the real daemon: the file read by a small parser of the
// Prometheus text format (names, types, help, labels), counters that only grow from one
// write to the next, whole files only while a reader polls, and a path that cannot be
// written (one message, the daemon goes on). Without the key there is no writer thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

// One exposition in the text format, as far as the daemon uses it.
struct Exposition {
  // One sample line: its family name, its labels with escapes already undone, and the number that
  // follows them.
  struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
  };
  // Both maps are keyed by family name; Parse refuses a second HELP or a second TYPE for the same
  // family.
  std::map<std::string, std::string> help, type;
  std::vector<Sample> samples;
  // Only the first failure is kept, because later checks run on a state that is already broken.
  std::string error;  // empty: the text parsed

  // The value of the sample with exactly these labels, or NaN.
  double Get(const std::string& name, const std::map<std::string, std::string>& labels) const {
    // Labels are compared as a whole map, so a sample with extra labels does not match. The NaN
    // returned for a miss makes any EXPECT_EQ fail, and std::isnan can test for absence.
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return NAN;
  }
};

// Accepts a non-empty string that does not start with a digit and holds only letters, digits and
// '_', plus ':' when colon is set. For example, "a:b" passes as a family name (colon true) but not
// as a label name (colon false).
bool IsName(const std::string& s, bool colon) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (colon && c == ':'))) {
      return false;
    }
  }
  return true;
}

Exposition Parse(const std::string& text) {
  Exposition e;
  // Records the reason unless one is already set, then returns a copy of e. A caller can write
  // `return fail(...)` and hand back an exposition whose error is not empty.
  auto fail = [&](const std::string& why) {
    if (e.error.empty()) e.error = why;
    return e;
  };
  // A final line feed is required, which also ensures every find('\n') in the loop below succeeds,
  // so nl is never npos.
  if (text.empty() || text.back() != '\n') return fail("does not end with a line feed");
  // Each family's lines must be contiguous. When a comment names a different family, the previous
  // one goes into finished and can never come back.
  std::set<std::string> finished;  // families whose samples are over
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Only "# " lines are comments here. A kind other than HELP or TYPE is skipped, but only after
    // the name is read.
    if (line.rfind("# ", 0) == 0) {
      std::istringstream in(line.substr(2));
      std::string kind, name;
      in >> kind >> name;
      std::string rest;
      std::getline(in, rest);
      // Drops the single space after the name, so rest is the help text or the bare type word.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (kind != "HELP" && kind != "TYPE") continue;
      if (!IsName(name, true)) return fail("bad family name: " + line);
      if (name != current) {
        if (!current.empty()) finished.insert(current);
        if (finished.count(name)) return fail("family split: " + name);
        current = name;
      }
      auto& map = kind == "HELP" ? e.help : e.type;
      if (map.count(name)) return fail("second " + kind + " for " + name);
      // TYPE may only say counter or gauge and must come after the family's HELP. This is why
      // every family in the daemon's output needs both lines.
      if (kind == "TYPE" && rest != "counter" && rest != "gauge") return fail("type " + rest);
      if (kind == "TYPE" && e.help.count(name) == 0) return fail("TYPE before HELP: " + name);
      map[name] = rest;
      continue;
    }
    Exposition::Sample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!IsName(s.name, true)) return fail("bad sample name: " + line);
    // A sample belongs only to the family of the latest comment, and only once that family has a
    // TYPE. For example, head + "b 1\n" fails because current is still a_total.
    if (s.name != current || e.type.count(s.name) == 0) {
      return fail("sample outside its family: " + line);
    }
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          return fail("bad label: " + line);
        }
        const std::string label = line.substr(i, eq - i);
        if (!IsName(label, false)) return fail("bad label name: " + line);
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          // A backslash that is the line's last character is kept as a literal. The loop then ends
          // without a closing quote, and the check below reports it.
          if (line[j] == '\\' && j + 1 < line.size()) {
            const char c = line[++j];
            if (c == 'n') {
              value += '\n';
            } else if (c == '\\' || c == '"') {
              value += c;
            } else {
              return fail("bad escape: " + line);
            }
          } else {
            value += line[j];
          }
        }
        // The loop reached the end of the line without a closing quote.
        if (j >= line.size()) return fail("open label value: " + line);
        // emplace leaves the map as it is on a duplicate name, so the second j in {j="1",j="2"} is
        // caught here.
        if (!s.labels.emplace(label, value).second) return fail("label twice: " + line);
        i = j + 1;
        // A comma after the last pair is tolerated.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return fail("open labels: " + line);
      // Steps past the closing '}'.
      ++i;
    }
    // Exactly one space must separate the labels or name from the value. strtod must then use up
    // the whole rest: in "a_total 1x", end stops at 'x'.
    if (i >= line.size() || line[i] != ' ') return fail("no value: " + line);
    char* end = nullptr;
    const std::string number = line.substr(i + 1);
    s.value = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0') return fail("bad value: " + line);
    e.samples.push_back(std::move(s));
  }
  // The naming rule goes both ways: a counter must end in "_total", and only counters may. The
  // name must also be longer than the suffix itself.
  for (const auto& [name, type] : e.type) {
    const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    if ((type == "counter") != total) return fail("a counter is named _total, nothing else");
  }
  return e;
}

// The first text checks that \" is undone, since Get finds the value x"y. The bad texts fail in
// turn for: no final line feed, an open label value, a sample outside its family, a counter
// without "_total", a label given twice, a value with trailing text, and a_total returning after
// family b.
TEST(MetricsParserTest, RefusesBrokenText) {
  const std::string head = "# HELP a_total x\n# TYPE a_total counter\n";
  EXPECT_EQ(Parse(head + "a_total{j=\"x\\\"y\"} 3\n").error, "");
  EXPECT_EQ(Parse(head + "a_total{j=\"x\\\"y\"} 3\n").Get("a_total", {{"j", "x\"y"}}), 3);
  for (const std::string bad :
       {head + "a_total 1", head + "a_total{j=\"x} 1\n", head + "b 1\n",
        std::string("# HELP a x\n# TYPE a counter\na 1\n"), head + "a_total{j=\"1\",j=\"2\"} 1\n",
        head + "a_total 1x\n", head + "# HELP b x\n# TYPE b gauge\nb 1\na_total 2\n"}) {
    EXPECT_NE(Parse(bad).error, "") << bad;
  }
}

// Each jail has two actions. Action a's ban command, false, fails on every ban, so each ban adds
// one command failure. The second jail's name is o"d\d once the YAML single quotes are read.
class MetricsTest : public ::testing::Test {
 protected:
  // Jails "web" (two rules, bans at the second strike, one of two ban commands fails) and
  // one whose name needs escaping in a label.
  std::unique_ptr<DaemonProcess> Start(const std::string& metrics_file) {
    web = dir.Write("web.log", "");
    other = dir.Write("other.log", "");
    const std::string actions =
        "    actions:\n      - name: a\n        ban_command: 'false'\n"
        "        unban_command: 'true'\n      - name: b\n        ban_command: 'true'\n";
    // The metrics_file key is written only for a non-empty path, so Start("") gives a config
    // without it.
    dir.Write("tavrind.yaml",
              std::string("general:\n  debug: false\n") +
                  (metrics_file.empty() ? "" : "  metrics_file: '" + metrics_file + "'\n") +
                  "jails:\n  - name: web\n    enabled: true\n    log_paths: ['" + web +
                  "']\n    max_retries: 2\n    ban_time: 1h\n    rules:\n"
                  "      - regexp: '^fail from (?P<ip>\\S+)'\n"
                  "      - regexp: '^bad from (?P<ip>\\S+)'\n" +
                  actions + "  - name: 'o\"d\\d'\n    enabled: true\n    log_paths: ['" + other +
                  "']\n    rules:\n      - regexp: '^x (?P<ip>\\S+)'\n" + actions);
    auto d = std::make_unique<DaemonProcess>(dir.path(), std::vector<std::string>{});
    EXPECT_TRUE(d->WaitForLog("tavrind is running...")) << d->Log() << d->Stdout();
    return d;
  }

  // A file that is missing or half-written fails Parse, so callers poll until error is empty.
  Exposition Read() const { return Parse(ReadFileOrEmpty(dir.Path("m.prom"))); }

  // Waits until the file shows `bans` bans for web.
  Exposition WaitForBans(double bans) const {
    // The result of WaitFor is ignored. The caller gets the last read and checks error and values
    // itself.
    Exposition e;
    WaitFor([&] {
      e = Read();
      return e.error.empty() && e.Get("tavrind_bans_total", {{"jail", "web"}}) == bans;
    });
    return e;
  }

  // Counts the names under /proc/<pid>/task that do not start with '.', which skips "." and "..".
  // Returns 0 if the directory cannot be opened.
  static int Threads(int pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }

  TempDir dir;
  std::string web, other;
};

TEST_F(MetricsTest, FamiliesLabelsAndCountersThatOnlyGrow) {
  // Taken before the daemon starts, so the start time can be bounded from both sides with one
  // second of slack.
  const double before_start = static_cast<double>(::time(nullptr));
  auto d = Start(dir.Path("m.prom"));
  ASSERT_TRUE(WaitFor([&] { return Read().error.empty(); })) << ReadFileOrEmpty(dir.Path("m.prom"));
  const Exposition first = Read();
  const std::map<std::string, std::string> want_types = {
      {"tavrind_lines_total", "counter"},      {"tavrind_rule_matches_total", "counter"},
      {"tavrind_strikes_total", "counter"},    {"tavrind_bans_total", "counter"},
      {"tavrind_unbans_total", "counter"},     {"tavrind_command_failures_total", "counter"},
      {"tavrind_active_bans", "gauge"},        {"tavrind_tracked_addresses", "gauge"},
      {"tavrind_start_time_seconds", "gauge"},
  };
  EXPECT_EQ(first.type, want_types);
  EXPECT_EQ(first.help.size(), want_types.size());
  const std::string odd = "o\"d\\d";
  // At start, every per-jail family except rule matches has a zero sample for both jails. Start
  // time has no labels.
  for (const auto& [name, type] : want_types) {
    if (name == "tavrind_start_time_seconds" || name == "tavrind_rule_matches_total") continue;
    EXPECT_EQ(first.Get(name, {{"jail", "web"}}), 0) << name;
    EXPECT_EQ(first.Get(name, {{"jail", odd}}), 0) << name;
  }
  // Rules are numbered from 1, and web has two, so rule 3 has no sample.
  EXPECT_EQ(first.Get("tavrind_rule_matches_total", {{"jail", "web"}, {"rule", "2"}}), 0);
  EXPECT_TRUE(
      std::isnan(first.Get("tavrind_rule_matches_total", {{"jail", "web"}, {"rule", "3"}})));
  const double start = first.Get("tavrind_start_time_seconds", {});
  EXPECT_GE(start, before_start - 1);
  EXPECT_LE(start, static_cast<double>(::time(nullptr)) + 1);

  // The ban comes with the last line, so the write it causes sees all of them.
  AppendFile(web,
             "fail from 203.0.113.1\nbad from 203.0.113.2\nnothing here\n"
             "fail from 192.168.1.1\nfail from 203.0.113.1\n");
  const Exposition second = WaitForBans(1);
  ASSERT_EQ(second.error, "") << ReadFileOrEmpty(dir.Path("m.prom"));
  const std::map<std::string, std::string> web_label = {{"jail", "web"}};
  EXPECT_EQ(second.Get("tavrind_lines_total", web_label), 5);
  EXPECT_EQ(second.Get("tavrind_rule_matches_total", {{"jail", "web"}, {"rule", "1"}}), 3);
  EXPECT_EQ(second.Get("tavrind_rule_matches_total", {{"jail", "web"}, {"rule", "2"}}), 1);
  EXPECT_EQ(second.Get("tavrind_strikes_total", web_label), 3) << "the private address counts none";
  EXPECT_EQ(second.Get("tavrind_command_failures_total", web_label), 1);
  EXPECT_EQ(second.Get("tavrind_active_bans", web_label), 1);
  EXPECT_EQ(second.Get("tavrind_tracked_addresses", web_label), 1);
  EXPECT_EQ(second.Get("tavrind_lines_total", {{"jail", odd}}), 0);

  // Every counter of the later write is at least that of the earlier one.
  AppendFile(web, "bad from 203.0.113.2\n");
  const Exposition third = WaitForBans(2);
  ASSERT_EQ(third.error, "");
  for (const Exposition::Sample& s : second.samples) {
    if (second.type.at(s.name) != "counter") continue;
    EXPECT_GE(third.Get(s.name, s.labels), s.value) << s.name;
  }
  EXPECT_EQ(third.Get("tavrind_active_bans", web_label), 2);
  EXPECT_EQ(third.Get("tavrind_tracked_addresses", web_label), 0);
  EXPECT_EQ(third.Get("tavrind_start_time_seconds", {}), start);
  // Writes that succeed put no Metrics message in the log.
  EXPECT_EQ(d->Log().find("Metrics"), std::string::npos) << d->Log();
}

// A reader polling the file while bans rewrite it never sees part of a file, and no
// temporary file is left behind.
TEST_F(MetricsTest, ReplacedWholeWhileAReaderPolls) {
  auto d = Start(dir.Path("m.prom"));
  ASSERT_TRUE(WaitFor([&] { return Read().error.empty(); }));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::set<std::string> seen;
  // Reads as fast as it can. At most 1000 distinct texts are kept, which bounds memory.
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = ReadFileOrEmpty(dir.Path("m.prom"));
      if (!Parse(text).error.empty()) ++broken;
      if (seen.size() < 1000) seen.insert(text);
      ++reads;
    }
  });
  // Each round writes two lines from a new address, which is one ban at max_retries 2. Twelve
  // rounds take about three seconds.
  for (int i = 0; i < 12; ++i) {
    AppendFile(web, "bad from 203.0.113." + std::to_string(10 + i) + "\nbad from 203.0.113." +
                        std::to_string(10 + i) + "\n");
    usleep(250 * 1000);
  }
  const Exposition last = WaitForBans(12);
  done = true;
  reader.join();
  EXPECT_EQ(last.error, "");
  EXPECT_EQ(broken.load(), 0) << reads.load() << " reads";
  // Writes after bans come at most once a second: about three in three seconds, not twelve.
  EXPECT_GE(seen.size(), 3u);
  EXPECT_LE(seen.size(), 7u);
  std::vector<std::string> names;
  if (DIR* dd = opendir(dir.path().c_str())) {
    while (dirent* e = readdir(dd)) names.push_back(e->d_name);
    closedir(dd);
  }
  // Temporary files carry ".tmp." in their name, as the causes in the next test show.
  for (const std::string& n : names) EXPECT_EQ(n.find(".tmp."), std::string::npos) << n;
}

// A path that cannot be written gives one message and changes nothing else.
TEST_F(MetricsTest, UnwritablePathOneMessageAndTheDaemonGoesOn) {
  // A regular file, so a path under it fails with "not a directory".
  dir.Write("plain", "");
  struct Case {
    std::string path, cause;
  };
  // The temporary file's name holds the daemon's pid, so "PID" is replaced once each daemon has
  // started.
  std::vector<Case> cases = {
      {dir.Path("missing/m.prom"),
       "open " + dir.Path("missing/.m.prom.tmp.") + "PID: no such file or directory"},
      {dir.Path("plain/m.prom"), "open " + dir.Path("plain/.m.prom.tmp.") + "PID: not a directory"},
  };
  // Root ignores mode 0555, so this case only applies without root.
  if (::geteuid() != 0) {
    mkdir(dir.Path("ro").c_str(), 0555);
    cases.push_back(
        {dir.Path("ro/m.prom"), "open " + dir.Path("ro/.m.prom.tmp.") + "PID: permission denied"});
  }
  // Each case bans twice, more than a second apart, so at least two writes are tried. Exactly one
  // message is still expected.
  for (Case& c : cases) {
    auto d = Start(c.path);
    const std::string pid = std::to_string(d->pid());
    c.cause.replace(c.cause.find("PID"), 3, pid);
    AppendFile(web, "bad from 203.0.113.1\nbad from 203.0.113.1\n");
    ASSERT_TRUE(d->WaitForLog("[EXEC] [web] ban (a): false")) << d->Log();
    usleep(1200 * 1000);
    AppendFile(web, "bad from 203.0.113.2\nbad from 203.0.113.2\n");
    ASSERT_TRUE(d->WaitForLog("🔒 [web] Banning 203.0.113.2")) << d->Log();
    usleep(1200 * 1000);
    const std::vector<std::string> lines = StripHeaders(d->Log());
    std::vector<std::string> messages;
    for (const std::string& l : lines) {
      if (l.find("Metrics") != std::string::npos) messages.push_back(l);
    }
    ASSERT_EQ(messages.size(), 1u) << d->Log();
    EXPECT_EQ(messages[0], "⚠️ Metrics file " + c.path + " cannot be written: " + c.cause +
                               "; tavrind carries on and tries again");
    d->Signal(SIGTERM);
    d->Wait();
    // The log file is emptied so the next case counts only its own daemon's messages.
    dir.Write("tavrind.log", "");
  }
}

// Without the key nothing runs for it: the daemon has one thread fewer than with it.
TEST_F(MetricsTest, WithoutTheKeyNoWriterThread) {
  int with = 0, without = 0;
  {
    auto d = Start(dir.Path("m.prom"));
    ASSERT_TRUE(WaitFor([&] { return Read().error.empty(); }));
    with = Threads(d->pid());
  }
  dir.Write("tavrind.log", "");
  // Removing the file lets the last check show that the daemon without the key wrote nothing.
  std::remove(dir.Path("m.prom").c_str());
  {
    auto d = Start("");
    // Gives the daemon time to start whatever threads it runs.
    usleep(300 * 1000);
    without = Threads(d->pid());
    EXPECT_EQ(d->Log().find("Metrics"), std::string::npos);
  }
  // The key adds exactly one thread.
  EXPECT_EQ(with, without + 1);
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("m.prom")), "");
}

}  // namespace
}  // namespace tavrind::testing
