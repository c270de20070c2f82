#include "fleet/fleet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/duration.h"
#include "base/quote.h"
#include "logger/logger.h"

namespace tavrind::fleet {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// The most sources whose dropped messages are remembered for the once-a-minute limit.
// Stored bans read per SCAN step at catch-up.
constexpr std::string_view kScanCount = "200";
// GETRANGE's end is inclusive: one byte more than a message may have tells a larger value.
constexpr std::string_view kLastStoredByte = "16384";
static_assert(kMaxMessageSize == 16384);

// Zero except in the test daemon, which plays a server whose clock is wrong.
std::atomic<int64_t> wall_shift_for_tests{0};

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         wall_shift_for_tests.load(std::memory_order_relaxed);
}

std::string_view ScreenText(analyzer::Verdict v) {
  switch (v) {
    case analyzer::Verdict::kLocal:
      return "local or private address";
    case analyzer::Verdict::kWhitelisted:
      return "whitelisted";
    case analyzer::Verdict::kTrusted:
      return "trusted network";
    case analyzer::Verdict::kAmbiguous:
      return "ambiguous address";
    default:
      return "not an address this jail bans";
  }
}

std::string_view ReplyText(const redisReply* r) {
  return r != nullptr && r->type == REDIS_REPLY_STRING ? std::string_view(r->str, r->len)
                                                       : std::string_view();
}

// 16 random hex digits, for the messages of this process.
std::string RandomInstanceId() {
  unsigned char bytes[8] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without randomness the id still differs from other servers' by time and process.
    const uint64_t fallback =
        static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(WallNow() << 20) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &fallback, sizeof bytes);
  }
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

// SHA-1 in hex, the name Redis gives a script.
std::string ScriptSha(std::string_view script) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  return fmt::format("{:02x}", fmt::join(digest, ""));
}

std::string WindowMs(base::Duration find_time) {
  // At least a millisecond (PEXPIRE refuses 0), and within what Redis takes.
  const int64_t ms = std::chrono::duration_cast<milliseconds>(find_time).count();
  return std::to_string(std::clamp<int64_t>(ms, 1, int64_t{1} << 45));
}

}  // namespace

void ShiftWallClockForTests(int64_t seconds) {
  wall_shift_for_tests.store(seconds, std::memory_order_relaxed);
}

// Anyone who may write to Redis can store anything under a strike's name: a value of
// another type or a text that is no integer (INCRBY fails; pcall keeps the script going), a
// negative or a huge count is replaced by a fresh count, so such a key can neither stop the
// counting nor make one strike ban at once through an absurd count, nor hold it off through
// a negative one. No line is stored, only counts.
const std::string_view kStrikeScript = R"lua(
local window = ARGV[1]
local out = {}
for i, key in ipairs(KEYS) do
  local limit = tonumber(ARGV[2 * i])
  if limit == 0 then
    redis.call('DEL', key)
    out[i] = 0
  else
    local by = tonumber(ARGV[2 * i + 1])
    local n = redis.pcall('INCRBY', key, by)
    if type(n) ~= 'number' or n - by < 0 or n - by > 999999 then
      redis.call('DEL', key)
      n = redis.call('INCRBY', key, by)
    end
    if n >= limit then
      redis.call('DEL', key)
    else
      redis.call('PEXPIRE', key, window)
    end
    out[i] = n
  end
end
return out
)lua";

Fleet::Fleet(const config::FleetSettings& settings, Timing timing)
    : settings_(settings),
      timing_(timing),
      endpoint_(config::ParseRedisEndpoint(settings.Redis).value()),
      channel_(settings.Prefix + ":bans"),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      instance_(RandomInstanceId()),
      started_unix_(WallNow()),
      script_sha_(ScriptSha(kStrikeScript)) {}

