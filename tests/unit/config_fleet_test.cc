// The fleet settings: reading them, their validation (after every other check), the
// defaults, and the secret files' checks (owner only, regular file, no symbolic link).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/fleet.h"
#include "config_support.h"
#include "support/test_support.h"

namespace tavrind::config {
namespace {

using testing::TempDir;

// The jail passes every jail check and has fleet on, so each case breaks only what it changes.
// Removing General.Fleet makes it fail for the missing section.
std::unique_ptr<Jail> ValidJail() {
  auto j = std::make_unique<Jail>();
  j->Name = "sshd";
  j->Enabled = true;
  j->MaxRetries = 4;
  j->LogPaths = {"/var/log/x"};
  j->Rules = {Rule{"from (?P<ip>\\S+)", 0}};
  j->Actions = {Action{"a", "echo ban", "echo unban"}};
  j->Fleet = true;
  return j;
}

// A valid configuration with a fleet, its key and password files in a directory of its own.
struct FleetSetup {
  // Both secrets are written mode 0600 in a directory of their own. The key is exactly 32 bytes,
  // the shortest length accepted (31 is refused below). PasswordFile is left unset, so cases that
  // need a password assign it.
  FleetSetup() {
    key_ = Secret("fleet.key", std::string(32, 'k'), 0600);
    password_ = Secret("redis.pass", "s3cret\n", 0600);
    c_.Jails.push_back(ValidJail());
    c_.General.Fleet = FleetSettings{};
    c_.General.Fleet->Redis = "unix:/run/redis/redis.sock";
    c_.General.Fleet->KeyFile = key_;
  }
  // The chmod result goes through EXPECT, so a failure is recorded but the path is still returned
  // and the case carries on.
  std::string Secret(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_.Write(name, content);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  // Returns the empty string on success and the status message otherwise, so every case compares
  // one string. The notices are discarded. On success, the fields Validate derives, such as Key
  // and Password, are then read by the tests.
  std::string Validate() {
    std::vector<std::string> notices;
    base::Status s = c_.Validate(&notices);
    return s.ok() ? "" : s.error().message();
  }

  TempDir dir_;
  std::string key_, password_;
  Config c_;
};

// This fixture lets TEST_F bodies use key_, c_ and Validate directly. The Messages cases still
// build their own FleetSetup each.
class FleetConfigTest : public ::testing::Test, public FleetSetup {};

TEST_F(FleetConfigTest, ValidSettingsGetTheirDefaultsAndSecrets) {
  // The password file ends in a newline that is dropped from Password. Prefix gets the default
  // tavrind, and HostName the machine's host name.
  c_.General.Fleet->PasswordFile = password_;
  ASSERT_EQ(Validate(), "");
  const FleetSettings& f = *c_.General.Fleet;
  EXPECT_EQ(f.Key, std::string(32, 'k'));
  EXPECT_EQ(f.Password, "s3cret");
  EXPECT_EQ(f.Prefix, "tavrind");
  // The buffer is zeroed and gethostname is given one byte less, so the name stays null-terminated
  // even if truncated.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(f.HostName, host);
}

TEST_F(FleetConfigTest, Messages) {
  struct Case {
    std::string name;
    std::function<void(FleetSetup&)> setup;
    std::string want;  // <KEY>, <PASS> and <DIR> stand for the test's paths
  };
  // Besides one message per broken setting, the later cases pin the order of checks: jail errors,
  // then fleet settings, then fleet: true, then the shared-strike rules.
  const Case cases[] = {
      {"no redis", [](auto& t) { t.c_.General.Fleet->Redis = ""; }, "general has no fleet.redis"},
      {"no port", [](auto& t) { t.c_.General.Fleet->Redis = "localhost"; },
       "general has invalid fleet.redis 'localhost': expected host:port or unix:/path"},
      {"port 0", [](auto& t) { t.c_.General.Fleet->Redis = "10.0.0.5:0"; },
       "general has invalid fleet.redis '10.0.0.5:0': the port must be 1 to 65535"},
      {"port too big", [](auto& t) { t.c_.General.Fleet->Redis = "h:65536"; },
       "general has invalid fleet.redis 'h:65536': the port must be 1 to 65535"},
      {"bare IPv6", [](auto& t) { t.c_.General.Fleet->Redis = "::1:6379"; },
       "general has invalid fleet.redis '::1:6379': an IPv6 address needs brackets ([::1]:6379)"},
      {"relative socket", [](auto& t) { t.c_.General.Fleet->Redis = "unix:redis.sock"; },
       "general has invalid fleet.redis 'unix:redis.sock': a Unix socket needs an absolute path "
       "(unix:/path)"},
      {"no key file", [](auto& t) { t.c_.General.Fleet->KeyFile = ""; },
       "general has no fleet.key_file"},
      {"missing key file", [](auto& t) { t.c_.General.Fleet->KeyFile = "/nonexistent/k"; },
       "general has invalid fleet.key_file '/nonexistent/k': No such file or directory"},
      {"group-readable key", [](auto& t) { chmod(t.key_.c_str(), 0640); },
       "general has invalid fleet.key_file '<KEY>': mode 0640 lets group or others read it (chmod "
       "600)"},
      {"world-readable key", [](auto& t) { chmod(t.key_.c_str(), 0604); },
       "general has invalid fleet.key_file '<KEY>': mode 0604 lets group or others read it (chmod "
       "600)"},
      {"short key",
       [](auto& t) { t.c_.General.Fleet->KeyFile = t.Secret("short", std::string(31, 'k'), 0600); },
       "general has invalid fleet.key_file '<DIR>/short': 31 bytes, at least 32"},
      {"key through a symbolic link",
       [](auto& t) {
         // The link points at the valid key, yet it is refused with the ELOOP text rather than
         // followed.
         const std::string link = t.dir_.Path("link");
         ASSERT_EQ(symlink(t.key_.c_str(), link.c_str()), 0);
         t.c_.General.Fleet->KeyFile = link;
       },
       "general has invalid fleet.key_file '<DIR>/link': Too many levels of symbolic links"},
      {"key is a directory", [](auto& t) { t.c_.General.Fleet->KeyFile = t.dir_.path(); },
       "general has invalid fleet.key_file '<DIR>': not a regular file"},
      // A FIFO would make the open wait for a writer for ever, at start-up and in
      // tavrind-check -config.
      {"key is a FIFO",
       [](auto& t) {
         const std::string fifo = t.dir_.Path("fifo");
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         t.c_.General.Fleet->KeyFile = fifo;
       },
       "general has invalid fleet.key_file '<DIR>/fifo': not a regular file"},
      {"password is a FIFO",
       [](auto& t) {
         const std::string fifo = t.dir_.Path("fifo");
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         t.c_.General.Fleet->PasswordFile = fifo;
       },
       "general has invalid fleet.password_file '<DIR>/fifo': not a regular file"},
      {"readable password",
       [](auto& t) {
         t.c_.General.Fleet->PasswordFile = t.password_;
         chmod(t.password_.c_str(), 0644);
       },
       "general has invalid fleet.password_file '<PASS>': mode 0644 lets group or others read it "
       "(chmod 600)"},
      {"empty password",
       [](auto& t) { t.c_.General.Fleet->PasswordFile = t.Secret("empty", "\n", 0600); },
       "general has invalid fleet.password_file '<DIR>/empty': empty"},
      {"prefix with a glob", [](auto& t) { t.c_.General.Fleet->Prefix = "tav*"; },
       "general has invalid fleet.prefix 'tav*': 1 to 64 letters, digits or . - _ :"},
      {"host name with a blank", [](auto& t) { t.c_.General.Fleet->HostName = "web 1"; },
       "general has invalid fleet.host_name 'web 1': 1 to 64 letters, digits or . - _ :"},
      {"jail without the section", [](auto& t) { t.c_.General.Fleet.reset(); },
       "jail 'sshd' has fleet: true but general has no fleet section"},
      // The jail's own checks come first.
      {"jail error first",
       [](auto& t) {
         t.c_.General.Fleet->Redis = "";
         t.c_.Jails[0]->Rules.clear();
       },
       "jail 'sshd' has no rules defined"},
      {"network keys first",
       [](auto& t) {
         t.c_.General.Fleet->Redis = "";
         // An out-of-range ipv4_prefix is reported even though fleet.redis is also empty.
         t.c_.Jails[0]->IPv4Prefix = 33;
       },
       "jail 'sshd' has invalid ipv4_prefix 33: must be 1 to 32"},
      {"shared strikes without the section",
       [](auto& t) {
         t.c_.General.Fleet.reset();
         t.c_.Jails[0]->Fleet = false;
         // fleet_strikes on its own still needs the fleet section.
         t.c_.Jails[0]->FleetStrikes = true;
       },
       "jail 'sshd' has fleet_strikes: true but general has no fleet section"},
      {"shared strikes without fleet: true",
       [](auto& t) {
         t.c_.Jails[0]->Fleet = false;
         // With the section present, fleet_strikes is refused unless the jail also has fleet:
         // true.
         t.c_.Jails[0]->FleetStrikes = true;
       },
       "jail 'sshd' has fleet_strikes: true but not fleet: true (the fleet's count bans through "
       "the fleet)"},
      {"only rules that forget", [](auto& t) { t.c_.Jails[0]->Rules[0].Forgets = true; },
       "jail 'sshd' has only rules with forgets: true: it would never count a strike"},
      // The fleet's own checks come first.
      {"fleet settings before shared strikes",
       [](auto& t) {
         t.c_.General.Fleet->Redis = "";
         t.c_.Jails[0]->Fleet = false;
         t.c_.Jails[0]->FleetStrikes = true;
       },
       "general has no fleet.redis"},
      {"fleet: true before shared strikes",
       [](auto& t) {
         t.c_.General.Fleet.reset();
         t.c_.Jails[0]->FleetStrikes = true;
         // Three faults are present here, and the missing section for fleet: true is the one
         // reported.
         t.c_.Jails[0]->Rules[0].Forgets = true;
       },
       "jail 'sshd' has fleet: true but general has no fleet section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FleetSetup per case gives it its own directory and files, so a chmod, FIFO or link
    // from one case cannot reach another.
    FleetSetup t;
    c.setup(t);
    std::string want = c.want;
    // Each placeholder is replaced at its first occurrence only, which is enough since every
    // expected message holds at most one path.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<KEY>", t.key_},
                                   {"<PASS>", t.password_},
                                   {"<DIR>", t.dir_.path()}}) {
      if (const size_t at = want.find(from); at != std::string::npos)
        want.replace(at, from.size(), to);
    }
    EXPECT_EQ(t.Validate(), want);
  }
}

// Only the daemon's own user may own the secret files.
TEST_F(FleetConfigTest, KeyOwnedBySomeoneElseIsRefused) {
  // Giving the file to another user needs root, so the case is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // Any uid other than the effective uid 0 that runs the check is refused, with both uids in the
  // message.
  ASSERT_EQ(chown(key_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Validate(), "general has invalid fleet.key_file '" + key_ +
                            "': owned by uid 65534, not by uid 0 that runs tavrind");
}

TEST(FleetConfigReadTest, SectionAndJailKeyAreRead) {
  Config c;
  // The second rule sets forgets while the first leaves it out, so both the value and the default
  // are checked.
  ASSERT_EQ(Read("general:\n  fleet:\n    redis: '[::1]:6379'\n    key_file: /k\n"
                 "    password_file: /p\n    prefix: tv\n    host_name: web1\n"
                 "jails:\n  - name: j\n    fleet: true\n    fleet_strikes: true\n"
                 "    rules:\n      - regexp: a\n      - regexp: b\n        forgets: true\n",
                 c),
            "");
  ASSERT_TRUE(c.General.Fleet);
  EXPECT_EQ(c.General.Fleet->Redis, "[::1]:6379");
  EXPECT_EQ(c.General.Fleet->KeyFile, "/k");
  EXPECT_EQ(c.General.Fleet->PasswordFile, "/p");
  EXPECT_EQ(c.General.Fleet->Prefix, "tv");
  EXPECT_EQ(c.General.Fleet->HostName, "web1");
  EXPECT_TRUE(c.Jails[0]->Fleet);
  EXPECT_TRUE(c.Jails[0]->FleetStrikes);
  EXPECT_FALSE(c.Jails[0]->Rules[0].Forgets);
  EXPECT_TRUE(c.Jails[0]->Rules[1].Forgets);
  // Without the section, the optional stays empty and both jail flags default to false.
  Config without;
  ASSERT_EQ(Read("jails:\n  - name: j\n", without), "");
  EXPECT_FALSE(without.General.Fleet);
  EXPECT_FALSE(without.Jails[0]->Fleet);
  EXPECT_FALSE(without.Jails[0]->FleetStrikes);
}

TEST(RedisEndpointTest, Forms) {
  // The unix: prefix is dropped from path, and the brackets around an IPv6 host are dropped from
  // host.
  auto unix_socket = ParseRedisEndpoint("unix:/run/r.sock");
  ASSERT_TRUE(unix_socket.ok());
  EXPECT_TRUE(unix_socket->unix_socket);
  EXPECT_EQ(unix_socket->path, "/run/r.sock");
  auto v6 = ParseRedisEndpoint("[fd00::5]:6380");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "fd00::5");
  EXPECT_EQ(v6->port, 6380);
  auto name = ParseRedisEndpoint("redis.internal:6379");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->host, "redis.internal");
  // An empty host, a port with a non-digit, and a port far past the integer range are refused.
  EXPECT_FALSE(ParseRedisEndpoint(":6379").ok());
  EXPECT_FALSE(ParseRedisEndpoint("h:63a9").ok());
  EXPECT_FALSE(ParseRedisEndpoint("h:99999999999999999999").ok());
}

}  // namespace
}  // namespace tavrind::config
