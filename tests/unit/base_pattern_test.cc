/*
 * Tests the shell-style pattern functions. MatchPattern matches one name against a pattern or
 * reports "syntax error in pattern". HasMeta tells whether a text holds any wildcard.
 * ExpandPattern walks the file system under a TempDir to list the paths a pattern names. Matching
 * reads UTF-8 characters rather than bytes, and '*' and '?' never cross '/'. Expansion checks the
 * whole pattern before reading any directory, returns results in byte order, and passes silently
 * over missing, non-directory and unreadable parents.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "support/test_support.h"

namespace tavrind::base {
namespace {

using tavrind::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct MatchCase {
  std::string pattern;
  std::string name;
  bool want;
};

TEST(MatchPatternTest, MatchesNames) {
  // "a*b?c*x" against the long name needs the stars to try later positions. "[z-a]" is valid but
  // matches nothing. A ']' first in a class, or '[' inside one, is literal. '?' takes the
  // three-byte character U+263A as one character, and also a stray 0xff byte.
  const MatchCase cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ABC", false},  // case-sensitive
      {"", "", true},
      {"", "a", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*", ".hidden", true},  // no special leading dot
      {".*", ".hidden", true},
      {"*.yaml", ".jail.yaml", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"*x", "xxx", true},
      {"*.log", "a.log.1", false},
      {"**.log", "a.log", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      // '?' and classes take one UTF-8 character, not one byte.
      {"a?b", "a\u263ab", true},
      {"a???b", "a\u263ab", false},
      {"a[^a]b", "a\u263ab", true},
      {"a[^a][^a][^a]b", "a\u263ab", false},
      {"[a-\u03b6]*", "\u03b1", true},
      {"*[a-\u03b6]", "A", false},
      {"?", "\xff", true},  // a byte that is not UTF-8 is one character
      // Classes.
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "m", false},
      {"[z-a]", "m", false},  // a reversed range matches nothing
      {"[*?]", "*", true},
      {"[*?]", "a", false},
      {"[[]", "[", true},
      {"]", "]", true},
      // Backslash makes the next character literal, inside classes too.
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"a\\*b", "ab", false},
      {"\\?", "?", true},
      {"\\?", "a", false},
      {"\\[x\\]", "[x]", true},
      {"\\a", "a", true},
      {"\\\\", "\\", true},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "x", true},
      {"[\\-x]", "-", true},
      {"[\\-x]", "a", false},
  };
  // ASSERT on ok comes first, since dereferencing got is valid only when a value is present.
  for (const MatchCase& c : cases) {
    const Result<bool> got = MatchPattern(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(MatchPatternTest, MalformedPatternIsAnErrorWhateverTheName) {
  // Every name is tried because the error must not depend on how far matching gets: "a[" fails
  // even against "x", which already mismatches at 'a'. An unescaped '-' at either end of a class,
  // a dash right after a range, a trailing backslash, and a non-UTF-8 byte in a class are all
  // malformed.
  const std::string patterns[] = {
      "[",     "[^",    "[^bc", "a[",    "a/b[",    "[]",      "[^]",  "[]a]",
      "[^]a]", "[-]",   "[x-]", "[-x]",  "[a-b-c]", "\\",      "ab\\", "[a\\",
      "[\\",   "[a-\\", "*[",   "[a]*[", "[\xff]",  "a*b*c*[",
  };
  for (const std::string& p : patterns) {
    for (const std::string name : {"", "a", "x", "-", "]", "zzz", "ab"}) {
      const Result<bool> got = MatchPattern(p, name);
      ASSERT_FALSE(got.ok()) << "pattern " << p << " name " << name;
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    }
  }
}

// The name has twenty stars' worth of choices and no 'b'. Each outcome is checked, not just the
// speed: false for the trailing 'b', true for a trailing star, and true once a 'b' is appended.
TEST(MatchPatternTest, ManyStarsStayFast) {
  // A naive backtracking matcher needs exponential time here; this must finish at once.
  const std::string name(5000, 'a');
  const Result<bool> got = MatchPattern("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", name);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(*MatchPattern("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", name));
  EXPECT_TRUE(*MatchPattern("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", name + "b"));
}

// Only '*', '?', '[' and the backslash count; ']', '{' and '}' alone do not.
TEST(HasMetaTest, FindsEveryMetacharacter) {
  EXPECT_FALSE(HasMeta("/var/log/auth.log"));
  EXPECT_FALSE(HasMeta(""));
  EXPECT_FALSE(HasMeta("a]b{c}"));
  for (const char* p : {"*.log", "a?", "[ab]", "a\\b"}) EXPECT_TRUE(HasMeta(p)) << p;
}

// Expand records a failure through EXPECT and returns an empty list, so later checks still run. P
// names an entry inside this test's temporary directory.
class ExpandPatternTest : public ::testing::Test {
 protected:
  std::vector<std::string> Expand(const std::string& pattern) {
    const Result<std::vector<std::string>> got = ExpandPattern(pattern);
    EXPECT_TRUE(got.ok()) << pattern << ": " << got.error().message();
    return got.ok() ? *got : std::vector<std::string>{};
  }
  std::string P(const std::string& name) const { return dir_.Path(name); }
  void MakeDir(const std::string& name) const { std::filesystem::create_directories(P(name)); }

  TempDir dir_;
};

// The order is by byte, not numeric or case-folded: '.' < '1' < '9' < 'B' < 'a', so ".hidden.yaml"
// comes first and "10.yaml" precedes "9.yaml". "?.yaml" only takes one-character stems.
TEST_F(ExpandPatternTest, SortsByteOrderAndIncludesDotFiles) {
  for (const char* n : {"a.yaml", "B.yaml", "9.yaml", "10.yaml", ".hidden.yaml", "notes.txt"}) {
    dir_.Write(n, "x");
  }
  EXPECT_THAT(Expand(P("*.yaml")),
              ElementsAre(P(".hidden.yaml"), P("10.yaml"), P("9.yaml"), P("B.yaml"), P("a.yaml")));
  EXPECT_THAT(Expand(P("[0-9]*.yaml")), ElementsAre(P("10.yaml"), P("9.yaml")));
  EXPECT_THAT(Expand(P("?.yaml")), ElementsAre(P("9.yaml"), P("B.yaml"), P("a.yaml")));
  EXPECT_THAT(Expand(P("*.json")), IsEmpty());
}

// A pattern without metacharacters is returned when anything exists at that path, a dangling
// symbolic link included. A missing path or missing parent gives an empty list rather than an
// error.
TEST_F(ExpandPatternTest, PlainPathIsItsOwnMatchWhenSomethingExists) {
  dir_.Write("file.yaml", "x");
  MakeDir("sub");
  ASSERT_EQ(symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  EXPECT_THAT(Expand(P("file.yaml")), ElementsAre(P("file.yaml")));
  EXPECT_THAT(Expand(P("sub")), ElementsAre(P("sub")));
  EXPECT_THAT(Expand(P("dangling")), ElementsAre(P("dangling")));
  EXPECT_THAT(Expand(P("missing.yaml")), IsEmpty());
  EXPECT_THAT(Expand(P("nodir/file.yaml")), IsEmpty());
  // A NUL byte must not cut the path short and name the file before it.
  EXPECT_THAT(Expand(P("file.yaml") + std::string("\0x", 2)), IsEmpty());
  // With '*' after the NUL, the pattern counts as a wildcard one, and it still names nothing.
  EXPECT_THAT(Expand(P("file.yaml") + std::string("\0*", 2)), IsEmpty());
  // A plain path comes back exactly as written.
  EXPECT_THAT(Expand(dir_.path() + "//./file.yaml"), ElementsAre(dir_.path() + "//./file.yaml"));
}

// A final wildcard part lists files, directories and dangling links alike.
TEST_F(ExpandPatternTest, WildcardsTakeEntriesOfEveryKind) {
  dir_.Write("a.log", "x");
  MakeDir("b.log");
  ASSERT_EQ(symlink(P("gone").c_str(), P("c.log").c_str()), 0);
  EXPECT_THAT(Expand(P("*.log")), ElementsAre(P("a.log"), P("b.log"), P("c.log")));
}

// Each case gives an empty list, not an error: a missing parent, a file used as a parent, and a
// wildcard parent that matches nothing.
TEST_F(ExpandPatternTest, MissingOrNonDirectoryParentsGiveNothing) {
  dir_.Write("file.txt", "x");
  EXPECT_THAT(Expand(P("missing/*.yaml")), IsEmpty());
  EXPECT_THAT(Expand(P("file.txt/*")), IsEmpty());
  EXPECT_THAT(Expand(P("missing*/*.yaml")), IsEmpty());
}