Fleet::~Fleet() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Fleet::Join(const std::string& jail_name, jail::Manager& manager,
                 analyzer::Analyzer& analyzer) {
  Member& member = members_[jail_name] = Member{&manager, &analyzer};
  manager.OnBan = [this](const config::BanEvent& event, base::Duration ban_time) {
    Publish(event, ban_time);
  };
  if (!manager.Config.FleetStrikes) return;
  share_strikes_ = true;
  member.strike_prefix = settings_.Prefix + ":strikes:" + jail_name + ":";
  member.window_ms = WindowMs(manager.Config.FindTime);
  analyzer.ShareStrike = [this, &member](std::string_view key, int64_t threshold,
                                         std::string_view line, std::string_view path) {
    QueueStrike(member, key, threshold, line, path);
  };
  analyzer.ShareReset = [this, &member](std::string_view key) {
    QueueStrike(member, key, 0, {}, {});
  };
  analyzer.ShareFlush = [this, &member] { HandOffStrikes(member); };
}

void Fleet::QueueStrike(Member& member, std::string_view key, int64_t threshold,
                        std::string_view line, std::string_view path) {
  // Never so: the analyzer's keys are canonical address or CIDR texts.
  if (key.size() > kMaxStrikeKeySize) return;
  StrikeBatch& batch = member.pending;
  Strike& s = batch.strikes.emplace_back();
  s.threshold = threshold;
  s.key_size = static_cast<uint8_t>(key.size());
  std::memcpy(s.key.data(), key.data(), key.size());
  s.line_at = s.line_size = s.path_at = s.path_size = 0;
  if (threshold > 0) {
    line = line.substr(0, kMaxLineSize);
    s.line_at = static_cast<uint32_t>(batch.text.size());
    s.line_size = static_cast<uint32_t>(line.size());
    batch.text.append(line);
    if (!batch.has_path || batch.Text(batch.path_at, batch.path_size) != path) {
      batch.has_path = true;
      batch.path_at = static_cast<uint32_t>(batch.text.size());
      batch.path_size = static_cast<uint32_t>(path.size());
      batch.text.append(path);
    }
    s.path_at = batch.path_at;
    s.path_size = batch.path_size;
  }
  if (batch.strikes.size() >= kStrikesPerHandOff) HandOffStrikes(member);
}

void Fleet::HandOffStrikes(Member& member) {
  StrikeBatch& batch = member.pending;
  if (batch.strikes.empty()) return;
  bool queued = false;
  {
    base::MutexLock lock(strikes_mu_);
    const size_t room = kStrikeQueueCapacity - std::min(queued_strikes_, kStrikeQueueCapacity);
    if (batch.strikes.size() > room) {
      strikes_dropped_.fetch_add(batch.strikes.size() - room, std::memory_order_relaxed);
      batch.strikes.resize(room);
    }
    if (!batch.strikes.empty()) {
      queued = true;
      queued_strikes_ += batch.strikes.size();
      batch.member = &member;
      queued_.push_back(std::move(batch));
      // An emptied batch whose buffers have grown already, if there is one.
      if (spare_.empty()) {
        batch = StrikeBatch{};
      } else {
        batch = std::move(spare_.back());
        spare_.pop_back();
      }
    }
  }
  batch.Clear();
  if (queued && !strike_wake_pending_.exchange(true, std::memory_order_acq_rel)) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
}

base::Status Fleet::SendStrikes() {
  // Cleared before taking: a strike queued from now on wakes the thread again.
  strike_wake_pending_.store(false, std::memory_order_release);
  std::vector<StrikeBatch>& batches = strike_batches_;
  {
    base::MutexLock lock(strikes_mu_);
    batches.swap(queued_);
    queued_strikes_ = 0;
  }
  if (batches.empty()) return base::Status::Ok();
  // Redis away: these strikes count locally only.
  const base::Status status = cmd_ ? CountStrikes(batches) : base::Status::Ok();
  {
    base::MutexLock lock(strikes_mu_);
    for (StrikeBatch& b : batches) {
      // A few spare batches per line consumer cover the usual turn.
      if (spare_.size() >= 4 * members_.size()) break;
      b.Clear();
      spare_.push_back(std::move(b));
    }
  }
  batches.clear();
  return status;
}

