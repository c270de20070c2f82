/*
 * Checks the daemon's command-line parsing. UsageText builds the help text from a program name and
 * a default config path. ParseOptions takes an argument vector whose first element is the program
 * name and returns an outcome of one of three kinds: a run with options.config set, a help
 * request, or an error with an exit status. Every help or error outcome carries the usage text in
 * stderr_text, after the message line if there is one. The cases are table-driven through
 * parameterised suites.
 */
#include <gtest/gtest.h>

#include "daemon/options.h"

namespace tavrind::daemon {
namespace {

// This path serves both as the fallback config when no flag is given and as the default shown in
// the usage text, so both suites compare against it.
constexpr const char* kDefault = "/opt/quellan/tavrind/configs/tavrind.yaml";

std::string Usage() { return UsageText("prog", kDefault); }

TEST(UsageTextTest, MatchesTheConventionalLayout) {
  EXPECT_EQ(Usage(),
            "Usage of prog:\n"
            "  -config string\n"
            "    \tPath to configuration file (default "
            "\"/opt/quellan/tavrind/configs/tavrind.yaml\")\n");
}

struct RunCase {
  std::vector<std::string> args;
  std::string config;
};

class ParseRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(ParseRunTest, TakesTheConfigPath) {
  // The test tables list only the arguments; "prog" is put in front because ParseOptions treats
  // element 0 as the program name.
  std::vector<std::string> args = {"prog"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ParseOutcome out = ParseOptions(args, kDefault);
  ASSERT_EQ(out.kind, ParseOutcome::Kind::kRun) << out.stderr_text;
  EXPECT_EQ(out.options.config, GetParam().config);
}

// The flag may take one or two dashes and either "=value" or a separate value, and the last
// occurrence wins. Parsing stops at the first non-flag word, a lone "-" or "--", so later flags
// are never read. A separate value is taken literally even when it looks like a flag. Only the
// first "=" splits, so "-config=a=b" gives "a=b" and "-config=" gives an empty path.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseRunTest,
    ::testing::Values(RunCase{{}, kDefault}, RunCase{{"-config=/etc/a.yaml"}, "/etc/a.yaml"},
                      RunCase{{"--config", "/etc/a.yaml"}, "/etc/a.yaml"},
                      RunCase{{"-config", "/etc/a.yaml"}, "/etc/a.yaml"},
                      RunCase{{"--config=/etc/a.yaml"}, "/etc/a.yaml"},
                      RunCase{{"-config", "a.yaml", "-config", "b.yaml"}, "b.yaml"},
                      RunCase{{"run", "-config", "b.yaml"}, kDefault},
                      RunCase{{"-", "-config", "b.yaml"}, kDefault},
                      RunCase{{"--", "-config", "b.yaml"}, kDefault},
                      RunCase{{"-config", "-h"}, "-h"}, RunCase{{"-config", "--x"}, "--x"},
                      RunCase{{"-config="}, ""}, RunCase{{"-config=a=b"}, "a=b"},
                      RunCase{{"-config", "a", "--", "-x"}, "a"}));

struct ErrorCase {
  std::vector<std::string> args;
  ParseOutcome::Kind kind;
  int status;
  std::string message;  // first line on standard error; empty for help
};

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, ReportsAndGivesTheUsage) {
  std::vector<std::string> args = {"prog"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ParseOutcome out = ParseOptions(args, kDefault);
  EXPECT_EQ(out.kind, GetParam().kind);
  EXPECT_EQ(out.exit_status, GetParam().status);
  // Help outcomes print the usage alone, while errors put their message line before it.
  std::string expected = GetParam().message.empty() ? Usage() : GetParam().message + "\n" + Usage();
  EXPECT_EQ(out.stderr_text, expected);
}

using K = ParseOutcome::Kind;
// Help is requested by -h, --help or -help with any value, even after other flags, and gives
// status 0. Unknown names are rejected with status 2. Names are case-sensitive, so -Config is
// rejected, and "--x=1" is reported with one dash as "-x". A missing value also gives status 2,
// and three dashes or an empty name are bad syntax.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorTest,
    ::testing::Values(ErrorCase{{"-h"}, K::kHelp, 0, ""}, ErrorCase{{"--help"}, K::kHelp, 0, ""},
                      ErrorCase{{"-help=yes"}, K::kHelp, 0, ""},
                      ErrorCase{{"-config", "a", "-h"}, K::kHelp, 0, ""},
                      ErrorCase{{"-x"}, K::kError, 2, "flag provided but not defined: -x"},
                      ErrorCase{{"--x=1"}, K::kError, 2, "flag provided but not defined: -x"},
                      ErrorCase{
                          {"-Config"}, K::kError, 2, "flag provided but not defined: -Config"},
                      ErrorCase{{"-config"}, K::kError, 2, "flag needs an argument: -config"},
                      ErrorCase{{"---config"}, K::kError, 2, "bad flag syntax: ---config"},
                      ErrorCase{{"-=x"}, K::kError, 2, "bad flag syntax: -=x"},
                      ErrorCase{{"--=config"}, K::kError, 2, "bad flag syntax: --=config"}));

}  // namespace
}  // namespace tavrind::daemon