// Wildcard directory parts only descend into directories, so "dfile" and the file "d3/x1" are
// passed over. A final part takes any entry, so "d*" lists both dfile and d3. Results from
// different directories come back in one byte order.
TEST_F(ExpandPatternTest, WildcardsInDirectoryParts) {
  dir_.Write("d2/x1/b.log", "x");
  dir_.Write("d1/x2/c.log", "x");
  dir_.Write("d1/x1/a.log", "x");
  dir_.Write("d1/x1/a.txt", "x");
  dir_.Write("dfile", "x");  // matches d* but is no directory
  dir_.Write("d3/x1", "x");  // matches x? but is no directory
  EXPECT_THAT(Expand(P("d*/x?/*.log")),
              ElementsAre(P("d1/x1/a.log"), P("d1/x2/c.log"), P("d2/x1/b.log")));
  EXPECT_THAT(Expand(P("d[12]/x1/a.*")), ElementsAre(P("d1/x1/a.log"), P("d1/x1/a.txt")));
  EXPECT_THAT(Expand(P("d*")), ElementsAre(P("d1"), P("d2"), P("d3"), P("dfile")));
  // Symbolic links to directories are searched like directories.
  ASSERT_EQ(symlink(P("d1").c_str(), P("link").c_str()), 0);
  EXPECT_THAT(Expand(P("lin?/x1/*.log")), ElementsAre(P("link/x1/a.log")));
}