base::Status Fleet::CountStrikes(const std::vector<StrikeBatch>& batches) {
  // What one key gets in Redis: the strikes of a run of them merged into one increment
  // (or a reset). The line of the latest strike goes with the ban it may start.
  struct Count {
    const StrikeBatch* batch;
    const Strike* last;
    int64_t by;
  };
  struct MemberKey {
    const Member* member;
    std::string_view key;
    bool operator==(const MemberKey&) const = default;
  };
  struct MemberKeyHash {
    size_t operator()(const MemberKey& k) const {
      return std::hash<std::string_view>()(k.key) ^ std::hash<const void*>()(k.member);
    }
  };
  std::vector<Count> counts;
  std::unordered_map<MemberKey, size_t, MemberKeyHash> open;  // key -> its entry in counts
  for (const StrikeBatch& b : batches) {
    for (const Strike& s : b.strikes) {
      auto [it, fresh] = open.try_emplace(MemberKey{b.member, s.Key()}, counts.size());
      if (!fresh) {
        Count& c = counts[it->second];
        // Strikes of one threshold merge; a reset ends the run (a later strike counts
        // after it), and a second reset changes nothing.
        if (c.last->threshold == s.threshold) {
          if (s.threshold > 0) {
            c.batch = &b;
            c.last = &s;
            ++c.by;
          }
          continue;
        }
        it->second = counts.size();
      }
      counts.push_back(Count{&b, &s, 1});
    }
  }
  // Calls of one jail each: the order of one key's entries is kept.
  std::stable_sort(counts.begin(), counts.end(), [](const Count& x, const Count& y) {
    return std::less<const Member*>()(x.batch->member, y.batch->member);
  });
  std::vector<std::pair<size_t, size_t>> calls;
  for (size_t i = 0; i < counts.size();) {
    size_t j = i + 1;
    while (j < counts.size() && j - i < kStrikesPerCall &&
           counts[j].batch->member == counts[i].batch->member) {
      ++j;
    }
    calls.emplace_back(i, j);
    i = j;
  }
  // Every argument's text in one buffer: offsets first, views once it is complete.
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;  // per count: key, threshold, strikes
  const auto add = [&](std::string_view part) { text.append(part); };
  const auto add_number = [&](int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    text.append(buf, r.ptr);
  };
  for (const Count& c : counts) {
    size_t at = text.size();
    add(c.batch->member->strike_prefix);
    add(c.last->Key());
    spans.emplace_back(at, text.size() - at);
    at = text.size();
    add_number(c.last->threshold);
    spans.emplace_back(at, text.size() - at);
    at = text.size();
    add_number(c.by);
    spans.emplace_back(at, text.size() - at);
  }
  for (const auto& [b, e] : calls) {
    const size_t at = text.size();
    add_number(static_cast<int64_t>(e - b));
    spans.emplace_back(at, text.size() - at);
  }
  const auto view = [&](size_t span) {
    return std::string_view(text.data() + spans[span].first, spans[span].second);
  };
  const auto args = [&](std::string_view verb, std::string_view script, size_t c) {
    const auto [b, e] = calls[c];
    std::vector<std::string_view> argv = {verb, script, view(3 * counts.size() + c)};
    argv.reserve(4 + 3 * (e - b));
    for (size_t i = b; i < e; ++i) argv.push_back(view(3 * i));
    argv.push_back(counts[b].batch->member->window_ms);
    for (size_t i = b; i < e; ++i) {
      argv.push_back(view(3 * i + 1));
      argv.push_back(view(3 * i + 2));
    }
    return argv;
  };
  for (size_t c = 0; c < calls.size(); ++c) {
    if (base::Status s = cmd_->Append(args("EVALSHA", script_sha_, c)); !s.ok()) {
      return base::Error("EVALSHA: " + s.error().message());
    }
  }
  std::vector<Reply> replies;
  replies.reserve(calls.size());
  for (size_t c = 0; c < calls.size(); ++c) {
    base::Result<Reply> r = cmd_->ReadReply();
    if (!r.ok()) return base::Error("EVALSHA: " + r.error().message());
    replies.push_back(std::move(*r));
  }
  last_command_ = std::chrono::steady_clock::now();
  for (size_t c = 0; c < calls.size(); ++c) {
    const auto [b, e] = calls[c];
    // A Redis that has not seen the script yet (it restarted, or its scripts were flushed)
    // gets it whole, which also loads it.
    if (replies[c]->type == REDIS_REPLY_ERROR &&
        std::string_view(replies[c]->str, replies[c]->len).starts_with("NOSCRIPT")) {
      base::Result<Reply> r = cmd_->Command(args("EVAL", kStrikeScript, c));
      if (!r.ok() && cmd_->broken()) return base::Error("EVAL: " + r.error().message());
      if (r.ok()) replies[c] = std::move(*r);
    }
    const redisReply* reply = replies[c].get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != e - b) {
      const SteadyTime now = std::chrono::steady_clock::now();
      if (!any_script_error_logged_ || now - script_error_logged_at_ >= timing_.drop_log_interval) {
        any_script_error_logged_ = true;
        script_error_logged_at_ = now;
        const std::string_view text = reply->type == REDIS_REPLY_ERROR
                                          ? std::string_view(reply->str, reply->len).substr(0, 200)
                                          : std::string_view("an unexpected reply");
        logger::Log("⚠️ [fleet] Redis did not count {} strikes: {}", e - b,
                    base::Printable(text));
      }
      continue;
    }
    for (size_t i = b; i < e; ++i) {
      const redisReply* n = reply->element[i - b];
      const Count& count = counts[i];
      const Strike& s = *count.last;
      if (s.threshold <= 0 || n->type != REDIS_REPLY_INTEGER || n->integer < s.threshold) continue;
      // This server's strike completed the fleet's count: it bans, as for a local count.
      const Member& member = *count.batch->member;
      member.analyzer->BanFromSharedCount(
          config::BanEvent{std::string(s.Key()), member.manager->Config.Name,
                           std::string(count.batch->Text(s.line_at, s.line_size)),
                           std::string(count.batch->Text(s.path_at, s.path_size))},
          n->integer, s.threshold);
    }
  }
  return base::Status::Ok();
}

