// Loading files: the main file, include files merged in byte order or skipped with their
// reasons, validation, and the log records the report hands to the daemon.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "config/loader.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::config {
namespace {

using namespace std::chrono_literals;
using tavrind::testing::ReadFileOrEmpty;
using tavrind::testing::StripHeaders;
using tavrind::testing::TempDir;

// Each jail entry carries two rules, so every merged jail logs "Rules count: 2". The template has
// nine lines, which sets the YAML line numbers in the skipped-include errors. Its only braces are
// the {} field, because fmt would read any other brace as a field too.
constexpr char kJailTemplate[] = R"(  - name: {}
    enabled: true
    max_retries: 3
    log_paths: [/var/log/x]
    rules:
      - regexp: 'from (?P<ip>\S+)'
      - regexp: 'again (?P<ip>\S+)'
    actions:
      - name: a
)";

std::string JailYaml(const std::string& name) {
  // fmt::runtime makes fmt check the format string at run time instead of compile time. The result
  // is one list entry indented for a "jails:" list, so several entries can follow a single
  // "jails:\n", as two.yaml does.
  return fmt::format(fmt::runtime(kJailTemplate), name);
}

// Each test gets a fresh temporary directory and an empty report. A second Load in the same test
// adds to the same report_ unless the test resets it, as IncludePatternEdgeCases does between
// patterns.
class LoadConfigTest : public ::testing::Test {
 protected:
  // LoadConfig, adding to the test's report as the daemon's log grows.
  base::Result<std::unique_ptr<Config>> Load(const std::string& path) {
    // Messages, notices, files and unknown keys from every call collect in report_. A failing main
    // file adds no messages, so MainFileErrors sees an empty log until its validation case.
    return LoadConfig(path, &report_);
  }

  // The messages of the loads so far as the daemon's log shows them: each written as one
  // record by a logger like the daemon's, read back without headers.
  std::vector<std::string> LogLines() {
    // The file is truncated on each call. The log holds exactly the messages gathered so far, not
    // the records of an earlier call.
    const std::string path = dir_.Path("daemon.log");
    {
      // The inner scope ends the Logger and closes the descriptor before the file is read back.
      base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      logger::Logger log({fd.get()});
      for (const std::string& m : report_.messages) log.Write(m);
    }
    // The raw text, headers included, is kept so a test can check line breaks that StripHeaders
    // would hide.
    log_text_ = ReadFileOrEmpty(path);
    return StripHeaders(log_text_);
  }

  // A main file with one jail "main" and the given include pattern.
  std::string WriteMain(const std::string& include_dir) {
    // The main file's own jail is always "main". So every Names list starts with it, and an
    // include that also defines "main" is a duplicate.
    std::string text =
        "general:\n  include_dir: '" + include_dir + "'\njails:\n" + JailYaml("main");
    return dir_.Write("main.yaml", text);
  }

  // Names are listed in c.Jails order, which is the merge order: the main file first, then each
  // include in turn.
  static std::vector<std::string> Names(const Config& c) {
    std::vector<std::string> names;
    for (const auto& j : c.Jails) names.push_back(j->Name);
    return names;
  }

  // The files written in a test live here, including the daemon.log that LogLines rewrites.
  TempDir dir_;
  // Shared by every Load in a test until it is replaced with an empty LoadReport.
  LoadReport report_;
  std::string log_text_;  // what LogLines wrote last
};