// Escaped brackets name the directory "[x]" literally. Unescaped, "[x]" is a class that matches
// only "x".
TEST_F(ExpandPatternTest, EscapedMetacharactersAreLiteral) {
  dir_.Write("a*b.yaml", "x");
  dir_.Write("axb.yaml", "x");
  dir_.Write("[x]/f.yaml", "x");
  dir_.Write("x/g.yaml", "x");
  EXPECT_THAT(Expand(P("a\\*b.yaml")), ElementsAre(P("a*b.yaml")));
  EXPECT_THAT(Expand(P("a*b.yaml")), ElementsAre(P("a*b.yaml"), P("axb.yaml")));
  EXPECT_THAT(Expand(P("\\[x\\]/*.yaml")), ElementsAre(P("[x]/f.yaml")));
  EXPECT_THAT(Expand(P("[x]/*.yaml")), ElementsAre(P("x/g.yaml")));
}

// When a wildcard is expanded, the directory part is rebuilt without doubled slashes or "./". A
// plain path, by contrast, comes back exactly as written.
TEST_F(ExpandPatternTest, JoinedPathsAreTidied) {
  dir_.Write("a.yaml", "x");
  EXPECT_THAT(Expand(dir_.path() + "//*.yaml"), ElementsAre(P("a.yaml")));
  EXPECT_THAT(Expand(dir_.path() + "/./*.yaml"), ElementsAre(P("a.yaml")));
}

// chdir changes the whole process, so all three expansions run first and the directory is restored
// before any EXPECT. Results stay relative, and a leading "./" is dropped.
TEST_F(ExpandPatternTest, RelativePatternsUseTheWorkingDirectory) {
  dir_.Write("a.yaml", "x");
  dir_.Write("sub/b.yaml", "x");
  const std::string old = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::vector<std::string> top = Expand("*.yaml");
  const std::vector<std::string> dotted = Expand("./*.yaml");
  const std::vector<std::string> nested = Expand("s*/*.yaml");
  ASSERT_EQ(chdir(old.c_str()), 0);
  EXPECT_THAT(top, ElementsAre("a.yaml"));
  EXPECT_THAT(dotted, ElementsAre("a.yaml"));
  EXPECT_THAT(nested, ElementsAre("sub/b.yaml"));
}

// Runs `body` without root's power to read anything; as root in a child process that
// drops to an unprivileged user. The body reports through its exit status.
int RunUnprivileged(const std::function<int()>& body) {
  // Without root the permission bits already apply, so the body runs in this process.
  if (geteuid() != 0) return body();
  const pid_t pid = fork();
  if (pid == 0) {
    // The group is dropped before the user because, once setuid succeeds, the process can no
    // longer change its group. Exit status 99 keeps the body from running as root if either call
    // fails.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process.
    _exit(body());
  }
  int status = 0;
  // 98 covers a failed fork, a failed wait and a child killed by a signal, all distinct from the
  // body's own codes.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 98;
  return WEXITSTATUS(status);
}

TEST_F(ExpandPatternTest, UnreadableDirectoryContributesNothing) {
  dir_.Write("locked/a.yaml", "x");
  dir_.Write("open/b.yaml", "x");
  // The temporary directory and "open" get mode 0755 so the dropped user can list and enter them,
  // while mode 0 on "locked" denies both. The expansion must still succeed, with only open/b.yaml.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(P("open").c_str(), 0755), 0);
  ASSERT_EQ(chmod(P("locked").c_str(), 0), 0);
  const std::string pattern = P("*/*.yaml");
  const std::string want = P("open/b.yaml");
  // The body returns 1 for a failed expansion and 2 for a wrong list, so the exit status tells
  // them apart.
  const int rc = RunUnprivileged([&] {
    const Result<std::vector<std::string>> got = ExpandPattern(pattern);
    if (!got.ok()) return 1;
    if (*got != std::vector<std::string>{want}) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(ExpandPatternTest, MalformedPatternFailsBeforeTouchingFiles) {
  dir_.Write("a.yaml", "x");
  // Each of these fails with a syntax error even where the directory does not exist, so the
  // pattern is checked before any file access.
  const std::string patterns[] = {
      P("*.yaml["),   P("missing/*["), "/nonexistent/dir/[a-",
      P("[/]*.yaml"),  // the class swallows a slash: the directory part is unclosed
      P("[a/*.yaml"), P("x\\"),        P("[]/a.yaml"),         "[",
  };
  for (const std::string& p : patterns) {
    const Result<std::vector<std::string>> got = ExpandPattern(p);
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_EQ(got.error().message(), "syntax error in pattern") << p;
  }
}

}  // namespace
}  // namespace tavrind::base