void Fleet::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

bool Fleet::Publish(const config::BanEvent& event, base::Duration ban_time) {
  const int64_t seconds =
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(ban_time).count());
  // Only the part of the line a message carries is kept, so the queue's memory is bounded.
  config::BanEvent kept{event.IP, event.JailName, event.LogLine.substr(0, kMaxLineSize), {}};
  if (!queue_.TrySend(Outgoing{std::move(kept), seconds, FleetNow()})) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  return true;
}

base::Status Fleet::Connect() {
  auto sub = RedisConnection::Open(endpoint_, settings_.Password, timing_.io_timeout);
  if (!sub.ok()) return sub.error();
  auto cmd = RedisConnection::Open(endpoint_, settings_.Password, timing_.io_timeout);
  if (!cmd.ok()) return cmd.error();
  if (auto r = (*sub)->Command({"SUBSCRIBE", channel_}); !r.ok()) {
    return base::Error("unreachable: SUBSCRIBE: " + r.error().message());
  }
  if (share_strikes_) {
    // Servers that count together also date their bans on Redis's clock: one whose own
    // clock is minutes off would otherwise send bans the others drop as replayed or from
    // the future, and drop theirs.
    auto r = (*cmd)->Command({"TIME"});
    if (!r.ok()) return base::Error("unreachable: TIME: " + r.error().message());
    const redisReply* t = r->get();
    if (t->type == REDIS_REPLY_ARRAY && t->elements == 2 &&
        t->element[0]->type == REDIS_REPLY_STRING) {
      int64_t redis_s = 0;
      const std::string_view text = ReplyText(t->element[0]);
      if (std::from_chars(text.data(), text.data() + text.size(), redis_s).ec == std::errc()) {
        clock_offset_s_.store(redis_s - WallNow(), std::memory_order_relaxed);
      }
    }
  }
  sub_ = std::move(*sub);
  cmd_ = std::move(*cmd);
  last_command_ = std::chrono::steady_clock::now();
  return base::Status::Ok();
}