TEST_F(LoadConfigTest, LoadsAndValidatesTheMainFile) {
  // With no general section there is no include pattern, so the log has only the "Loaded main
  // config" record.
  const std::string main = dir_.Write("main.yaml", "jails:\n" + JailYaml("sshd"));
  auto result = Load(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Config& c = **result;
  ASSERT_EQ(c.Jails.size(), 1u);
  EXPECT_EQ(c.Jails[0]->FindTime, 10min);  // validation ran
  EXPECT_EQ(LogLines(), std::vector<std::string>{"[LOADER] Loaded main config: " + main});
}

TEST_F(LoadConfigTest, MainFileErrors) {
  const std::string missing = dir_.Path("missing.yaml");
  // A missing file fails at open.
  EXPECT_EQ(Load(missing).error().message(),
            "could not read main config: open " + missing + ": no such file or directory");
  // A directory opens but fails at read, so the message says "read" instead of "open".
  EXPECT_EQ(Load(dir_.path()).error().message(),
            "could not read main config: read " + dir_.path() + ": is a directory");

  const std::string broken = dir_.Write("broken.yaml", "jails:\n  - name: [\n");
  EXPECT_EQ(Load(broken).error().message(),
            "main config syntax error: yaml: line 3: did not find expected node content");
  // A quoted 'true' is a YAML string and is not turned into a bool, so it is a type mismatch
  // carrying the path jails[0].enabled.
  const std::string quoted =
      dir_.Write("quoted.yaml", "jails:\n  - name: a\n    enabled: 'true'\n");
  EXPECT_EQ(Load(quoted).error().message(),
            "main config syntax error: yaml: unmarshal errors:\n  line 3: cannot unmarshal "
            "!!str `true` into bool (jails[0].enabled)");
  // A bare "-" gives an empty list entry, which is refused because a jail must be a mapping.
  const std::string empty_entry = dir_.Write("entry.yaml", "jails:\n  -\n");
  EXPECT_EQ(Load(empty_entry).error().message(),
            "main config syntax error: yaml: unmarshal errors:\n  line 2: empty entry in the "
            "list of jails: a jail must be a mapping (jails[0])");
  // Nothing is logged for a main file that fails.
  EXPECT_TRUE(LogLines().empty());

  // Validation errors come back unchanged, after the main file was logged as loaded.
  const std::string empty = dir_.Write("empty.yaml", "# nothing here\n");
  // A file holding only a comment reads without error, so it is logged as loaded. It then fails
  // validation with no jails.
  EXPECT_EQ(Load(empty).error().message(), "no enabled jails found");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"[LOADER] Loaded main config: " + empty});
}

TEST_F(LoadConfigTest, HugeMainFileIsUnreadable) {
  const std::string huge = dir_.Path("huge.yaml");
  {
    // 1 << 20 is 1048576 bytes, and the last byte is a newline so each chunk is one long comment
    // line. Fifty chunks make about 50 MiB, well past the 8388608-byte (8 MiB) limit the error
    // names.
    std::string chunk(1 << 20, '#');
    chunk.back() = '\n';
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Each write must store a whole chunk, or the file size would not be the one the test depends
    // on.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(write(fd, chunk.data(), chunk.size()), 1 << 20);
    close(fd);
  }
  EXPECT_EQ(Load(huge).error().message(), "could not read main config: read " + huge +
                                              ": file is larger than the limit of 8388608 bytes");
}

TEST_F(LoadConfigTest, IncludesMergeInByteOrder) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  // In byte order '1' (0x31) < '9' (0x39) < 'B' (0x42) < 'a' (0x61). That gives 10, 9, B, a, not
  // numeric or case-folded order.
  for (const char* name : {"a", "B", "10", "9"}) {
    dir_.Write(std::string("inc/") + name + ".yaml",
               "jails:\n" + JailYaml(std::string("j") + name));
  }
  // Both jails in one file merge in the order they appear, t1 then t2, after the files before
  // "two" in byte order.
  dir_.Write("inc/two.yaml", "jails:\n" + JailYaml("t1") + JailYaml("t2"));
  // This file matches the pattern and is logged as merged, but it adds no jail and so no debug
  // record.
  dir_.Write("inc/none.yaml", "# no jails\n");
  // The .txt name does not match "*.yaml", so its broken YAML is never read. It is also not
  // counted among the 6 files found.
  dir_.Write("inc/notes.txt", "not yaml: [");
  const std::string main = WriteMain(inc + "/*.yaml");

  auto result = Load(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Names(**result),
            (std::vector<std::string>{"main", "j10", "j9", "jB", "ja", "t1", "t2"}));
  // The count 6 is a, B, 10, 9, none and two.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[LOADER] Loaded main config: " + main,
                            " [LOADER] Found 6 external config files in: " + inc + "/*.yaml",
                            "    Merging jail config: " + inc + "/10.yaml",
                            "DEBUG: Jail 'j10' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/9.yaml",
                            "DEBUG: Jail 'j9' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/B.yaml",
                            "DEBUG: Jail 'jB' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/a.yaml",
                            "DEBUG: Jail 'ja' loaded. Rules count: 2",
                            "    Merging jail config: " + inc + "/none.yaml",
                            "    Merging jail config: " + inc + "/two.yaml",
                            "DEBUG: Jail 't1' loaded. Rules count: 2",
                            "DEBUG: Jail 't2' loaded. Rules count: 2",
                        }));
  // The debug line carries its own line break: no empty record follows it.
  EXPECT_EQ(log_text_.find("\n\n"), std::string::npos);
}

