// The nft_set action kind: how it is read, and what validation refuses and fills in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/decoder.h"
#include "config_support.h"

namespace tavrind::config {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A jail that passes validation, whose one action is an nft_set action.
std::unique_ptr<Jail> NftJail(const std::string& name) {
  auto j = std::make_unique<Jail>();
  j->Name = name;
  j->Enabled = true;
  j->MaxRetries = 4;
  j->LogPaths = {"/var/log/x"};
  j->Rules = {Rule{"from (?P<ip>\\S+)", 0}};
  // The action has no ban or unban command, only the nft_set target.
  Action a;
  a.Name = "nftables";
  // Family is left empty, so validation fills in "inet". Both set names are given.
  a.NftSet = NftSetTarget{"", "tavrind", "banned_v4", "banned_v6"};
  j->Actions = {a};
  return j;
}

std::string Validate(Config& c) {
  // The validator's printed output is captured and thrown away. Only the returned status counts.
  CaptureStdout();
  base::Status err = c.Validate();
  GetCapturedStdout();
  // An empty string stands for success, so cases compare a single string.
  return err.ok() ? "" : err.error().message();
}

TEST(NftSetConfigTest, ReadFromYaml) {
  Config config;
  std::vector<UnknownKey> unknown;
  ASSERT_EQ(ReadConfigText(R"(jails:
  - name: j
    actions:
      - name: nftables
        nft_set:
          family: ip6
          table: filter
          ipv6: bad6
          create: true
          sets: x
      - name: shell
        ban_command: echo
)",
                           config, &unknown),
            base::Status::Ok());
  ASSERT_EQ(config.Jails[0]->Actions.size(), 2u);
  const Action& native = config.Jails[0]->Actions[0];
  ASSERT_TRUE(native.NftSet.has_value());
  // Field order is family, table, ipv4, ipv6, create: the YAML ipv6 key fills the fourth field,
  // and ipv4 stays empty.
  EXPECT_EQ(*native.NftSet, (NftSetTarget{"ip6", "filter", "", "bad6", true}));
  // An action with no nft_set key has no target at all, not an empty one.
  EXPECT_FALSE(config.Jails[0]->Actions[1].NftSet.has_value());
  // The unknown "sets" key is still reported with its YAML line and full path. The file is empty
  // because the text did not come from a file.
  EXPECT_EQ(unknown, (std::vector<UnknownKey>{{"", 10, "jails[0].actions[0].nft_set.sets"}}));
  // A list where a mapping is expected fails as a type mismatch naming
  // jails[0].actions[0].nft_set.
  EXPECT_EQ(ReadError(JailWith("actions", "[{nft_set: [a]}]")),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into mapping "
            "(jails[0].actions[0].nft_set)");
}