int64_t Fleet::FleetNow() const {
  return WallNow() + clock_offset_s_.load(std::memory_order_relaxed);
}

void Fleet::Disconnect() {
  sub_.reset();
  cmd_.reset();
}

base::Status Fleet::Send(const Outgoing& out) {
  BanMessage m{out.event.JailName, out.event.IP,      out.duration_s, out.start_unix,
               settings_.HostName, out.event.LogLine, instance_};
  const int64_t remaining = out.start_unix + out.duration_s - FleetNow();
  if (remaining <= 0) return base::Status::Ok();  // ended while it waited for Redis
  const std::string wire = Encode(m, settings_.Key);
  if (auto r = cmd_->Command({"PUBLISH", channel_, wire}); !r.ok()) {
    return base::Error("PUBLISH: " + r.error().message());
  }
  const std::string key = settings_.Prefix + ":ban:" + m.Jail + ":" + m.IP;
  const std::string ex = std::to_string(remaining);
  if (auto r = cmd_->Command({"SET", key, wire, "EX", ex}); !r.ok()) {
    return base::Error("SET: " + r.error().message());
  }
  last_command_ = std::chrono::steady_clock::now();
  return base::Status::Ok();
}

base::Status Fleet::SendQueued() {
  for (;;) {
    if (!unsent_) unsent_ = queue_.TryReceive();
    if (!unsent_) return base::Status::Ok();
    if (base::Status s = Send(*unsent_); !s.ok()) return s;
    unsent_.reset();
  }
}

base::Status Fleet::CatchUp(const std::stop_token& stop) {
  const std::string pattern = settings_.Prefix + ":ban:*";
  std::string cursor = "0";
  size_t passed_over = 0;
  do {
    auto r = cmd_->Command({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount});
    if (!r.ok()) return base::Error("SCAN: " + r.error().message());
    const redisReply* reply = r->get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      return base::Error("SCAN: unexpected reply");
    }
    cursor = std::string(ReplyText(reply->element[0]));
    const redisReply* keys = reply->element[1];
    for (size_t i = 0; i < keys->elements && !stop.stop_requested(); ++i) {
      const std::string_view key = ReplyText(keys->element[i]);
      if (key.empty()) continue;
      // Anyone who may write to Redis can store anything under a ban's name. GETRANGE reads
      // no more than a message can hold, and a key of another type answers with an error
      // of its own; either is passed over, so one such key cannot stop every server's
      // catch-up for good.
      auto value = cmd_->Command({"GETRANGE", key, "0", kLastStoredByte});
      if (!value.ok()) {
        if (cmd_->broken()) return base::Error("GETRANGE: " + value.error().message());
        ++passed_over;
        continue;
      }
      const std::string_view text = ReplyText(value->get());
      if (text.size() > kMaxMessageSize) {
        ++passed_over;
        continue;
      }
      // A stored ban may have expired between SCAN and GETRANGE: empty, nothing to do.
      if (!text.empty()) Handle(text);
    }
    last_command_ = std::chrono::steady_clock::now();
  } while (cursor != "0" && !stop.stop_requested());
  if (passed_over > 0) {
    logger::Log(
        "⚠️ [fleet] Catch-up passed over {} stored keys that hold no ban (another type, or "
        "larger than {} KiB)",
        passed_over, kMaxMessageSize / 1024);
  }
  return base::Status::Ok();
}