TEST_F(LoadConfigTest, BrokenIncludesAreSkipped) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((inc + "/1-dir.yaml").c_str(), 0755), 0);
  // The file is nine template lines after "jails:", then an unclosed "[" on the eleventh line. The
  // error points at the twelfth line, the end of input. Its valid jail bad1 is not merged either:
  // a broken include is dropped whole.
  dir_.Write("inc/2-syntax.yaml", "jails:\n" + JailYaml("bad1") + "  - name: [\n");
  // The extra entry sits on the eleventh line and is the second jail, hence jails[1].enabled.
  // Again the good first jail in the file is dropped.
  dir_.Write("inc/3-mismatch.yaml", "jails:\n" + JailYaml("bad2") + "  - enabled: 'yes'\n");
  dir_.Write("inc/4-good.yaml", "jails:\n" + JailYaml("good"));
  const std::string main = WriteMain(inc + "/*.yaml");

  auto result = Load(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Names(**result), (std::vector<std::string>{"main", "good"}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Found 4 external config files in: " + inc + "/*.yaml",
                "    Merging jail config: " + inc + "/1-dir.yaml",
                " [LOADER] Skipping unreadable file " + inc + "/1-dir.yaml: read " + inc +
                    "/1-dir.yaml: is a directory",
                "    Merging jail config: " + inc + "/2-syntax.yaml",
                "  [LOADER] Syntax error in " + inc +
                    "/2-syntax.yaml: yaml: line 12: did not find expected node content",
                "    Merging jail config: " + inc + "/3-mismatch.yaml",
                "  [LOADER] Syntax error in " + inc + "/3-mismatch.yaml: yaml: unmarshal errors:",
                "  line 11: cannot unmarshal !!str `yes` into bool (jails[1].enabled)",
                "    Merging jail config: " + inc + "/4-good.yaml",
                "DEBUG: Jail 'good' loaded. Rules count: 2",
            }));
}

TEST_F(LoadConfigTest, UnreadableIncludeFiles) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  // A link that points nowhere is a match, and cannot be opened.
  ASSERT_EQ(symlink("/nonexistent/x.yaml", (inc + "/a-dangling.yaml").c_str()), 0);
  // A FIFO without a writer reads as empty instead of blocking the start-up.
  ASSERT_EQ(mkfifo((inc + "/b-fifo.yaml").c_str(), 0644), 0);
  dir_.Write("inc/c.yaml", "jails:\n" + JailYaml("c"));
  const std::string main = WriteMain(inc + "/*.yaml");
  // The FIFO is logged as merged with no error and no jail. Only the dangling link is reported as
  // skipped.
  auto result = Load(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Names(**result), (std::vector<std::string>{"main", "c"}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Found 3 external config files in: " + inc + "/*.yaml",
                "    Merging jail config: " + inc + "/a-dangling.yaml",
                " [LOADER] Skipping unreadable file " + inc + "/a-dangling.yaml: open " + inc +
                    "/a-dangling.yaml: no such file or directory",
                "    Merging jail config: " + inc + "/b-fifo.yaml",
                "    Merging jail config: " + inc + "/c.yaml",
                "DEBUG: Jail 'c' loaded. Rules count: 2",
            }));
}

TEST_F(LoadConfigTest, IncludeFileWithoutPermission) {
  // Root can open a file with mode 0, so the open would not fail and there would be nothing to
  // test.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string secret = dir_.Write("secret.yaml", "jails:\n" + JailYaml("s"));
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  // The pattern is the file's own path with no wildcard, so it is a single match.
  const std::string main = WriteMain(secret);
  auto result = Load(main);
  ASSERT_TRUE(result.ok());
  // Record 3 follows "Loaded main config", "Found 1" and "Merging" for the same file.
  EXPECT_EQ(LogLines().at(3), " [LOADER] Skipping unreadable file " + secret + ": open " + secret +
                                  ": permission denied");
}

TEST_F(LoadConfigTest, IncludePatternEdgeCases) {
  // A directory named without a wildcard is its own single match, and is unreadable.
  const std::string sub = dir_.Path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string main = WriteMain(sub);
  ASSERT_TRUE(Load(main).ok());
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Found 1 external config files in: " + sub,
                "    Merging jail config: " + sub,
                " [LOADER] Skipping unreadable file " + sub + ": read " + sub + ": is a directory",
            }));

  // A fresh report keeps the first load's records out of this load's log.
  report_ = LoadReport{};
  main = WriteMain(sub + "/*.yaml");
  ASSERT_TRUE(Load(main).ok());
  // An empty directory gives zero matches. The load still succeeds with only the main jail and no
  // "Merging" record.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[LOADER] Loaded main config: " + main,
                            " [LOADER] Found 0 external config files in: " + sub + "/*.yaml",
                        }));

  report_ = LoadReport{};
  // The bracket expression "[a-" is never closed, so globbing fails. The error is logged, no
  // include is read, and only the main jail remains.
  main = WriteMain(sub + "/[a-");
  auto result = Load(main);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)->Jails.size(), 1u);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "[LOADER] Loaded main config: " + main,
                " [LOADER] Error globbing include_dir '" + sub + "/[a-': syntax error in pattern",
            }));
}

TEST_F(LoadConfigTest, IncludeGeneralSectionIsIgnored) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  const std::string nested = dir_.Path("nested");
  ASSERT_EQ(mkdir(nested.c_str(), 0755), 0);
  dir_.Write("nested/n.yaml", "jails:\n" + JailYaml("nested"));
  // This include sets debug, a whitelist, its own include_dir and definitions. All of these are
  // ignored: only its jails are merged, and nested/n.yaml is never read.
  dir_.Write("inc/x.yaml",
             "general:\n  debug: true\n  whitelist: [1.2.3.4]\n  include_dir: " + nested +
                 "/*.yaml\ndefinitions:\n  d: {name: d}\njails:\n" + JailYaml("x"));
  const std::string main = WriteMain(inc + "/*.yaml");
  auto result = Load(main);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Config& c = **result;
  EXPECT_EQ(Names(c), (std::vector<std::string>{"main", "x"}));
  EXPECT_FALSE(c.General.Debug);
  EXPECT_TRUE(c.General.Whitelist.empty());
  // include_dir keeps the main file's value, not the include's nested pattern.
  EXPECT_EQ(c.General.IncludeDir, inc + "/*.yaml");
  EXPECT_TRUE(c.Definitions.empty());
}

TEST_F(LoadConfigTest, DuplicateNamesAcrossFilesFailValidation) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  // The include defines a second jail named "main", clashing with the main file's jail across
  // files.
  dir_.Write("inc/dup.yaml", "jails:\n" + JailYaml("main"));
  EXPECT_EQ(Load(WriteMain(inc + "/*.yaml")).error().message(), "duplicate jail name: main");
  // A pattern that also matches the main file merges its jails a second time.
  ASSERT_EQ(unlink(dir_.Path("inc/dup.yaml").c_str()), 0);
  EXPECT_EQ(Load(WriteMain(dir_.path() + "/*.yaml")).error().message(),
            "duplicate jail name: main");
}

TEST_F(LoadConfigTest, MessagesAndNoticesComeBackInTheReportAndNothingIsWritten) {
  const std::string inc = dir_.Path("inc");
  ASSERT_EQ(mkdir(inc.c_str(), 0755), 0);
  // This jail has no max_retries and no enabled key. It has one rule, so its debug record says
  // "Rules count: 1" and validation adds the MaxRetries notice.
  dir_.Write("inc/n.yaml",
             "jails:\n  - name: n\n    log_paths: [x]\n"
             "    rules: [{regexp: '(?P<ip>x)'}]\n    actions: [{name: a}]\n");
  const std::string main = WriteMain(inc + "/*.yaml");
  ::testing::internal::CaptureStdout();
  auto result = Load(main);
  // The loader writes nothing to stdout. Messages and notices reach the caller only through the
  // report.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Each message is one record as logger::Log takes it, its own line break included.
  EXPECT_THAT(
      report_.messages,
      ::testing::ElementsAre("[LOADER] Loaded main config: " + main,
                             " [LOADER] Found 1 external config files in: " + inc + "/*.yaml",
                             "    Merging jail config: " + inc + "/n.yaml",
                             "DEBUG: Jail 'n' loaded. Rules count: 1\n"));
  // Only jail n gets a notice, because the main jail's template sets max_retries to 3.
  EXPECT_THAT(report_.notices,
              ::testing::ElementsAre("  [Config] Jail 'n' MaxRetries was 0. Defaulting to 3.\n"));
}

}  // namespace
}  // namespace tavrind::config
