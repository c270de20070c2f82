// Networks end to end: the real daemon with the example sshd jail and its nftables action
// (a stand-in `nft` on PATH records its arguments), counting IPv6 strikes per /64, banning
// the network, dropping the network's other addresses as banned and trusted networks
// silently; and tavrind-check explaining the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"

namespace tavrind::testing {
namespace {

std::string SshdLine(const std::string& ip) {
  return "Dec 14 06:24:04 web1 sshd[1234]: Failed password for root from " + ip +
         " port 50022 ssh2";
}

class NetworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = dir_.Write("auth.log", "");
    // A stand-in for nft: records its arguments, one call per line.
    const std::string bin = dir_.Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string nft =
        dir_.Write("bin/nft", "#!/bin/sh\necho \"$@\" >> " + dir_.Path("nft.calls") + "\n");
    ASSERT_EQ(chmod(nft.c_str(), 0755), 0);
    const char* path = getenv("PATH");
    setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // The example jails as shipped, reading our log, with trusted networks in general, and
    // with the general form of their action, the nft command through sh -c, so that the
    // stand-in records what the daemon hands to the firewall.
    const std::string native =
        "        nft_set:\n          family: inet\n          table: tavrind\n"
        "          ipv4: banned_v4\n          ipv6: banned_v6\n";
    const std::string shell =
        "        ban_command: 'case {{.IP}} in *:*) set=banned_v6 ;; *) set=banned_v4 ;; esac; "
        "nft add element inet tavrind \"$set\" \"{ \"{{.IP}}\" }\"'\n"
        "        unban_command: 'case {{.IP}} in *:*) set=banned_v6 ;; *) set=banned_v4 ;; esac; "
        "nft delete element inet tavrind \"$set\" \"{ \"{{.IP}}\" }\"'\n";
    const std::string example = ReadSource("examples/jails/sshd.yaml");
    ASSERT_NE(example.find(native), std::string::npos);
    config_ =
        dir_.Write("tavrind.yaml",
                   "general:\n  debug: true\n  whitelist: ['2001:db8:7:7::1']\n"
                   "  trusted_networks: [198.51.100.0/24, '2001:db8:99::/48']\n" +
                       ReplaceAll(ReplaceAll(example, native, shell), "/var/log/auth.log", auth_));
  }

  std::string Calls() const { return ReadFileOrEmpty(dir_.Path("nft.calls")); }

  TempDir dir_;
  std::string auth_, config_;
};

TEST_F(NetworksTest, ExampleSetsAreIntervalSets) {
  const std::string nft = ReadSource("examples/nftables/tavrind.nft");
  EXPECT_NE(nft.find("type ipv4_addr\n    flags interval, timeout\n"), std::string::npos) << nft;
  EXPECT_NE(nft.find("type ipv6_addr\n    flags interval, timeout\n"), std::string::npos) << nft;
  EXPECT_NE(ReadSource("examples/jails/sshd.yaml").find("ipv6_prefix: 64"), std::string::npos);
  EXPECT_NE(ReadSource("examples/jails/web.yaml").find("ipv6_prefix: 64"), std::string::npos);
}