base::Status Fleet::ReadSubscription() {
  if (base::Status s = sub_->ReadSocket(); !s.ok()) return s;
  for (;;) {
    auto r = sub_->NextBufferedReply();
    if (!r.ok()) return r.error();
    const redisReply* reply = r->get();
    if (reply == nullptr) return base::Status::Ok();
    // ["message", channel, payload]; the subscription's confirmation and the like pass.
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
        ReplyText(reply->element[0]) == "message") {
      if (reply->element[2]->type == REDIS_REPLY_STRING) Handle(ReplyText(reply->element[2]));
    }
  }
}

// Messages that are no valid ban cost one line per drop_log_interval in all: the first
// after a quiet spell in full, the others as a count at the end of the interval
// (ReportDrops). Whoever may PUBLISH can send them and names the claimed source himself,
// so a limit per source bought him a line per message.
bool Fleet::MayLogDrop() {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (unlogged_drops_ == 0 &&
      (!any_drop_logged_ || now - drop_logged_at_ >= timing_.drop_log_interval)) {
    any_drop_logged_ = true;
    drop_logged_at_ = now;
    return true;
  }
  ++unlogged_drops_;
  return false;
}

void Fleet::Handle(std::string_view wire) {
  const Decoded d = Decode(wire, settings_.Key, FleetNow());
  switch (d.verdict) {
    case Verdict::kOk:
      break;
    case Verdict::kBadSignature: {
      const std::string source = d.claimed_host.empty() ? "?" : d.claimed_host;
      if (MayLogDrop()) {
        logger::Log("⚠️ [fleet] Dropped a message with a bad signature (claims host {})",
                    base::Quote(source));
      }
      return;
    }
    case Verdict::kStale:
    case Verdict::kFuture:
      if (d.message.Host != settings_.HostName && MayLogDrop()) {
        logger::Log("⚠️ [fleet] Dropped a ban of {} from {}: {}", base::Quote(d.message.IP),
                    base::Quote(d.message.Host), VerdictText(d.verdict));
      }
      return;
    default:
      if (MayLogDrop()) {
        logger::Log("⚠️ [fleet] Dropped a message: {}", VerdictText(d.verdict));
      }
      return;
  }
  const BanMessage& m = d.message;
  if (m.Host == settings_.HostName) {
    // Our own ban, back from Redis; or, when another process sent it since we started,
    // a server with the same host name (a cloned machine keeps its name), whose bans and
    // ours then pass each other by.
    if (!m.Instance.empty() && m.Instance != instance_ && m.StartUnix >= started_unix_ &&
        !twin_logged_) {
      twin_logged_ = true;
      logger::Log(
          "⚠️ [fleet] Another server also calls itself {}: each ignores the other's bans; give "
          "each server its own fleet.host_name",
          base::Quote(m.Host));
    }
    return;
  }
  const auto member = members_.find(m.Jail);
  if (member == members_.end()) return;  // a jail this server does not share
  // The address is read and screened as a capture of our own would be, and banned under
  // its canonical text, whatever spelling the sender used.
  std::string key;
  const analyzer::Verdict screen = member->second.analyzer->ScreenBan(m.IP, &key);
  if (screen != analyzer::Verdict::kCounts) {
    logger::Log("🛡️ [fleet] [{}] Refused the ban of {} from {}: {}", base::Printable(m.Jail),
                base::Quote(m.IP), base::Quote(m.Host), ScreenText(screen));
    return;
  }
  const config::BanEvent event{std::move(key), m.Jail, m.Line, "fleet:" + m.Host};
  member->second.manager->BanFromFleet(event, std::chrono::seconds(d.remaining_s),
                                       base::Printable(m.Host));
}

