// Go-style flags beyond what the daemon's single option exercises: boolean flags, several
// flags in the usage, and the arguments left after the flags.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/flags.h"

namespace tavrind::base {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string file;
  bool json;
};

// The replay default comes from p.file's value when the flag is registered, which is why the usage
// shows (default "default.log"). "prog" is put first because Parse takes a full argument vector
// beginning with the program name, which never appears in rest.
Parsed Parse(std::vector<std::string> args) {
  Parsed p{{}, "default.log", false};
  FlagSet flags("prog");
  flags.String("replay", &p.file, "Log file to replay");
  flags.Bool("json", &p.json, "Print JSON");
  args.insert(args.begin(), "prog");
  p.outcome = flags.Parse(args);
  return p;
}

// A boolean takes a value only through "=", so "--json x.log" leaves x.log as a positional
// argument. "--" ends flag parsing and is itself dropped. A lone "-" is a positional argument and
// stops parsing, so "c" after it is also left over.
TEST(FlagSetTest, BooleanFlagsTakeNoNextArgument) {
  struct {
    std::vector<std::string> args;
    bool json;
    std::string file;
    std::vector<std::string> rest;
    // given holds the names set on the command line, in order of first appearance, each named
    // once.
    std::vector<std::string> given;
  } cases[] = {
      {{"-json"}, true, "default.log", {}, {"json"}},
      {{"--json", "x.log"}, true, "default.log", {"x.log"}, {"json"}},
      {{"-json=false", "-replay", "a"}, false, "a", {}, {"json", "replay"}},
      {{"-json=T", "--", "-replay"}, true, "default.log", {"-replay"}, {"json"}},
      {{"-json=0"}, false, "default.log", {}, {"json"}},
      {{"-replay=b", "-", "c"}, false, "b", {"-", "c"}, {"replay"}},
      // A flag given with its default value still counts as given, and only once.
      {{"-replay", "default.log", "-json", "--replay=x"}, true, "x", {}, {"replay", "json"}},
      // A value that looks like a flag is a value.
      {{"-replay", "-json"}, false, "-json", {}, {"replay"}},
      {{}, false, "default.log", {}, {}},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_EQ(p.outcome.kind, FlagSet::Outcome::Kind::kOk) << p.outcome.stderr_text;
    EXPECT_EQ(p.json, c.json);
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.outcome.rest, c.rest);
    EXPECT_EQ(p.outcome.given, c.given);
    // Given(name) must agree with membership in the expected given list, for both a present and an
    // absent flag.
    for (const char* name : {"json", "replay"}) {
      EXPECT_EQ(p.outcome.Given(name),
                std::find(c.given.begin(), c.given.end(), name) != c.given.end())
          << name;
    }
  }
}

TEST(FlagSetTest, ErrorsAndUsage) {
  // Usage lists flags sorted by name, though replay is registered first. A one-letter boolean puts
  // its text after a tab on the same line; other names, and any flag with a value type, go on the
  // next line. A default is shown only when it differs from false or empty, so -json false shows
  // none.
  const std::string usage =
      "Usage of prog:\n"
      "  -json\n    \tPrint JSON\n"
      "  -replay string\n    \tLog file to replay (default \"default.log\")\n";
  // A bad boolean value gives kError with exit status 2, the message, and then the usage.
  const Parsed bad = Parse({"-json=yes"});
  EXPECT_EQ(bad.outcome.kind, FlagSet::Outcome::Kind::kError);
  EXPECT_EQ(bad.outcome.exit_status, 2);
  EXPECT_EQ(bad.outcome.stderr_text,
            "invalid boolean value \"yes\" for -json: parse error\n" + usage);
  // -help gives kHelp with status 0 and only the usage text, even after valid flags.
  const Parsed help = Parse({"-replay", "a", "-help"});
  EXPECT_EQ(help.outcome.kind, FlagSet::Outcome::Kind::kHelp);
  EXPECT_EQ(help.outcome.exit_status, 0);
  EXPECT_EQ(help.outcome.stderr_text, usage);

  bool v = true;
  FlagSet one("p");
  one.Bool("v", &v, "verbose");
  EXPECT_EQ(one.Usage(), "Usage of p:\n  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace tavrind::base