TEST(NftSetConfigTest, Messages) {
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string want;
  };
  // The lambda returns a reference to the first action's target. The cases capture it with [&] so
  // their setups can edit the target in place.
  const auto target = [](Config& c) -> NftSetTarget& { return *c.Jails[0]->Actions[0].NftSet; };
  const Case cases[] = {
      {"with a ban command", [](Config& c) { c.Jails[0]->Actions[0].BanCommand = "nft add"; },
       "jail 'a' action #1 has both nft_set and ban_command/unban_command: an action is one or "
       "the other"},
      {"with an unban command", [](Config& c) { c.Jails[0]->Actions[0].UnbanCommand = "x"; },
       "jail 'a' action #1 has both nft_set and ban_command/unban_command: an action is one or "
       "the other"},
      {"with a timeout", [](Config& c) { c.Jails[0]->Actions[0].TimeoutStr = "5s"; },
       "jail 'a' action #1 has nft_set and timeout: an nft_set action runs no command to time"},
      {"an invalid timeout is reported as such",
       [](Config& c) { c.Jails[0]->Actions[0].TimeoutStr = "5"; },
       "jail 'a' action #1 has invalid timeout '5': time: missing unit in duration \"5\""},
      {"unknown family", [&](Config& c) { target(c).Family = "bridge"; },
       "jail 'a' action #1 has invalid nft_set.family 'bridge': must be ip, ip6 or inet"},
      {"family in capitals", [&](Config& c) { target(c).Family = "INET"; },
       "jail 'a' action #1 has invalid nft_set.family 'INET': must be ip, ip6 or inet"},
      {"no table", [&](Config& c) { target(c).Table = ""; },
       "jail 'a' action #1 has no nft_set.table"},
      {"no set",
       [&](Config& c) {
         target(c).IPv4 = "";
         target(c).IPv6 = "";
       },
       "jail 'a' action #1 has no set in nft_set: name nft_set.ipv4, nft_set.ipv6 or both"},
      {"table with a space", [&](Config& c) { target(c).Table = "my table"; },
       "jail 'a' action #1 has invalid nft_set.table 'my table': a letter or _ first, then "
       "letters, digits, _ - or ., at most 255 bytes"},
      {"set starting with a digit", [&](Config& c) { target(c).IPv4 = "4set"; },
       "jail 'a' action #1 has invalid nft_set.ipv4 '4set': a letter or _ first, then letters, "
       "digits, _ - or ., at most 255 bytes"},
      {"set with a control byte", [&](Config& c) { target(c).IPv6 = "v6\n"; },
       "jail 'a' action #1 has invalid nft_set.ipv6 'v6\\x0a': a letter or _ first, then "
       "letters, digits, _ - or ., at most 255 bytes"},
      {"set name too long", [&](Config& c) { target(c).IPv4 = std::string(256, 's'); },
       "jail 'a' action #1 has invalid nft_set.ipv4 '" + std::string(256, 's') +
           "': a letter or _ first, then letters, digits, _ - or ., at most 255 bytes"},
      {"second action numbered",
       [](Config& c) {
         // Inserting a command action in front makes the nft_set action the second, so its
         // messages say "action #2". Actions are numbered from 1.
         c.Jails[0]->Actions.insert(c.Jails[0]->Actions.begin(), Action{"s", "x", "y"});
         c.Jails[0]->Actions[1].NftSet->Table = "";
       },
       "jail 'a' action #2 has no nft_set.table"},
      {"after every other check of the jail",
       [&](Config& c) {
         target(c).Table = "";
         // The rule error wins over the empty table, so nft_set checks come after the jail's other
         // checks.
         c.Jails[0]->Rules[0].Regexp = "[";
       },
       "jail 'a' rule #1 invalid regex: missing ]: ["},
      {"after the timeouts of every action",
       [&](Config& c) {
         target(c).Table = "";
         // The fourth field is the timeout string. Action b's invalid timeout wins over action
         // #1's empty table, so every action's timeout is checked before any nft_set target.
         c.Jails[0]->Actions.push_back(Action{"b", "x", "y", "x"});
       },
       "jail 'a' action #2 has invalid timeout 'x': time: invalid duration \"x\""},
      {"before the next jail",
       [&](Config& c) {
         target(c).Family = "arp";
         c.Jails.push_back(NftJail("b"));
         // Jail b without actions would fail too, but jail a's nft_set error comes first. A jail's
         // nft_set checks run before the next jail is checked.
         c.Jails[1]->Actions.clear();
       },
       "jail 'a' action #1 has invalid nft_set.family 'arp': must be ip, ip6 or inet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Jails.push_back(NftJail("a"));
    c.setup(config);
    EXPECT_EQ(Validate(config), c.want);
  }
}

TEST(NftSetConfigTest, PassingActions) {
  struct Case {
    std::string name;
    NftSetTarget target;
    std::string family;  // after validation
  };
  const Case cases[] = {
      {"family defaults to inet", {"", "tavrind", "banned_v4", "banned_v6"}, "inet"},
      {"ipv4 only", {"ip", "filter", "banned", ""}, "ip"},
      {"ipv6 only", {"ip6", "filter", "", "banned"}, "ip6"},
      {"names with _ - and .", {"inet", "_t-1.x", "a_b-c.d", "Z9"}, "inet"},
      {"255-byte names", {"inet", std::string(255, 't'), std::string(255, 's'), ""}, "inet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Jails.push_back(NftJail("a"));
    // The whole target is replaced, so each case sets all four fields itself.
    config.Jails[0]->Actions[0].NftSet = c.target;
    EXPECT_EQ(Validate(config), "");
    // Validation writes the default family back into the config. A family that is given is kept as
    // it is.
    EXPECT_EQ(config.Jails[0]->Actions[0].NftSet->Family, c.family);
  }
}

}  // namespace
}  // namespace tavrind::config