void Fleet::ReportDrops() {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (unlogged_drops_ > 0 && now - drop_logged_at_ >= timing_.drop_log_interval) {
    logger::Log("⚠️ [fleet] Dropped {} more messages that were no valid ban", unlogged_drops_);
    unlogged_drops_ = 0;
    drop_logged_at_ = now;
  }
  const uint64_t strikes_dropped = strikes_dropped_.load(std::memory_order_relaxed);
  if (strikes_dropped != strike_drops_reported_ &&
      (strike_drops_reported_ == 0 ||
       now - strike_drops_reported_at_ >= timing_.drop_log_interval)) {
    logger::Log("⚠️ [fleet] Strike queue full: {} strikes not shared so far", strikes_dropped);
    strike_drops_reported_ = strikes_dropped;
    strike_drops_reported_at_ = now;
  }
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped == drops_reported_) return;
  if (drops_reported_ != 0 && now - drops_reported_at_ < timing_.drop_log_interval) return;
  logger::Log("⚠️ [fleet] Publish queue full: {} bans not shared so far", dropped);
  drops_reported_ = dropped;
  drops_reported_at_ = now;
}

void Fleet::Loop(const std::stop_token& stop) {
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  });
  const std::string where = settings_.Redis;
  milliseconds backoff = timing_.first_retry;
  milliseconds catch_up_backoff = timing_.first_retry;  // for connections lost while catching up
  SteadyTime next_attempt = std::chrono::steady_clock::now();
  bool ever_connected = false;
  bool trouble_logged = false;  // the loss (or the failed start) has been logged

  const auto lost = [&](const base::Error& error) {
    Disconnect();
    if (!trouble_logged) {
      logger::Log("⚠️ [fleet] Lost Redis at {}: {}; banning locally, reconnecting",
                  base::Printable(where), base::Printable(error.message()));
      trouble_logged = true;
    }
    backoff = timing_.first_retry;
    next_attempt = std::chrono::steady_clock::now() + backoff;
  };

  while (!stop.stop_requested()) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (!sub_ && now >= next_attempt) {
      base::Status s = Connect();
      if (s.ok()) {
        if (ever_connected) {
          logger::Log("🌐 [fleet] Reconnected to Redis at {}", base::Printable(where));
        } else {
          logger::Log("🌐 [fleet] Connected to Redis at {} as {}", base::Printable(where),
                      settings_.HostName);
        }
        ever_connected = true;
        trouble_logged = false;
        backoff = timing_.first_retry;
        s = CatchUp(stop);
        if (!s.ok()) {
          lost(s.error());
          // What ended this connection would end the next one the same way: the wait grows
          // each time, as it does for connections that fail.
          next_attempt = std::chrono::steady_clock::now() + catch_up_backoff;
          catch_up_backoff = std::min(catch_up_backoff * 2, timing_.max_retry);
          continue;
        }
        catch_up_backoff = timing_.first_retry;
      } else {
        if (!trouble_logged) {
          logger::Log("⚠️ [fleet] Redis at {} {}; banning locally, retrying",
                      base::Printable(where), base::Printable(s.error().message()));
          trouble_logged = true;
        } else {
          backoff = std::min(backoff * 2, timing_.max_retry);
        }
        next_attempt = std::chrono::steady_clock::now() + backoff;
        Disconnect();
        s = base::Status::Ok();
      }
      if (!s.ok()) lost(s.error());
    }
    if (sub_) {
      if (base::Status s = SendQueued(); !s.ok()) lost(s.error());
    }
    if (base::Status s = SendStrikes(); !s.ok()) lost(s.error());
    ReportDrops();

    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {sub_ ? sub_->fd() : -1, POLLIN, 0}};
    now = std::chrono::steady_clock::now();
    milliseconds wait = std::chrono::seconds(1);
    if (!sub_) {
      wait = std::clamp(std::chrono::ceil<milliseconds>(next_attempt - now), milliseconds(0), wait);
    }
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) continue;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    if (sub_ && ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (base::Status s = ReadSubscription(); !s.ok()) lost(s.error());
    }
    if (cmd_ && std::chrono::steady_clock::now() - last_command_ >= timing_.ping_interval) {
      if (auto r = cmd_->Command({"PING"}); !r.ok()) {
        lost(base::Error("PING: " + r.error().message()));
      } else {
        last_command_ = std::chrono::steady_clock::now();
      }
    }
  }
}

}  // namespace tavrind::fleet
