#include "fleet/fleet.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/duration.h"
#include "base/quote.h"
#include "logger/logger.h"

namespace tavrind::fleet {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// The most sources whose dropped messages are remembered for the once-a-minute limit.
constexpr size_t kMaxDropSources = 1024;
// Stored bans read per SCAN step at catch-up.
constexpr std::string_view kScanCount = "200";

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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

}  // namespace

Fleet::Fleet(const config::FleetSettings& settings, Timing timing)
    : settings_(settings),
      timing_(timing),
      endpoint_(config::ParseRedisEndpoint(settings.Redis).value()),
      channel_(settings.Prefix + ":bans"),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Fleet::~Fleet() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Fleet::Join(const std::string& jail_name, jail::Manager& manager,
                 analyzer::Analyzer& analyzer) {
  members_[jail_name] = Member{&manager, &analyzer};
  manager.OnBan = [this](const config::BanEvent& event, base::Duration ban_time) {
    Publish(event, ban_time);
  };
}

void Fleet::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

bool Fleet::Publish(const config::BanEvent& event, base::Duration ban_time) {
  const int64_t seconds =
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(ban_time).count());
  // Only the part of the line a message carries is kept, so the queue's memory is bounded.
  config::BanEvent kept{event.IP, event.JailName, event.LogLine.substr(0, kMaxLineSize), {}};
  if (!queue_.TrySend(Outgoing{std::move(kept), seconds, WallNow()})) {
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
    return base::Error("SUBSCRIBE: " + r.error().message());
  }
  sub_ = std::move(*sub);
  cmd_ = std::move(*cmd);
  last_command_ = std::chrono::steady_clock::now();
  return base::Status::Ok();
}

void Fleet::Disconnect() {
  sub_.reset();
  cmd_.reset();
}

base::Status Fleet::Send(const Outgoing& out) {
  BanMessage m{out.event.JailName, out.event.IP,       out.duration_s,
               out.start_unix,     settings_.HostName, out.event.LogLine};
  const int64_t remaining = out.start_unix + out.duration_s - WallNow();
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
      auto value = cmd_->Command({"GET", key});
      if (!value.ok()) return base::Error("GET: " + value.error().message());
      // A stored ban may have expired between SCAN and GET: nil, nothing to do.
      if ((*value)->type == REDIS_REPLY_STRING) Handle(ReplyText(value->get()));
    }
    last_command_ = std::chrono::steady_clock::now();
  } while (cursor != "0" && !stop.stop_requested());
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

bool Fleet::MayLogDrop(const std::string& source) {
  const SteadyTime now = std::chrono::steady_clock::now();
  auto it = drop_logged_.find(source);
  if (it != drop_logged_.end()) {
    if (now - it->second < timing_.drop_log_interval) return false;
    it->second = now;
    return true;
  }
  if (drop_logged_.size() >= kMaxDropSources) {
    std::erase_if(drop_logged_,
                  [&](const auto& e) { return now - e.second >= timing_.drop_log_interval; });
    // Still full: a flood of distinct sources within the interval is not logged further.
    if (drop_logged_.size() >= kMaxDropSources) return false;
  }
  drop_logged_.emplace(source, now);
  return true;
}

void Fleet::Handle(std::string_view wire) {
  const Decoded d = Decode(wire, settings_.Key, WallNow());
  switch (d.verdict) {
    case Verdict::kOk:
      break;
    case Verdict::kBadSignature: {
      const std::string source = d.claimed_host.empty() ? "?" : d.claimed_host;
      if (MayLogDrop("signature " + source)) {
        logger::Log("⚠️ [fleet] Dropped a message with a bad signature (claims host {})",
                    base::Quote(source));
      }
      return;
    }
    case Verdict::kStale:
    case Verdict::kFuture:
      if (d.message.Host != settings_.HostName && MayLogDrop("host " + d.message.Host)) {
        logger::Log("⚠️ [fleet] Dropped a ban of {} from {}: {}", base::Quote(d.message.IP),
                    base::Quote(d.message.Host), VerdictText(d.verdict));
      }
      return;
    default:
      if (MayLogDrop(std::string(VerdictText(d.verdict)))) {
        logger::Log("⚠️ [fleet] Dropped a message: {}", VerdictText(d.verdict));
      }
      return;
  }
  const BanMessage& m = d.message;
  if (m.Host == settings_.HostName) return;  // our own ban, back from Redis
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
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped == drops_reported_) return;
  const SteadyTime now = std::chrono::steady_clock::now();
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
      } else {
        if (!trouble_logged) {
          logger::Log("⚠️ [fleet] Redis at {} unreachable: {}; banning locally, retrying",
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
