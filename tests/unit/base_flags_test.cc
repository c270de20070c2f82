// Go-style flags beyond what the daemon's single option exercises: boolean flags, several
// flags in the usage, and the arguments left after the flags.
#include <gtest/gtest.h>

#include "base/flags.h"

namespace tavrind::base {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string file;
  bool json;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p{{}, "default.log", false};
  FlagSet flags("prog");
  flags.String("replay", &p.file, "Log file to replay");
  flags.Bool("json", &p.json, "Print JSON");
  args.insert(args.begin(), "prog");
  p.outcome = flags.Parse(args);
  return p;
}

TEST(FlagSetTest, BooleanFlagsTakeNoNextArgument) {
  struct {
    std::vector<std::string> args;
    bool json;
    std::string file;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-json"}, true, "default.log", {}},
      {{"--json", "x.log"}, true, "default.log", {"x.log"}},
      {{"-json=false", "-replay", "a"}, false, "a", {}},
      {{"-json=T", "--", "-replay"}, true, "default.log", {"-replay"}},
      {{"-json=0"}, false, "default.log", {}},
      {{"-replay=b", "-", "c"}, false, "b", {"-", "c"}},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_EQ(p.outcome.kind, FlagSet::Outcome::Kind::kOk) << p.outcome.stderr_text;
    EXPECT_EQ(p.json, c.json);
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.outcome.rest, c.rest);
  }
}

TEST(FlagSetTest, ErrorsAndUsage) {
  const std::string usage =
      "Usage of prog:\n"
      "  -json\n    \tPrint JSON\n"
      "  -replay string\n    \tLog file to replay (default \"default.log\")\n";
  const Parsed bad = Parse({"-json=yes"});
  EXPECT_EQ(bad.outcome.kind, FlagSet::Outcome::Kind::kError);
  EXPECT_EQ(bad.outcome.exit_status, 2);
  EXPECT_EQ(bad.outcome.stderr_text,
            "invalid boolean value \"yes\" for -json: parse error\n" + usage);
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