TEST_F(NetworksTest, DaemonBansTheSlash64AndDropsItsOtherAddresses) {
  DaemonProcess d(dir_.path(), {});
  ASSERT_TRUE(d.WaitForLog("tavrind is running...")) << d.Log() << d.Stdout();
  // Five addresses of one /64 (the example's max_retries is 5), each seen once; a trusted
  // address in between is dropped without a trace.
  std::string lines;
  for (int i = 1; i <= 5; ++i) {
    lines += SshdLine("2001:db8:1:2::" + std::to_string(i)) + "\n";
    if (i == 2) lines += SshdLine("198.51.100.7") + "\n" + SshdLine("2001:db8:99:1::1") + "\n";
  }
  AppendFile(auth_, lines);
  ASSERT_TRUE(WaitFor([&] { return !Calls().empty(); })) << d.Log();
  EXPECT_EQ(Calls(), "add element inet tavrind banned_v6 { 2001:db8:1:2::/64 }\n");
  // A later line from another address of the banned network is dropped as banned.
  AppendFile(auth_, SshdLine("2001:db8:1:2:ffff::9") + "\n");
  ASSERT_TRUE(d.WaitForLog(
      "[DEBUG] [sshd] Dropping repeated hit from already banned IP 2001:db8:1:2:ffff::9"))
      << d.Log();
  // A /64 that holds a whitelisted address is never banned whole: its addresses count alone.
  for (int i = 0; i < 5; ++i)
    AppendFile(auth_, SshdLine("2001:db8:7:7::" + std::to_string(2 + i % 2)) + "\n");
  ASSERT_TRUE(d.WaitForLog("Strike recorded for 2001:db8:7:7::3. Count: 2/5")) << d.Log();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(), 0);

  const std::string log = d.Log();
  EXPECT_NE(log.find("[DEBUG] [sshd] Strike recorded for 2001:db8:1:2::/64. Count: 5/5. Line: " +
                     SshdLine("2001:db8:1:2::5")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("🔒 [sshd] Banning 2001:db8:1:2::/64 for 1h0m0s"), std::string::npos);
  EXPECT_EQ(log.find("198.51.100.7"), std::string::npos) << log;
  EXPECT_EQ(log.find("2001:db8:99:1::1"), std::string::npos) << log;
  EXPECT_EQ(log.find("2001:db8:7:7::/64"), std::string::npos) << log;
  EXPECT_EQ(Calls(), "add element inet tavrind banned_v6 { 2001:db8:1:2::/64 }\n");
}

using Outcome = ProgramOutcome;

Outcome Check(std::vector<std::string> args) {
  TempDir io;
  args.insert(args.begin(), {TAVRIND_CHECK_PATH, "-cache-db", io.Path("no-cache.db")});
  return RunProgram(std::move(args));
}

TEST_F(NetworksTest, CheckLineShowsTheNetworkAndTheTrustedEntry) {
  const std::string line = SshdLine("2001:db8:1:2::7");
  Outcome o = Check({"-config", config_, "-jail", "sshd", "-line", line});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("rule #1: a strike for the network 2001:db8:1:2::/64; a ban of the "
                       "network after 5 strikes"),
            std::string::npos)
      << o.out;

  o = Check({"-config", config_, "-jail", "sshd", "-line", SshdLine("198.51.100.7")});
  EXPECT_NE(o.out.find("trusted  198.51.100.7  rule #1, then dropped: inside the trusted network "
                       "198.51.100.0/24"),
            std::string::npos)
      << o.out;

  o = Check({"-config", config_, "-jail", "sshd", "-json", "-line", SshdLine("2001:db8:7:7::2")});
  const auto j = nlohmann::json::parse(o.out)["jails"][0];
  EXPECT_EQ(j["result"], "counts");
  EXPECT_EQ(j["network_held_back"], true);
  EXPECT_FALSE(j.contains("network"));
}

TEST_F(NetworksTest, CheckReplayCountsTrustedLinesAndBansTheNetwork) {
  std::string lines;
  for (int i = 1; i <= 6; ++i) lines += SshdLine("2001:db8:1:2::" + std::to_string(i)) + "\n";
  lines += SshdLine("198.51.100.7") + "\n" + SshdLine("198.51.100.8") + "\n";
  const std::string log = dir_.Write("replay.log", lines);
  Outcome o = Check({"-config", config_, "-jail", "sshd", "-replay", log});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("  jail  ignored  no match  no address  banned  local  whitelisted  "
                       "trusted  strikes  bans\n  sshd        0         0           0       1      "
                       "0            0        2        5     1\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  strikes count per network: IPv6 /64\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  trusted         2 lines  198.51.100.0/24\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("    2001:db8:1:2::/64  at line 5, rule #1, 5 strikes, the last from "
                       "2001:db8:1:2::5, for 1h0m0s\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("nft add element inet tavrind \"$set\" \"{ \"'2001:db8:1:2::/64'\" }\""),
            std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace tavrind::testing
