// The fleet's signed messages: what verifies, and every way a message is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fleet/message.h"

namespace tavrind::fleet {
namespace {

// Tests of the signed ban message: Encode turns a BanMessage and a key into a wire string of a
// 64-character hex signature, one space and a JSON payload, and Decode checks a wire against a key
// and a given current time, giving a verdict, the message, the seconds left and a claimed host.
// Most tests start from Good() and decode at the fixed kNow, so no result depends on the wall
// clock. Refusals pairs each malformed, forged, oversized or badly timed wire with the verdict it
// must get.
const std::string kKey(32, 'k');
// The fixed current time that every Decode call in these tests is given, apart from the two raw
// payloads decoded at time 2.
constexpr int64_t kNow = 1'800'000'000;

BanMessage Good() {
  // Started 100 s before kNow with a 3600 s ban, so at kNow there are 3600 - 100 = 3500 s left.
  return {"sshd", "203.0.113.5", 3600, kNow - 100, "web1", "fail from 203.0.113.5"};
}

TEST(FleetMessageTest, RoundTripGivesTheRemainingTime) {
  const Decoded d = Decode(Encode(Good(), kKey), kKey, kNow);
  ASSERT_EQ(d.verdict, Verdict::kOk) << VerdictText(d.verdict);
  EXPECT_EQ(d.message, Good());
  EXPECT_EQ(d.remaining_s, 3500);
}

// The sender's instance travels; a message of an earlier version, without one, is still
// a ban.
TEST(FleetMessageTest, TheInstanceIsOptional) {
  BanMessage m = Good();
  m.Instance = "0123456789abcdef";
  Decoded d = Decode(Encode(m, kKey), kKey, kNow);
  ASSERT_EQ(d.verdict, Verdict::kOk);
  EXPECT_EQ(d.message.Instance, "0123456789abcdef");
  const std::string old_payload =
      R"({"v":1,"jail":"j","ip":"1.2.3.4","duration_s":5,"start_unix":1,"host":"h","line":""})";
  // The payload starts at 1 and lasts 5 s, so at time 2 it is still running and only the missing
  // instance field is judged.
  d = Decode(Sign(old_payload, kKey) + " " + old_payload, kKey, 2);
  ASSERT_EQ(d.verdict, Verdict::kOk);
  EXPECT_EQ(d.message.Instance, "");
  // An instance given as a number rather than text is refused: the field may be left out, but when
  // present its type is checked.
  const std::string bad_instance = R"({"v":1,"jail":"j","ip":"1.2.3.4","duration_s":5,)"
                                   R"("start_unix":1,"host":"h","line":"","instance":7})";
  EXPECT_EQ(Decode(Sign(bad_instance, kKey) + " " + bad_instance, kKey, 2).verdict,
            Verdict::kBadPayload);
}

TEST(FleetMessageTest, SignatureIsTheHexHmacOfThePayload) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Sign("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string wire = Encode(Good(), kKey);
  ASSERT_GT(wire.size(), 65u);
  // Index 64 is the space, so the signature covers exactly the bytes from index 65 to the end.
  EXPECT_EQ(wire.substr(0, 64), Sign(wire.substr(65), kKey));
  EXPECT_EQ(wire[64], ' ');
}

TEST(FleetMessageTest, LongAndInvalidLinesStayWithinTheLimit) {
  BanMessage m = Good();
  // 100,000 bytes of 0xff are invalid UTF-8 and far larger than the limit, so Encode must both
  // repair and cut the line.
  m.Line = std::string(100'000, '\xff');
  const std::string wire = Encode(m, kKey);
  EXPECT_LE(wire.size(), kMaxMessageSize);
  const Decoded d = Decode(wire, kKey, kNow);
  ASSERT_EQ(d.verdict, Verdict::kOk);
  EXPECT_EQ(d.message.Line.substr(0, 3), "\xef\xbf\xbd");  // U+FFFD

  // Control bytes are escaped as \u0001, six bytes each: the line is cut shorter.
  m.Line = std::string(kMaxLineSize, '\x01');
  const std::string escaped = Encode(m, kKey);
  EXPECT_LE(escaped.size(), kMaxMessageSize);
  const Decoded e = Decode(escaped, kKey, kNow);
  ASSERT_EQ(e.verdict, Verdict::kOk);
  // Escaping can grow each byte sixfold, so this checks that the cut still keeps a usable share of
  // the line rather than almost nothing.
  EXPECT_GE(e.message.Line.size(), kMaxLineSize / 4);
}

TEST(FleetMessageTest, Refusals) {
  const std::string good = Encode(Good(), kKey);
  // 65 skips the 64 signature characters and the space.
  const std::string payload = good.substr(65);
  // A payload signed properly, so only its content is judged.
  const auto signed_payload = [](const std::string& p) { return Sign(p, kKey) + " " + p; };
  const auto with = [&](const std::function<void(BanMessage&)>& change) {
    BanMessage m = Good();
    change(m);
    return Encode(m, kKey);
  };
  struct Case {
    std::string name;
    std::string wire;
    Verdict want;
  };
  // The ended case starts 3600 s before kNow with a 3600 s ban, so 0 s are left and it counts as
  // stale; a start one second past kMaxClockSkewS, or at INT64_MAX, counts as future.
  const Case cases[] = {
      {"empty", "", Verdict::kMalformed},
      {"no payload", good.substr(0, 64), Verdict::kMalformed},
      {"no space", good.substr(0, 64) + payload, Verdict::kMalformed},
      {"upper-case hex", std::string(64, 'A') + " " + payload, Verdict::kMalformed},
      {"too large", std::string(kMaxMessageSize + 1, 'a'), Verdict::kTooLarge},
      {"another key", Encode(Good(), std::string(32, 'x')), Verdict::kBadSignature},
      {"changed payload",
       good.substr(0, 65) + std::string(payload).replace(payload.find("3600"), 4, "9600"),
       Verdict::kBadSignature},
      {"flipped signature", std::string(good).replace(0, 1, good[0] == '0' ? "1" : "0"),
       Verdict::kBadSignature},
      {"not JSON", signed_payload("ban 203.0.113.5"), Verdict::kBadPayload},
      {"version 2",
       signed_payload(std::string(payload).replace(payload.find("\"v\":1"), 5, "\"v\":2")),
       Verdict::kBadPayload},
      {"no jail",
       signed_payload(
           R"({"v":1,"ip":"1.2.3.4","duration_s":5,"start_unix":1,"host":"h","line":""})"),
       Verdict::kBadPayload},
      {"duration as text",
       signed_payload(
           R"({"v":1,"jail":"j","ip":"1.2.3.4","duration_s":"5","start_unix":1,"host":"h","line":""})"),
       Verdict::kBadPayload},
      {"zero duration", with([](BanMessage& m) { m.DurationS = 0; }), Verdict::kBadPayload},
      {"empty host", with([](BanMessage& m) { m.Host = ""; }), Verdict::kBadPayload},
      {"huge jail name", with([](BanMessage& m) { m.Jail = std::string(300, 'j'); }),
       Verdict::kBadPayload},
      {"ended", with([](BanMessage& m) { m.StartUnix = kNow - 3600; }), Verdict::kStale},
      {"replayed a day later", with([](BanMessage& m) { m.StartUnix = kNow - 86400; }),
       Verdict::kStale},
      {"far future", with([](BanMessage& m) { m.StartUnix = kNow + kMaxClockSkewS + 1; }),
       Verdict::kFuture},
      {"largest start", with([](BanMessage& m) { m.StartUnix = INT64_MAX; }), Verdict::kFuture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Verdicts are compared as text, so a failure shows the verdict names.
    EXPECT_EQ(VerdictText(Decode(c.wire, kKey, kNow).verdict), VerdictText(c.want));
  }
}

TEST(FleetMessageTest, ClockSkewWithinLimitIsAccepted) {
  BanMessage m = Good();
  // The latest start still accepted; one second later is refused as future in Refusals.
  m.StartUnix = kNow + kMaxClockSkewS;
  const Decoded d = Decode(Encode(m, kKey), kKey, kNow);
  ASSERT_EQ(d.verdict, Verdict::kOk);
  EXPECT_EQ(d.remaining_s, 3600);  // never longer than the ban itself
}

TEST(FleetMessageTest, BadSignatureNamesTheClaimedHostOnly) {
  BanMessage m = Good();
  m.Host = std::string(100, 'h');
  const Decoded d = Decode(Encode(m, "some other key of thirty-two bytes"), kKey, kNow);
  EXPECT_EQ(d.verdict, Verdict::kBadSignature);
  // A bad signature leaves the message empty and reports only the claimed host, cut from 100
  // characters to 64.
  EXPECT_EQ(d.claimed_host, std::string(64, 'h'));
  EXPECT_EQ(d.message, BanMessage{});
}

}  // namespace
}  // namespace tavrind::fleet
