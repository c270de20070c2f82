// The schema: every key of every record is read into its field, and any other key is
// ignored with everything under it.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/decoder.h"
#include "config/schema.h"
#include "config_support.h"

namespace tavrind::config {
namespace {

using namespace std::chrono_literals;

// The document touches every record the reader fills: general settings, a definitions map keyed by
// its own name, and one jail with two rules and two actions, the second a YAML null. Read returns
// "" on success, so this assertion checks that no error message came back before the fields are
// inspected.
TEST(SchemaTest, FullDocument) {
  Config config;
  ASSERT_EQ(Read(R"(# a comment
general:
  debug: yes
  whitelist: [10.0.0.1, "::1"]
  check_interval: 30s
  include_dir: /etc/x/*.yaml
definitions:
  iptables:
    name: ipt
    ban_command: "iptables -I {{.IP}}"
    unban_command: iptables -D {{.IP}}
jails:
  - name: sshd
    enabled: on
    log_paths: [/var/log/auth.log]
    ignore_strings: [CRON]
    rules:
      - regexp: 'Failed .* from (?P<ip>\S+)'
        max_retries: 5
      - regexp: x(?P<ip>y)
    max_retries: 2
    find_time: 10m
    ban_time: 1h
    use_action: iptables
    actions:
      - name: drop
        ban_command: echo ban {{.IP}}
        unban_command: echo unban {{.IP}}
      - ~
)",
                 config),
            "");
  EXPECT_TRUE(config.General.Debug);
  EXPECT_EQ(config.General.Whitelist, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(config.General.CheckInterval, 30s);
  EXPECT_EQ(config.General.IncludeDir, "/etc/x/*.yaml");
  ASSERT_EQ(config.Definitions.size(), 1u);
  EXPECT_EQ(config.Definitions["iptables"].Name, "ipt");
  EXPECT_EQ(config.Definitions["iptables"].BanCommand, "iptables -I {{.IP}}");
  EXPECT_EQ(config.Definitions["iptables"].UnbanCommand, "iptables -D {{.IP}}");
  ASSERT_EQ(config.Jails.size(), 1u);
  const Jail& j = *config.Jails[0];
  EXPECT_EQ(j.Name, "sshd");
  EXPECT_TRUE(j.Enabled);
  EXPECT_EQ(j.LogPaths, (std::vector<std::string>{"/var/log/auth.log"}));
  EXPECT_EQ(j.IgnoreStrings, (std::vector<std::string>{"CRON"}));
  ASSERT_EQ(j.Rules.size(), 2u);
  // The single-quoted YAML scalar keeps its backslash as written, so the C++ literal needs "\\S"
  // to hold the same text.
  EXPECT_EQ(j.Rules[0].Regexp, "Failed .* from (?P<ip>\\S+)");
  EXPECT_EQ(j.Rules[0].MaxRetries, 5);
  EXPECT_EQ(j.Rules[1].Regexp, "x(?P<ip>y)");
  // A rule without max_retries reads as 0; reading does not copy the jail's max_retries into its
  // rules.
  EXPECT_EQ(j.Rules[1].MaxRetries, 0);
  EXPECT_EQ(j.MaxRetries, 2);
  // The duration keys are kept as the text given, with no parsing at read time.
  EXPECT_EQ(j.FindTimeStr, "10m");
  EXPECT_EQ(j.BanTimeStr, "1h");
  EXPECT_EQ(j.FindTime, 0s);  // only validation fills these in
  EXPECT_EQ(j.BanTime, 0s);
  EXPECT_EQ(j.UseAction, "iptables");
  ASSERT_EQ(j.Actions.size(), 2u);
  EXPECT_EQ(j.Actions[0].Name, "drop");
  EXPECT_EQ(j.Actions[0].BanCommand, "echo ban {{.IP}}");
  EXPECT_EQ(j.Actions[0].UnbanCommand, "echo unban {{.IP}}");
  EXPECT_EQ(j.Actions[1].Name, "");  // a null action reads as an empty one
}

// Keys match case-sensitively, so "Jails", "Enabled" and "max_retry" are not schema keys. Their
// values, even ones of the wrong type such as "lots" and "maybe", raise no error. The complex "?
// [complex, key]" entry and nested extras under known records are skipped the same way.
TEST(SchemaTest, UnknownKeysAreIgnoredWithEverythingUnderThem) {
  Config config;
  ASSERT_EQ(Read(R"(Jails: 5
extra: {a: [1, 2, {b: c}]}
general:
  whitelisted: nope
  debug: true
  other: [[[x]]]
jails:
  - name: a
    max_retry: lots
    Enabled: maybe
    rules:
      - regexp: r
        comment: {x: y}
    actions:
      - name: n
        command: [1]
    ? [complex, key]
    : value
definitions:
  act: {name: a, extra: [1]}
)",
                 config),
            "");
  EXPECT_TRUE(config.General.Debug);
  ASSERT_EQ(config.Jails.size(), 1u);
  // Because max_retry and Enabled were ignored, both fields keep their default-constructed values.
  EXPECT_EQ(config.Jails[0]->MaxRetries, 0);
  EXPECT_FALSE(config.Jails[0]->Enabled);
  // The rule still reads although its unknown comment mapping is dropped.
  EXPECT_EQ(config.Jails[0]->Rules.size(), 1u);
}

// In the flow sequence the quoted '+' comes back as "+", and the plain scalar "A=b c" keeps its
// inner space.
TEST(SchemaTest, JournalMatchesIsAListOfTexts) {
  Config config;
  ASSERT_EQ(Read(JailWith("journal_matches", "[_SYSTEMD_UNIT=ssh.service, '+', A=b c]"), config),
            "");
  EXPECT_EQ(config.Jails[0]->JournalMatches,
            (std::vector<std::string>{"_SYSTEMD_UNIT=ssh.service", "+", "A=b c"}));
  EXPECT_EQ(ReadError(JailWith("journal_matches", "A=b")),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `A=b` into list of "
            "strings (jails[0].journal_matches)");
}

// The second action has no timeout key, so its TimeoutStr stays empty; only the text is read here,
// not a duration.
TEST(SchemaTest, ActionTimeout) {
  Config config;
  ASSERT_EQ(Read(R"(jails:
  - name: j
    actions:
      - name: a
        ban_command: nft add {{.IP}}
        timeout: 10s
      - name: b
)",
                 config),
            "");
  ASSERT_EQ(config.Jails.size(), 1u);
  ASSERT_EQ(config.Jails[0]->Actions.size(), 2u);
  EXPECT_EQ(config.Jails[0]->Actions[0].TimeoutStr, "10s");
  EXPECT_EQ(config.Jails[0]->Actions[1].TimeoutStr, "");
}

// A name listed twice in one record would leave the second row unread.
TEST(SchemaTest, KeyNamesAreUniqueInEachRecord) {
  // Takes any key list whose entries have a name. It fails the test for each name seen before and
  // returns the count of distinct names, so a duplicate shows both as a failure and as a count
  // below the expected one.
  const auto names = [](auto keys) {
    std::set<std::string_view> seen;
    for (const auto& k : keys) EXPECT_TRUE(seen.insert(k.name).second) << k.name;
    return seen.size();
  };
  // The counts pin the number of keys in each record, so adding or removing a key means updating
  // the matching number here.
  EXPECT_EQ(names(KeysOf<Config>()), 3u);
  EXPECT_EQ(names(KeysOf<GeneralSettings>()), 9u);
  EXPECT_EQ(names(KeysOf<Jail>()), 17u);
  EXPECT_EQ(names(KeysOf<Rule>()), 3u);
  EXPECT_EQ(names(KeysOf<Action>()), 5u);
  EXPECT_EQ(names(KeysOf<RepeatBanPolicy>()), 4u);
  EXPECT_EQ(names(KeysOf<FleetSettings>()), 5u);
  EXPECT_EQ(names(KeysOf<NftSetTarget>()), 5u);
}

// Every key of the schema is known to the reader: none of them is reported as unknown.
TEST(SchemaTest, EveryListedKeyIsKnown) {
  // Builds a document that gives every listed key the null value ~, for general, one definition
  // and one jail. The jail's rules key instead gets a list holding one rule with every rule key.
  std::string text = "general:\n";
  for (const auto& k : KeysOf<GeneralSettings>()) text += "  " + std::string(k.name) + ": ~\n";
  text += "definitions:\n  d:\n";
  for (const auto& k : KeysOf<Action>()) text += "    " + std::string(k.name) + ": ~\n";
  text += "jails:\n  -\n";
  for (const auto& k : KeysOf<Jail>()) {
    if (k.name == "rules") {
      text += "    rules:\n      -\n";
      for (const auto& r : KeysOf<Rule>()) text += "        " + std::string(r.name) + ": ~\n";
    } else {
      text += "    " + std::string(k.name) + ": ~\n";
    }
  }
  Config config;
  std::vector<UnknownKey> unknown;
  // With the third argument the reader collects the keys it did not recognise into `unknown`, and
  // reading still has to succeed.
  ASSERT_EQ(ReadConfigText(text, config, &unknown), base::Status::Ok()) << text;
  // The streamed message is evaluated only when the expectation fails, so front() is reached only
  // when `unknown` is not empty.
  EXPECT_TRUE(unknown.empty()) << unknown.front().key;
}

}  // namespace
}  // namespace tavrind::config
